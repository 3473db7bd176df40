#pragma once
// The one script the shell injects into every page: events from the shell reach the page's
// listeners through it.
//
//   const off = window.__talvenorShell.listen("shell://shown", (e) => { ... e.payload ... });
//   off();
//
// The shell delivers {event, payload} by calling window.__talvenorShell.deliver, which also
// dispatches it as the window event "talvenor:event" (its detail is the same object).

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
})();
)js";

}  // namespace talvenor::shell::detail
