#include "platform/events.h"

#include <nlohmann/json.hpp>

namespace quorvel {

std::string serialize_step(const StepPayload& step) {
  nlohmann::ordered_json payload;
  payload["name"] = step.name;
  payload["status"] = step.status;
  payload["message"] = step.message;
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_step(EventSink& events, std::string_view name, std::string_view status,
               std::string_view message) {
  try {
    events.emit("step",
                serialize_step({std::string(name), std::string(status), std::string(message)}));
  } catch (...) {
    // A step that cannot be delivered is dropped; the work that sent it carries on.
  }
}

}  // namespace quorvel
