// The client of the backend's functions: one POST of a JSON object to a named function, with the
// two key headers and this program's user agent, and the answer judged into either its JSON value
// or an ApiError whose message the page shows unchanged. Stateless: any number of calls may run at
// once, each with a client of its own; nothing is retried or logged here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/services.h"

namespace quorvel {

// A failed backend call: the backend's own code or "unknown", "network", "bad_response", and
// "local" for failures on this computer; the message is a finished sentence.
using ApiError = Error;

ApiError api_error(std::string_view code, std::string_view message);
ApiError api_error_from_message(std::string_view code, std::string message);

inline constexpr const char* kUnreachableMessage =
    "Couldn't reach the Quorvel servers. Check your internet connection.";
inline constexpr const char* kUnexpectedResponseMessage =
    "The server returned an unexpected response.";

// A fresh client for one backend request (user agent, limits and protocols of `settings`).
HttpClient http_client(const HttpSettings& settings);

// POSTs `body` to "{base}/{name}": compact JSON, keys in ascending byte order.
Result<nlohmann::json> call_function(const HttpSettings& settings, std::string_view name,
                                     const nlohmann::json& body);

// The user's sentence for a transfer that brought no answer.
std::string map_network_error(const Error& transfer_error);

// The ApiError of an answer the backend marked as a failure.
ApiError map_service_error(const nlohmann::json& answer);

// Why a backend call failed, worded to follow a start such as "Couldn't check for updates: ": a
// missing answer and a failure the backend does not name get sentences of their own, since the
// client's would repeat "Couldn't" or show a bare code.
std::string failed_call_reason(const ApiError& error);

// The request body as it goes out.
std::string request_body_text(const nlohmann::json& body);

}  // namespace quorvel
