// The strict reader of state.json's stored form. Only the four fields are decoded; any other
// member is checked for JSON syntax and skipped unread, whatever its bytes hold.
#pragma once

#include <optional>
#include <string_view>

#include "app/state.h"

namespace quorvel {

// None when the bytes are not one JSON object of the stored form (see parse_state).
std::optional<AppState> read_stored_state(std::string_view bytes);

}  // namespace quorvel
