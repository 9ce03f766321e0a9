// Which addresses belong to the built-in page: the window navigates to nothing else and answers
// calls from nothing else.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {

// True when `uri` is an address below `origin` ("quorvel-app://localhost"), byte for byte.
bool is_page_address(std::string_view uri, std::string_view origin);

// One call of the page, as the bridge script posts it.
struct PageCall {
  std::string page;  // the calling document's token
  long long id = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // as the page passed it
};

// None for a message that is not a well-formed call; such a message cannot be answered.
std::optional<PageCall> parse_page_call(std::string_view message);

}  // namespace quorvel::shell
