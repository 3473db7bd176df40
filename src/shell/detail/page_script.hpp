#pragma once
// The one script the shell injects into every page: events from the shell reach the page's
// listeners through it, and the IPC handler's answers reach the page as values.
//
//   const off = window.__talvenorShell.listen("shell://shown", (e) => { ... e.payload ... });
//   off();
//
// The shell delivers {event, payload} by calling window.__talvenorShell.deliver, which also
// dispatches it as the window event "talvenor:event" (its detail is the same object).
//
// The shell answers an invoke with the answer's JSON text ("null" for one sent with
// `discard: true`), and this script has the handler's postMessage resolve with the parsed value.
// A value handed over by the shell is built as a tree in the UI process and copied node by node
// into the page; a text crosses as one string, and parsing it here is a small part of that cost
// (a 36 KB sidebar: 25 ms against 3 ms).

#include <string_view>

namespace talvenor::shell::detail {

inline constexpr std::string_view kIpcHandler = "talvenor";

inline constexpr std::string_view kPageScript = R"js((() => {
  const listeners = new Map();
  const shell = {
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = { handler };
      listeners.get(event).add(entry);
      return () => { const set = listeners.get(event); if (set) set.delete(entry); };
    },
    deliver(message) {
      for (const entry of [...(listeners.get(message.event) || [])]) {
        try { entry.handler(message); } catch (e) { console.error(e); }
      }
      window.dispatchEvent(new CustomEvent("talvenor:event", { detail: message }));
    },
  };
  Object.freeze(shell);
  Object.defineProperty(window, "__talvenorShell", { value: shell });
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.talvenor;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => post(message).then((text) => JSON.parse(text));
    // Held from the window: a handler object nothing holds is collected, and the next look-up
    // hands out a fresh one without this postMessage.
    Object.defineProperty(window, "__talvenorIpc", { value: handler });
  }
})();
)js";

}  // namespace talvenor::shell::detail
