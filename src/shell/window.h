// The one window: a GTK window holding the web view that shows the built-in page.
// Shell-internal: nothing outside src/shell includes this header.
#pragma once

#include "app/context.h"
#include "platform/result.h"
#include "shell/bridge.h"

namespace quorvel::shell {

struct WindowOptions {
  bool title_follows_page = false;  // for the real-window test, which reads the outcome there
};

// GTK must be initialised. Closing the window ends the main loop.
Result<void> open_window(const AppContext& context, Bridge& bridge, const WindowOptions& options);

}  // namespace quorvel::shell
