/*
 * Builds the script injected into each document of the built-in page by putting the channel, entry
 * and bridge-object names into a template. In the top frame only, the script draws a per-document
 * token from four random 32-bit numbers in base 36, numbers calls from 1 and keeps pending
 * promises by number. invoke posts {page, id, command, args} as JSON. The answer entry settles a
 * call only when its token matches, and the event entry gives listeners only payloads that parse
 * as JSON. Its globals cannot be overwritten or redefined.
 */
#include "shell/bridge_script.h"

#include "app/config.h"

namespace quorvel::shell {

namespace {

// Each call carries the document's own random token: an answer that arrives after a reload names
// the old document's token and is dropped, even if its call number exists again.
constexpr const char* kScript = R"JS((function () {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers['@CHANNEL@'];
  if (!channel || window.top !== window) return;
  const post = channel.postMessage.bind(channel);
  const random = new Uint32Array(4);
  crypto.getRandomValues(random);
  const page = Array.from(random, (n) => n.toString(36)).join('');
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function hide(name, value) {
    Object.defineProperty(window, name, {value, writable: false, configurable: false, enumerable: false});
  }

  hide('@ANSWER@', function (token, id, ok, text) {
    const call = token === page && pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    (ok ? call.resolve : call.reject)(value);
  });

  hide('@EVENT@', function (event, text) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload;
    try { payload = JSON.parse(text); } catch (e) { return; }
    for (const handler of Array.from(handlers)) {
      try { handler({event, payload}); } catch (e) { console.error(e); }
    }
  });

  const bridge = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, {resolve, reject});
        try {
          post(JSON.stringify({page, id, command: String(command), args: args === undefined ? {} : args}));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => { listeners.get(name).delete(handler); });
    },
  });
  hide('@BRIDGE@', bridge);
})();
)JS";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop cannot run forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// A placeholder may occur more than once in the template; every occurrence is replaced.
std::string bridge_script() {
  std::string script = kScript;
  replace_all(script, "@CHANNEL@", kMessageChannel);
  replace_all(script, "@ANSWER@", kAnswerEntry);
  replace_all(script, "@EVENT@", kEventEntry);
  replace_all(script, "@BRIDGE@", config::kBridgeObjectName);
  return script;
}

}  // namespace quorvel::shell
