/*
 * Sends one backend function call and turns every outcome into either the answer's JSON or an
 * ApiError that carries a finished sentence. call_function builds the POST and sends it with a
 * fresh client from http_client. It then sorts failures: a broken, oversized or redirected
 * transfer becomes "bad_response", any other transfer failure becomes "network", and an
 * unparseable body is "bad_response". A non-2xx status, or an object marked failed, goes to
 * map_service_error, which reads the "error" code and picks a sentence through service_message.
 * failed_call_reason rewords "network" and "unknown" later, for messages that follow a prefix.
 */
#include "api/client.h"

#include "platform/text.h"

namespace quorvel {

namespace {

using nlohmann::json;

// Only an object whose "ok" member is the boolean false counts as failed; a missing "ok", a string
// "false" or a non-object answer passes here.
bool marked_failed(const json& answer) {
  if (!answer.is_object()) return false;
  auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && !ok->get<bool>();
}

// Known backend codes get sentences of their own; any other code, "unknown" included, is shown
// through display_name after "Service error: ".
std::string service_message(const std::string& code) {
  if (code == "rate_limited") {
    return "Too many requests \u2014 please wait a minute and try again.";
  }
  if (code == "release_not_found") return "No release is published yet (Phase 3). Try again later.";
  if (code == "server_misconfigured") {
    return "The Quorvel service isn't fully live yet (Phase 3 secrets not set). Try again later.";
  }
  if (code == "db_error" || code == "signing_failed") {
    return "A server-side issue with the current release (" + code +
           "). Please try again in a minute; if it persists, contact support.";
  }
  return "Service error: " + display_name(code);
}

}  // namespace

ApiError api_error(std::string_view code, std::string_view message) {
  return ApiError{std::string(code), std::string(message)};
}

ApiError api_error_from_message(std::string_view code, std::string message) {
  return ApiError{std::string(code), std::move(message)};
}

HttpClient http_client(const HttpSettings& settings) { return HttpClient(settings); }

std::string request_body_text(const json& body) {
  // nlohmann::json keeps object keys in a std::map, so they come out in ascending byte order
  // whatever order the caller built them in.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<json> call_function(const HttpSettings& settings, std::string_view name, const json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = settings.functions_base_url + "/" + std::string(name);
  request.headers = key_headers(settings);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body_text(body);
  request.total_timeout = settings.function_call_timeout;
  request.same_origin_redirects_only = true;

  auto response = http_client(settings).send(request);
  if (!response) {
    // A body that broke off after the head, or one too large to be a real answer, is an
    // unreadable answer, not a missing one; so is a redirect we refused to follow.
    const std::string& code = response.error().code;
    if (code == http_error::kBody || code == http_error::kTooLarge ||
        code == http_error::kRedirect) {
      return api_error("bad_response", kUnexpectedResponseMessage);
    }
    return api_error("network", map_network_error(response.error()));
  }
  auto answer = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return api_error("bad_response", kUnexpectedResponseMessage);
  // Both checks are needed: a 2xx answer with "ok": false still fails, and a 429 with
  // {"error":"rate_limited"} reaches map_service_error, giving code "rate_limited" and the
  // wait-a-minute sentence.
  bool success_status = response->status >= 200 && response->status <= 299;
  if (success_status && !marked_failed(answer)) return answer;
  return map_service_error(answer);
}

std::string map_network_error(const Error& transfer_error) {
  // Only connect failures and timeouts get the fixed unreachable sentence; any other transfer
  // error shows its own message after "Network error: ".
  if (transfer_error.code == http_error::kConnect || transfer_error.code == http_error::kTimeout) {
    return kUnreachableMessage;
  }
  return "Network error: " + transfer_error.message;
}

ApiError map_service_error(const json& answer) {
  // Stays "unknown" when the answer is not an object or its "error" is missing or not a string,
  // e.g. {"error": 5}.
  std::string code = "unknown";
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) code = error->get<std::string>();
  }
  return api_error_from_message(code, service_message(code));
}

std::string failed_call_reason(const ApiError& error) {
  // Every other code, "bad_response" and named backend codes alike, passes its message on
  // unchanged.
  if (error.code == "network") {
    return "Quorvel's server can't be reached. Check your internet connection and try again.";
  }
  if (error.code == "unknown") return "Quorvel's server had a problem. Try again in a few minutes.";
  return error.message;
}

}  // namespace quorvel
