/*
 * Checks what the page sends: addresses are matched against the page origin, and a call must be a
 * JSON object with a token-shaped page, an integer id and a string command.
 */
#include "shell/page_calls.h"

#include "platform/text.h"

namespace quorvel::shell {

namespace {

// The token is made by the bridge script from base-36 digits; anything else did not come from it.
bool is_page_token(const std::string& token) {
  // Four 32-bit values in base 36 give at most seven digits each, so a real token is at most 28
  // characters.
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

bool is_page_address(std::string_view uri, std::string_view origin) {
  return uri.size() > origin.size() && starts_with(uri, origin) && uri[origin.size()] == '/';
}

std::optional<PageCall> parse_page_call(std::string_view message) {
  // With exceptions off, bad input yields a discarded value, which the object check rejects.
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto page = json.find("page");
  auto id = json.find("id");
  auto command = json.find("command");
  if (page == json.end() || !page->is_string() || id == json.end() || !id->is_number_integer() ||
      command == json.end() || !command->is_string()) {
    return std::nullopt;
  }
  PageCall call{page->get<std::string>(), id->get<long long>(), command->get<std::string>()};
  if (!is_page_token(call.page)) return std::nullopt;
  if (auto args = json.find("args"); args != json.end()) call.args = *args;
  return call;
}

}  // namespace quorvel::shell
