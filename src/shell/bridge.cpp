/*
 * Connects a web view's page to the command table. Script messages are checked to come from the
 * built-in page, parsed and dispatched, each with a PageResponder carrying the generation current
 * when the call arrived. Answers and events from any thread go onto the heap and into the main
 * loop, where deliver_answer and deliver_event call the page's entry functions. A committed load
 * raises the generation and a destroyed view clears view_, so late deliveries are dropped.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include "shell/bridge_script.h"
#include "shell/page_calls.h"

namespace quorvel::shell {

namespace {

// Makes a double-quoted JSON string literal to paste into script source; invalid UTF-8 is replaced
// rather than thrown on, so a malformed payload still gives a script that parses.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whichever of resolve or reject is called posts the answer tagged with the generation and token
// taken when the call arrived.
class PageResponder final : public Responder {
 public:
  PageResponder(Bridge& bridge, uint64_t generation, std::string page, long long id)
      : bridge_(bridge), generation_(generation), page_(std::move(page)), id_(id) {}
  void resolve(std::string json) override { answer(true, std::move(json)); }
  void reject(std::string json) override { answer(false, std::move(json)); }

 private:
  void answer(bool ok, std::string json) {
    bridge_.post_answer(generation_, std::move(page_), id_, ok, std::move(json));
  }
  Bridge& bridge_;
  uint64_t generation_;
  std::string page_;
  long long id_;
};

class WindowEventSink final : public EventSink {
 public:
  explicit WindowEventSink(Bridge& bridge) : bridge_(bridge) {}
  void emit(std::string_view event, std::string payload_json) override {
    bridge_.post_event(std::string(event), std::move(payload_json));
  }

 private:
  Bridge& bridge_;
};

}  // namespace

struct Bridge::PostedAnswer {
  Bridge* bridge;
  uint64_t generation;
  std::string page;
  long long id;
  bool ok;
  std::string json;
};

struct Bridge::PostedEvent {
  Bridge* bridge;
  std::string event;
  std::string payload_json;
};

Bridge::Bridge(std::string page_origin) : origin_(std::move(page_origin)) {}

std::shared_ptr<EventSink> Bridge::event_sink() { return std::make_shared<WindowEventSink>(*this); }

// Returns false only when the channel cannot be registered, and then no script is injected, so the
// page gets no bridge.
bool Bridge::attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  std::string signal = std::string("script-message-received::") + kMessageChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageChannel)) {
    return false;
  }
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), this);
  return true;
}

// g_idle_add is safe from any thread and never waits for the main loop.
void Bridge::post_answer(uint64_t generation, std::string page, long long id, bool ok,
                         std::string json) {
  // deliver_answer takes ownership; the source runs once because it returns G_SOURCE_REMOVE.
  auto* posted = new PostedAnswer{this, generation, std::move(page), id, ok, std::move(json)};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_answer, posted, nullptr);
}

void Bridge::post_event(std::string event, std::string payload_json) {
  auto* posted = new PostedEvent{this, std::move(event), std::move(payload_json)};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_event, posted, nullptr);
}

gboolean Bridge::deliver_answer(gpointer data) {
  std::unique_ptr<PostedAnswer> posted(static_cast<PostedAnswer*>(data));
  Bridge& self = *posted->bridge;
  // The page that asked has gone (reloaded): its answer goes nowhere.
  if (!self.view_ || posted->generation != self.generation_) return G_SOURCE_REMOVE;
  // The JSON travels as a string literal that the page script parses back: an answer {} to call 7
  // becomes window.<entry>("<token>",7,true,"{}");
  self.evaluate(std::string("window.") + kAnswerEntry + "(" + js_string(posted->page) + "," +
                std::to_string(posted->id) + "," + (posted->ok ? "true" : "false") + "," +
                js_string(posted->json) + ");");
  return G_SOURCE_REMOVE;
}

gboolean Bridge::deliver_event(gpointer data) {
  std::unique_ptr<PostedEvent> posted(static_cast<PostedEvent*>(data));
  Bridge& self = *posted->bridge;
  // Events carry no generation: they go to whatever document is current, but only while it is the
  // built-in page.
  if (!self.view_ || !self.from_page()) return G_SOURCE_REMOVE;
  self.evaluate(std::string("window.") + kEventEntry + "(" + js_string(posted->event) + "," +
                js_string(posted->payload_json) + ");");
  return G_SOURCE_REMOVE;
}

void Bridge::evaluate(const std::string& script) {
  // No cancellable and no callback, so the script's result and any error are ignored.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool Bridge::from_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_page_address(uri, origin_);
}

void Bridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, Bridge* self) {
  // Only the built-in page may call; a message while anything else is shown is refused.
  if (!self->view_ || !self->from_page()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  self->handle_call(text);
  g_free(text);
}

// Messages that do not parse cannot be answered and are dropped; well-formed calls before
// install_dispatcher are dropped too, leaving the page's promise pending.
void Bridge::handle_call(std::string_view message) {
  auto call = parse_page_call(message);
  if (!call || !context_) return;
  std::string command = call->command;
  Invocation invocation{command, std::move(call->args),
                        std::make_unique<PageResponder>(*this, generation_, call->page, call->id)};
  // The text is sent as a JSON string, so the page's JSON.parse hands the plain message to reject.
  if (!dispatch_command(std::move(invocation), *context_)) {
    post_answer(generation_, call->page, call->id, false,
                js_string(command_not_found_text(command)));
  }
}

// A committed load is a new document with a new token: a call made at generation 3 whose answer
// arrives after a reload (now 4) is never evaluated.
void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, Bridge* self) {
  if (event == WEBKIT_LOAD_COMMITTED) ++self->generation_;
}

// Closing the window destroys the view while the main loop may still deliver, in the same pass,
// answers and events that were posted before: they must find no view rather than a freed one.
void Bridge::on_view_destroyed(GtkWidget*, Bridge* self) { self->view_ = nullptr; }

}  // namespace quorvel::shell
