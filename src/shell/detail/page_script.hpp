#pragma once
// The one script the shell injects into every page: events from the shell reach the page's
// listeners through it.
//
//   const off = window.__talvenorShell.listen("shell://shown", (e) => { ... e.payload ... });
//   off();
//
// The shell delivers {event, payload} by calling window.__talvenorShell.deliver.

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
      const set = listeners.get(message.event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.handler(message); } catch (e) { console.error(e); }
      }
    },
  };
  Object.freeze(shell);
  Object.defineProperty(window, "__talvenorShell", { value: shell });
})();
)js";

}  // namespace talvenor::shell::detail
