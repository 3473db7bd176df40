// The application: process start, setup, the window with its webview and IPC, the tray, app
// links and the desktop surfaces.

#include "shell/app.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "codec/json_writer.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "net/service_url.hpp"
#include "shell/app_links.hpp"
#include "shell/config.hpp"
#include "shell/context_menu.hpp"
#include "shell/desktop.hpp"
#include "shell/detail/page_invoke.hpp"
#include "shell/detail/page_script.hpp"
#include "shell/external_url.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_texts.hpp"
#include "shell/notes.hpp"
#include "shell/resources.hpp"
#include "shell/setup_values.hpp"
#include "shell/tray.hpp"

namespace talvenor::shell {
namespace {

using common::LogLevel;

void log(LogLevel level, std::string_view message, std::initializer_list<common::LogField> f = {}) {
  common::log_event(level, kLogTarget, message, f);
}

using codec::json_string;

std::string machine_name() {
  struct utsname u;
  return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string program_path(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return argv0 ? argv0 : std::string(kProgramName);
}

// The input method GTK gives a text field: the desktop's choice, else one by locale ("xim" on
// X11 under the ja, ko, th and zh locales).
bool input_method_is_xim() {
  GtkIMContext* im = gtk_im_multicontext_new();
  gtk_im_context_reset(im);  // the choice is made when first used
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(im));
  bool xim = id && std::string_view(id) == "xim";
  g_object_unref(im);
  return xim;
}

// Without a GPU render node, WebKit's accelerated compositing runs on the software rasteriser:
// about 80 MB more and a slower first paint than compositing off (see the README's measurement).
// Under WebDriver the compositor stays on: the driver's screenshots are taken from it. XIM
// gives the web view a native X window of its own, which WebKit's non-composited drawing leaves
// blank until the window is resized: there the compositor stays on as well.
// Looked for once: the answer decides both whether the page is composited and how its layers
// are painted, and the first ask comes before any thread exists.
bool has_render_node() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return found;
}

WebKitHardwareAccelerationPolicy acceleration_policy(bool automation) {
  if (automation || has_render_node() || input_method_is_xim())
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// What this program puts into its own environment for its web process, which reads it when it
// starts: set before any thread exists, a choice already in the environment stays, and programs
// the user opens from here do not inherit ours.
std::vector<const char*> set_for_web_process_here;

void set_for_web_process(const char* name, const char* value) {
  if (std::getenv(name)) return;
  setenv(name, value, 0);
  set_for_web_process_here.push_back(name);
}

// Where the compositor stays on without a GPU (above), its layers are still painted through GL,
// which there is the software rasteriser: each small change then cost the frame 15-20 ms of it
// on every core. Painting the layers on the CPU instead keeps such a frame within its 16 ms.
void paint_on_cpu_without_gpu() {
  if (!has_render_node()) set_for_web_process("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

// JavaScriptCore paces its collections by the machine's memory: above 16 GB it lets a page's
// garbage gather to 100-160 MB before collecting it, where on smaller machines a collection comes
// at 40-60 MB. The window's live heap stays at 20-40 MB even with a channel of 5,000 messages
// scrolled through, each row built on the way leaving its garbage, so the page keeps the smaller
// machines' pace on every machine.
void keep_page_heap_paced() { set_for_web_process("JSC_aggressiveHeapThresholdInMB", "1048576"); }

[[noreturn]] void setup_failed(std::string_view error) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  std::abort();
}

// What the application is built from, made once before anything else runs.
struct AppContext {
  std::string csp;
};

std::expected<AppContext, std::string> build_context() {
  if (!register_embedded_resources()) return std::unexpected("the web UI is not in this build");
  std::string index = std::string(kResourceRoot) + "/index.html";
  if (!g_resources_get_info(index.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
    return std::unexpected("the web UI has no index.html");
  return AppContext{content_security_policy()};
}

// The context is built on its own thread with a large stack, as the configuration may be deep.
std::expected<AppContext, std::string> build_context_on_thread() {
  struct Job {
    std::expected<AppContext, std::string> result = std::unexpected("not run");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start the context thread");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

class AppImpl final : public App {
 public:
  AppImpl(StartInstant start, BenchMode bench, std::unique_ptr<CoreHooks> hooks, AppContext ctx,
          std::string program, bool automation, UpdaterConfig updater)
      : shell_(start, bench),
        hooks_(std::move(hooks)),
        ctx_(std::move(ctx)),
        program_(std::move(program)),
        automation_(automation),
        updater_config_(std::move(updater)) {
    hooks_->install_shell(*this, main_);
  }
  // The tasks still waiting for the loop hold this shell: none of them may run once it goes.
  // The updater's thread ends next, while the hooks' worker that may wait on it is still there;
  // the worker can still bring an update command until the hooks go, which the closed updater
  // answers.
  ~AppImpl() override {
    main_->close();
    if (updates_) updates_->close();
  }

  int run(int argc, char** argv) {
    app_ = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    add_actions();
    g_signal_connect(
        app_, "command-line",
        G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
          return static_cast<AppImpl*>(self)->on_command_line(cl);
        }),
        this);
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    if (exit_status_) return *exit_status_;
    if (status != 0)
      log(LogLevel::Error, "morquel Talvenor could not start",
          {{"error", fmt::format("the application ended with status {}", status)}});
    return status;
  }

  // ---- App ----
  // Any thread; the task waits for the loop.
  void on_main(std::function<void()> fn) { (void)main_->post(std::move(fn)); }

  ShellState& shell() override { return shell_; }
  CoreSlot& core_slot() override { return core_; }
  Updates& updates() override { return *updates_; }

  void show_main_window() override {
    on_main([this] {
      if (!window_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide_main_window() override {
    on_main([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void emit_to_main(std::string_view event) override { emit_to_all(event, "null"); }
  void emit_to_all(std::string_view event, std::string payload_json) override {
    // One window, one page: "all" and "main" reach the same listeners.
    std::string script =
        "window.__talvenorShell&&window.__talvenorShell.deliver({\"event\":" + json_string(event) +
        ",\"payload\":" + payload_json + "})";
    on_main([this, script = std::move(script)] {
      if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }
  void exit(int status) override {
    on_main([this, status] {
      exit_status_ = status;
      g_application_quit(G_APPLICATION(app_));
    });
  }
  void restart() override {
    on_main([this] {
      restart_ = true;
      g_application_quit(G_APPLICATION(app_));
    });
  }
  bool restart_requested() const { return restart_; }
  const std::string& program() const { return program_; }
  void relabel_tray() override {
    std::lock_guard lock(tray_mutex_);
    if (tray_) tray_->set_menu(build_tray_menu(shell_.text_row.load()));
  }
  void set_unread_badge(std::uint32_t count) override {
    shell_.unread = count;
    on_main([this, count] {
      {
        std::lock_guard lock(tray_mutex_);
        if (tray_) tray_->set_tooltip(mention_text(shell_.text_row.load(), count));
      }
      if (window_) send_launcher_count(count);
    });
  }
  void show_message_notification(const Note& note) override {
    NoteTexts t = note_texts(shell_.text_row.load(), note);
    on_main([t = std::move(t)] { send_notification(t.title, t.body); });
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::string text(uri);
    GError* e = nullptr;
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const char* name : set_for_web_process_here) g_app_launch_context_unsetenv(launch, name);
    bool opened = g_app_info_launch_default_for_uri(text.c_str(), launch, &e);
    g_object_unref(launch);
    if (opened) return {};
    std::string message = e ? e->message : "the link could not be opened";
    if (e) g_error_free(e);
    return std::unexpected(message);
  }
  std::expected<void, std::string> set_launch_at_login(bool enabled) override {
    return set_autostart(enabled, program_);
  }

 private:
  // ---- start and second launch ----
  int on_command_line(GApplicationCommandLine* cl) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (!g_application_command_line_get_is_remote(cl) && !set_up_) {
      set_up_ = true;
      g_application_hold(G_APPLICATION(app_));
      setup(args);
      return 0;
    }
    // A later launch: bring the window forward and route what it was given, each text once.
    show_main_window();
    for (const std::string& link : links_to_route(args)) route_app_link(link);
    return 0;
  }

  void setup(const std::vector<std::string>& args) {
    // The updater first: it checks at once and runs without the core.
    auto updates = Updates::create(updater_config_);
    if (!updates) setup_failed(updates.error());
    updates_ = std::move(*updates);
    updates_->start_periodic(*this);
    log(LogLevel::Debug, "setup", {{"ms", ms_since(shell_.start)}});
    start_core();
    log(LogLevel::Debug, "core started", {{"ms", ms_since(shell_.start)}});

    if (auto r = register_link_schemes(program_, data_dir_,
                                       icon_file(kLargeIconResource, "talvenor-128.png"));
        !r)
      log(LogLevel::Warn, "could not register the Linux browser sign-in callback",
          {{"error", r.error()}});
    // The desktop starts the program with a link as its one argument.
    if (args.size() == 2 && has_link_scheme(args[1])) route_app_link(args[1]);

    if (auto r = create_window(); !r) setup_failed(r.error());
    log(LogLevel::Debug, "window built", {{"ms", ms_since(shell_.start)}});
    if (auto r = create_tray(); !r) setup_failed(r.error());
  }

  void start_core() {
    std::string data_dir = app_data_dir();
    if (data_dir.empty()) return;
    data_dir_ = data_dir;
    CoreConfig config;
    config.data_dir = data_dir;
    config.secrets_dir = data_dir + "/secrets";
    config.device_name = device_name(std::getenv("USER"), std::getenv("USERNAME"));
    config.client_version = std::string(kVersion);
    config.service = std::string(kDefaultService);
    if (auto r = hooks_->start_core(config); !r) {
      log(LogLevel::Error, "the client core did not start", {{"error", r.error()}});
      return;
    }
    if (!core_.set_started())
      common::log_event(LogLevel::Warn, "morquel_talvenor_desktop::bridge", "core started twice");
  }

  std::string app_data_dir() {
    const char* base = g_get_user_data_dir();
    if (!base || !*base || !g_path_is_absolute(base)) {
      log(LogLevel::Error, "no app data directory", {{"error", "no user data directory"}});
      return {};
    }
    std::string dir = std::string(base) + "/" + std::string(kAppId);
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      log(LogLevel::Error, "no app data directory",
          {{"error", fmt::format("cannot create {}: {}", dir, g_strerror(errno))}});
      return {};
    }
    return dir;
  }

  std::string cache_dir() {
    return std::string(g_get_user_cache_dir()) + "/" + std::string(kAppId);
  }

  static bool has_link_scheme(std::string_view text) {
    for (std::string_view s : kLinkSchemes) {
      if (text.size() > s.size() && g_ascii_strncasecmp(text.data(), s.data(), s.size()) == 0 &&
          text[s.size()] == ':')
        return true;
    }
    return false;
  }

  void route_app_link(const std::string& text) {
    LinkVerdict v = classify_link(text, core_.started(), [](std::string_view url) {
      return net::validate_service_url(url).has_value();
    });
    switch (v.kind) {
      case LinkKind::GuestInvitation:
        core_.set_invitation(std::move(v.text));
        show_main_window();
        emit_to_all("shell://guest-invitation", "null");
        break;
      case LinkKind::SigninRedirect:
        show_main_window();
        hooks_->complete_authorization_code(std::move(v.text));
        break;
      case LinkKind::None:
        break;
    }
  }

  // ---- actions, menu and tray ----
  void add_actions() {
    struct Entry {
      const char* name;
      void (*run)(AppImpl*);
    };
    static const Entry kEntries[] = {
        {"open", [](AppImpl* a) { a->show_main_window(); }},
        {"preferences",
         [](AppImpl* a) {
           a->show_main_window();
           a->emit_to_main("shell://preferences");
         }},
        {"check-update",
         [](AppImpl* a) {
           a->show_main_window();
           a->emit_to_main("shell://check-update");
         }},
        {"quit", [](AppImpl* a) { a->exit(0); }},
        {"close", [](AppImpl* a) { a->hide_main_window(); }},
    };
    for (const Entry& e : kEntries) {
      GSimpleAction* action = g_simple_action_new(e.name, nullptr);
      g_object_set_data(G_OBJECT(action), "talvenor-run", reinterpret_cast<gpointer>(e.run));
      g_signal_connect(action, "activate",
                       G_CALLBACK(+[](GSimpleAction* act, GVariant*, gpointer self) {
                         auto run = reinterpret_cast<void (*)(AppImpl*)>(
                             g_object_get_data(G_OBJECT(act), "talvenor-run"));
                         run(static_cast<AppImpl*>(self));
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
    }
  }

  GtkWidget* build_tray_menu(std::uint8_t row) {
    GtkWidget* menu = gtk_menu_new();
    struct Item {
      const char* action;
      TextSlot slot;
    };
    const Item items[] = {{"open", TextSlot::Open},
                          {"preferences", TextSlot::Preferences},
                          {"check-update", TextSlot::CheckUpdates},
                          {nullptr, TextSlot::AppName},
                          {"quit", TextSlot::Quit}};
    for (const Item& it : items) {
      if (!it.action) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      std::string label(native_text(row, it.slot));
      GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
      g_object_set_data_full(G_OBJECT(item), "talvenor-action", g_strdup(it.action), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* name = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(mi), "talvenor-action"));
                         g_action_group_activate_action(
                             G_ACTION_GROUP(static_cast<AppImpl*>(self)->app_), name, nullptr);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  // Writes an embedded icon where the desktop can read it; empty on failure.
  std::string icon_file(std::string_view resource, const char* name) {
    std::string dir = cache_dir() + "/icons";
    std::string path = dir + "/" + name;
    GBytes* bytes = g_resources_lookup_data(std::string(resource).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    bool ok = g_mkdir_with_parents(dir.c_str(), 0700) == 0 &&
              g_file_set_contents(path.c_str(), static_cast<const char*>(data),
                                  static_cast<gssize>(size), nullptr);
    g_bytes_unref(bytes);
    return ok ? path : std::string();
  }

  std::expected<void, std::string> create_tray() {
    std::string icon = icon_file(kIconResource, "talvenor-tray.png");
    if (icon.empty()) return std::unexpected("cannot write the tray icon");
    std::unique_ptr<Tray> tray = Tray::create(icon);
    if (!tray) {
      // The window stays reachable through the actions and a second launch.
      log(LogLevel::Warn, "no tray", {{"error", "no AppIndicator library"}});
      return {};
    }
    std::lock_guard lock(tray_mutex_);
    tray_ = std::move(tray);
    tray_->set_menu(build_tray_menu(shell_.text_row.load()));
    tray_->set_tooltip(mention_text(shell_.text_row.load(), shell_.unread.load()));
    return {};
  }

  // ---- window and webview ----
  std::expected<void, std::string> create_window() {
    std::string cache = cache_dir() + "/webkit";
    std::string data = (data_dir_.empty() ? cache_dir() : data_dir_) + "/webkit";
    for (const std::string& d : {cache, data}) {
      if (g_mkdir_with_parents(d.c_str(), 0700) != 0)
        return std::unexpected(
            fmt::format("cannot create the web view directory {}: {}", d, g_strerror(errno)));
    }
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(
        web_context_, std::string(kPageScheme).c_str(),
        +[](WebKitURISchemeRequest* req, gpointer self) {
          static_cast<AppImpl*>(self)->serve(req);
        },
        this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kPageScheme).c_str());
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(
          web_context_, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            g_signal_connect(
                session, "create-web-view",
                G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                  return static_cast<AppImpl*>(s)->view_;
                }),
                self);
          }),
          this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, std::string(detail::kIpcHandler).c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + std::string(detail::kIpcHandler);
    g_signal_connect(ucm, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<AppImpl*>(self)->on_invoke(msg, reply);
                       return TRUE;
                     }),
                     this);
    std::string script(detail::kPageScript);
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy(automation_));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, "settings",
        settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       auto* a = static_cast<AppImpl*>(self);
                       if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_FINISHED)
                         log(LogLevel::Debug, "page load",
                             {{"ms", ms_since(a->shell_.start)},
                              {"event", ev == WEBKIT_LOAD_STARTED ? "Started" : "Finished"}});
                     }),
                     this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<AppImpl*>(self)->decide(d, type);
                     }),
                     this);
    if (automation_) {
      // The driver ends its session by closing the page: the program ends with it.
      g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<AppImpl*>(self)->exit(0);
                       }),
                       this);
    }
    // WebKit's own menu would open, save or inspect what is under the pointer.
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);

    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon =
            gdk_pixbuf_new_from_resource(std::string(kIconResource).c_str(), nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    std::string uri = std::string(kPageScheme) + "://main/index.html";
    if (shell_.bench != BenchMode::None) uri += "?bench";
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    std::string own = std::string(kPageScheme) + "://";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(own)) return FALSE;
    // Nothing from outside loads in the window; a link the user followed opens in the desktop's
    // browser when it passes the outside-link gate.
    webkit_policy_decision_ignore(d);
    auto link =
        webkit_navigation_action_is_user_gesture(action) ? external_url_to_open(u) : std::nullopt;
    if (link) (void)open_uri(*link);
    return TRUE;
  }

  void serve(WebKitURISchemeRequest* req) {
    std::string path =
        webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    std::string resource = std::string(kResourceRoot) + path;
    GBytes* bytes =
        path.find("/../") == std::string::npos
            ? g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
            : nullptr;
    if (!bytes) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string type(content_type_for(path));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", ctx_.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- IPC ----
  void on_invoke(JSCValue* msg, WebKitScriptMessageReply* raw) {
    webkit_script_message_reply_ref(raw);
    JSCContext* jsc = jsc_value_get_context(msg);
    g_object_ref(jsc);
    bridge::Resolver reply([main = main_, raw, jsc](bool ok, std::string json) {
      // Dropped once the shell has gone: the page is gone with it.
      (void)main->post([raw, jsc, ok, json = std::move(json)] {
        if (ok) {
          // The page's injected script parses the text (see page_script.hpp).
          JSCValue* v = jsc_value_new_string(jsc, json.c_str());
          webkit_script_message_reply_return_value(raw, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(raw, json.c_str());
        }
        webkit_script_message_reply_unref(raw);
        g_object_unref(jsc);
      });
    });

    detail::invoke_from_page(msg, hooks_->commands(), reply);
  }

  // The one way onto the main thread, shared with the hooks (see main_thread.hpp).
  std::shared_ptr<bridge::GatedPoster> main_ =
      std::make_shared<bridge::GatedPoster>(std::make_unique<MainLoopPoster>());
  ShellState shell_;
  CoreSlot core_;
  // Before the hooks, so that it is there for as long as their worker is (see the destructor).
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<CoreHooks> hooks_;
  AppContext ctx_;
  std::string program_;
  bool automation_;
  GtkApplication* app_ = nullptr;
  bool set_up_ = false;
  bool restart_ = false;
  std::optional<int> exit_status_;
  std::string data_dir_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::mutex tray_mutex_;
  std::unique_ptr<Tray> tray_;
  UpdaterConfig updater_config_;
};

// Marks every descriptor from `first` on to close at the next exec.
void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: the descriptors open now, one by one.
  std::error_code ec;
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd >= first) open.push_back(fd);
  }
  for (int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

int run_app(StartInstant start, int argc, char** argv, std::unique_ptr<CoreHooks> core,
            UpdaterConfig updater) {
  // Before any thread exists: setenv is not safe beside getenv.
  paint_on_cpu_without_gpu();
  keep_page_heap_paced();
  BenchMode bench = bench_mode_from(std::getenv("TALVENOR_BENCH"));
  common::set_log_level(bench == BenchMode::None ? LogLevel::Info : LogLevel::Debug);
  log(LogLevel::Debug, "run", {{"ms", ms_since(start)}});

  auto ctx = build_context_on_thread();
  if (!ctx) {
    std::fprintf(stderr, "morquel Talvenor: cannot create the application context: %s\n",
                 ctx.error().c_str());
    return 101;
  }

  // "--automation" is ours (WebDriver starts the program with it); everything else is handed on.
  bool automation = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--automation") {
      automation = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  std::string program = program_path(argv[0]);
  updater.program_file = program;
  updater.machine = machine_name();
  AppImpl app(start, bench, std::move(core), std::move(*ctx), program, automation,
              std::move(updater));
  int status = app.run(static_cast<int>(args.size() - 1), args.data());
  if (app.restart_requested()) {
    std::fflush(nullptr);
    // The program starts in the environment it was started in: what this one set for its web
    // process is chosen there anew, and so kept from the programs the user opens from it.
    auto ours = [](std::string_view entry) {
      for (std::string_view name : set_for_web_process_here) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
          return true;
      }
      return false;
    };
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) {
      if (!ours(*e)) environment.push_back(*e);
    }
    environment.push_back(nullptr);
    // Nor does it inherit what this one holds: a descriptor some library opened without
    // close-on-exec (a connection, a device) would stay open, unused, for the new program's life.
    close_on_exec_from(3);
    execve(app.program().c_str(), argv, environment.data());
    std::fprintf(stderr, "morquel Talvenor: cannot restart: %s\n", g_strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace talvenor::shell
