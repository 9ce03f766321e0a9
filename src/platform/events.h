// Events from the native side to the page. The window posts them to its main loop and the
// development server to its event stream; neither ever makes the caller wait for the page.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one compact JSON value. Must not block and must not fail the caller;
  // may be called from any thread, also while the caller holds a lock of the program.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Drops every event: for work that runs without a page.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct StepPayload {
  std::string name;     // "runtime", "install_pro" or "done"
  std::string status;   // "running", "ok", "skip" or "error"
  std::string message;  // may be empty, never null
};

std::string serialize_step(const StepPayload& step);

// Sends the "step" event. Delivery failures are swallowed.
void emit_step(EventSink& events, std::string_view name, std::string_view status,
               std::string_view message);

}  // namespace quorvel
