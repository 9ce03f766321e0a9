// The end-user licence agreement and the privacy policy, compiled in from legal/*.md byte for
// byte (UTF-8 Markdown, line feeds, a final line feed).
#pragma once

#include <string_view>

namespace quorvel {

std::string_view eula_markdown();
std::string_view privacy_markdown();

}  // namespace quorvel
