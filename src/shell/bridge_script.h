// The script the window runs at the start of every document of the built-in page: it defines the
// page's bridge object with `invoke` and `listen` and the one entry through which the native side
// delivers answers and events.
#pragma once

#include <string>

namespace quorvel::shell {

// Name of the channel the script posts calls to (window.webkit.messageHandlers.<name>).
inline constexpr const char* kMessageChannel = "quorvel";
// The functions the native side calls to deliver an answer and an event.
inline constexpr const char* kAnswerEntry = "__quorvelBridgeAnswer";
inline constexpr const char* kEventEntry = "__quorvelBridgeEvent";

std::string bridge_script();

}  // namespace quorvel::shell
