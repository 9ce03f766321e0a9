// The one check for labels from outside (versions from the server, names from a manifest) that
// become pieces of a path.
#pragma once

#include <string_view>

namespace quorvel {

// 1 to 32 bytes of ASCII letters, digits, '_', '.' and '-', and neither "." nor "..".
bool is_safe_label(std::string_view label);

}  // namespace quorvel
