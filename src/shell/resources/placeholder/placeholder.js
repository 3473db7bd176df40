// Reports the first paint to the shell and answers the warm benchmark's re-show, as the web UI does.
const invoke = (cmd, payload = {}) =>
  window.webkit.messageHandlers.talvenor.postMessage({ cmd, payload });

requestAnimationFrame(() =>
  requestAnimationFrame(() => invoke("shell_ready", { uiMs: performance.now() })));

window.__talvenorShell.listen("shell://shown", () =>
  requestAnimationFrame(() => invoke("shell_frame")));
