/*
 * Builds the JavaScript the development page loads as its bridge to this server. The script reads
 * the token from the page's query and passes it to the server on every request. It opens an event
 * stream and hands each parsed event to the handlers registered through `listen`. Its `invoke`
 * posts a command with JSON arguments and either returns the answer's value or throws its error.
 * `bridge_script` fills in the object's name from the config.
 */
#include "app/config.h"
#include "devserver.h"

namespace quorvel::devserver {

// The bridge object the window defines, forwarding to this server. The token comes from the page's
// own address (?token=...), as printed by the server at start.
namespace {

// Malformed event data is ignored, and a handler that throws is logged without stopping the rest.
// An unreachable server or a non-JSON answer is thrown as text carrying the HTTP status.
constexpr const char* kScriptTemplate = R"JS((() => {
  "use strict";
  const token = new URLSearchParams(window.location.search).get("token") || "";
  const listeners = new Map();

  const source = new EventSource("/events?token=" + encodeURIComponent(token));
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (_) {
      return;
    }
    for (const handler of listeners.get(event.event) || []) {
      try {
        handler({ payload: event.payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  window.@BRIDGE@ = {
    async invoke(command, args) {
      let response;
      try {
        response = await fetch("/invoke/" + encodeURIComponent(command), {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
          body: JSON.stringify(args === undefined ? {} : args),
        });
      } catch (_) {
        throw "The development server cannot be reached.";
      }
      let answer;
      try {
        answer = await response.json();
      } catch (_) {
        throw "The development server answered " + response.status + ".";
      }
      if (answer && answer.ok === true) return answer.value;
      throw answer ? answer.error : "The development server answered " + response.status + ".";
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event) || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      });
    },
  };
})();
)JS";

}  // namespace

std::string bridge_script() {
  std::string script = kScriptTemplate;
  const std::string marker = "@BRIDGE@";
  // `find` gives the first occurrence, and the template holds the marker exactly once, as the
  // window property the page calls.
  script.replace(script.find(marker), marker.size(), config::kBridgeObjectName);
  return script;
}

}  // namespace quorvel::devserver
