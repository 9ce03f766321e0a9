// The one window: a GTK window holding the web view that shows the built-in page.
// Shell-internal: nothing outside src/shell includes this header.
#pragma once

#include "app/context.h"
#include "platform/result.h"
#include "shell/bridge.h"

typedef struct _WebKitSettings WebKitSettings;

namespace quorvel::shell {

// Classic scrollbars, unless the user's environment already says which kind (their setting wins).
// WebKitGTK fades overlay scrollbars in after the page appears and after every scroll, redrawing
// the whole page, blurred card included, for seconds each time: with software GL that is most of
// the program's CPU. Changes the environment, so it runs before GTK and before any other thread;
// the programs opened for the user do not inherit the choice.
void prefer_classic_scrollbars();

// The window's web view: no developer tools, no windows opened by script, and a wheel step moves
// the page at once, as it does in other GTK programs: glided, it draws the agreement box over the
// card again for every frame of the glide. Only settings of WebKitGTK's public interface, and no
// feature it ships as less than stable: one that limited each frame to what WebKit marked as
// changed left the card drawn where it was before it grew.
void apply_web_view_settings(WebKitSettings* settings);

struct WindowOptions {
  bool title_follows_page = false;  // for the real-window test, which reads the outcome there
};

// GTK must be initialised. Closing the window ends the main loop.
Result<void> open_window(const AppContext& context, Bridge& bridge, const WindowOptions& options);

}  // namespace quorvel::shell
