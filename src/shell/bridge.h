// The window's side of the script bridge. Calls arrive on the main thread as script messages and
// go to the command table; answers and events may come from any thread and are posted to the main
// loop, so nobody who answers or emits ever waits for the page.
// Shell-internal: nothing outside src/shell includes this header.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.h"
#include "platform/events.h"

namespace quorvel::shell {

class Bridge {
 public:
  explicit Bridge(std::string page_origin);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The command handler; until it is installed every call goes unanswered.
  void install_dispatcher(CommandContext context) { context_.emplace(context); }
  // Main thread: hooks the bridge into the web view (user script, message channel, reloads).
  bool attach(WebKitWebView* view);

  // Any thread.
  std::shared_ptr<EventSink> event_sink();
  void post_answer(uint64_t generation, std::string page, long long id, bool ok, std::string json);
  void post_event(std::string event, std::string payload_json);

 private:
  struct PostedAnswer;
  struct PostedEvent;
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, Bridge* self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Bridge* self);
  static void on_view_destroyed(GtkWidget*, Bridge* self);
  static gboolean deliver_answer(gpointer data);
  static gboolean deliver_event(gpointer data);

  bool from_page() const;
  void handle_call(std::string_view message);
  void evaluate(const std::string& script);

  std::string origin_;
  std::optional<CommandContext> context_;
  WebKitWebView* view_ = nullptr;  // main thread only
  uint64_t generation_ = 0;        // main thread only; grows with every new document
};

}  // namespace quorvel::shell
