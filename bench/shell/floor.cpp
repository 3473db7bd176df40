// The floor of the start-up and memory figures: a bare WebKitGTK window showing a trivial page
// on a custom scheme, with the same acceleration rule as the program. It prints
// TALVENOR_FLOOR_MS=<ms> at the page's first frame and then exits, or with TALVENOR_BENCH=memory
// keeps running for the harness to measure.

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

WebKitHardwareAccelerationPolicy policy() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD"))
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* bench = std::getenv("TALVENOR_BENCH");
  static bool memory = bench && std::strcmp(bench, "memory") == 0;
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      ctx, "floor",
      [](WebKitURISchemeRequest* req, gpointer) {
        GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
        webkit_uri_scheme_request_finish(req, s, sizeof kPage - 1, "text/html");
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
                     if (!memory) gtk_main_quit();
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy());
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                              "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
