/*
 * Accepts a label only when its length fits and every byte is an allowed ASCII character.
 */
#include "platform/labels.h"

namespace quorvel {

bool is_safe_label(std::string_view label) {
  // Refusing "." and ".." stops a label from naming the current or parent folder.
  if (label.empty() || label.size() > 32 || label == "." || label == "..") return false;
  for (char c : label) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace quorvel
