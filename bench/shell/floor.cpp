// The floor of the start-up and memory figures: a bare WebKitGTK window showing a trivial page
// on a custom scheme, with the same acceleration and painting rules as the program. It prints
// TALVENOR_FLOOR_MS=<ms> at the page's first frame and then exits, or with TALVENOR_BENCH=memory
// keeps running for the harness to measure.
//
// `floor --automation` is instead driven by WebKitWebDriver, as the program is, on a page of plain
// DOM rows: a click on its button fills in 50 rows of chat-like text, the floor of a channel
// switch's click to paint; a key in its field fills in 30 rows, the floor of the quick switcher.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const auto kStart = std::chrono::steady_clock::now();

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head><body>"
    "<p>floor</p><script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.floor.postMessage(performance.now())));</script></body></html>";

bool has_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

WebKitHardwareAccelerationPolicy policy() {
  return has_render_node() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// What a channel switch has to draw at least: the same number of rows of the same texts, as plain
// elements without any logic.
constexpr char kRowsPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>rows</title></head><body>"
    "<button id=switch>switch</button><input id=filter><ul id=list></ul><div id=rows></div><script>"
    "let n = 0;"
    "document.getElementById('switch').addEventListener('click', () => {"
    "  const rows = document.getElementById('rows'), channel = 'bench-' + (8 + (n++ % 10));"
    "  const frag = document.createDocumentFragment();"
    "  for (let i = 451; i <= 500; i++) {"
    "    const r = document.createElement('div');"
    "    r.className = 'row';"
    "    r.innerHTML = '<b>Bob Baker</b> <time>10:' + String(i % 60).padStart(2, '0') + '</time>"
    "<p>Message ' + i + ' in ' + channel + '</p>';"
    "    frag.appendChild(r);"
    "  }"
    "  rows.replaceChildren(frag);"
    "});"
    // A quick switcher's floor: each key fills in 30 plain rows naming what was typed.
    "document.getElementById('filter').addEventListener('input', (e) => {"
    "  const list = document.getElementById('list'), q = e.target.value;"
    "  const frag = document.createDocumentFragment();"
    "  for (let i = 1; i <= 30; i++) {"
    "    const r = document.createElement('li');"
    "    r.className = 'row';"
    "    r.innerHTML = '<span># ' + q + '-' + i + '</span> <span>Channel</span> <span>Acme</span>';"
    "    frag.appendChild(r);"
    "  }"
    "  list.replaceChildren(frag);"
    "});</script></body></html>";

}  // namespace

int main(int argc, char** argv) {
  // As the program: without a GPU, composited layers are painted on the CPU.
  if (!has_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  gtk_init(&argc, &argv);
  const char* bench = std::getenv("TALVENOR_BENCH");
  static bool memory = bench && std::strcmp(bench, "memory") == 0;
  static bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "floor",
      [](WebKitURISchemeRequest* req, gpointer) {
        const char* page = automation ? kRowsPage : kPage;
        const gssize size = static_cast<gssize>(std::strlen(page));
        GInputStream* s = g_memory_input_stream_new_from_data(page, size, nullptr);
        webkit_uri_scheme_request_finish(req, s, size, "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "floor");
  g_signal_connect(ucm, "script-message-received::floor",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - kStart)
                                   .count();
                     std::printf("TALVENOR_FLOOR_MS=%lld\n", static_cast<long long>(ms));
                     std::fflush(stdout);
                     if (!memory && !automation) gtk_main_quit();
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_settings_new();
  // Driven, the program always asks for acceleration: the floor does the same.
  webkit_settings_set_hardware_acceleration_policy(
      settings, automation ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : policy());
  static GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, "settings", settings,
      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (automation) {
    // The driver's session takes the one window; closing its page ends the floor.
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                          return WEBKIT_WEB_VIEW(view);
                                        }),
                                        nullptr);
                     }),
                     nullptr);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }),
                     nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
