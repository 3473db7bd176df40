#include "shell/desktop.hpp"

#include <unistd.h>

#include <memory>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include "common/log.hpp"
#include "shell/config.hpp"
#include "shell/notes.hpp"

namespace talvenor::shell {
namespace {

constexpr std::string_view kTarget = "morquel_talvenor_desktop";

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

std::expected<void, std::string> write_file(const std::string& path, const std::string& text) {
  GString_ dir(g_path_get_dirname(path.c_str()));
  if (g_mkdir_with_parents(dir.get(), 0700) != 0)
    return std::unexpected("cannot create " + std::string(dir.get()));
  GError* e = nullptr;
  if (!g_file_set_contents_full(path.c_str(), text.c_str(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &e))
    return std::unexpected(take_error(e));
  return {};
}

std::string entry_text(std::string_view exec, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += kProductName;
  text += "\nExec=";
  text += exec;
  text += extra;
  return text;
}

// The path the link handler's entry runs. Debian's generic xdg-open (outside GNOME, KDE and
// XFCE) takes the first word of Exec= as it stands, quotes included, so a program whose path
// must be quoted is run there through a link in the data directory whose path need not be.
std::string link_handler_path(const std::string& program, const std::string& data_dir) {
  if (!exec_needs_quoting(program) || data_dir.empty()) return program;
  GString_ dir(g_build_filename(data_dir.c_str(), "bin", nullptr));
  GString_ link(g_build_filename(dir.get(), std::string(kProgramName).c_str(), nullptr));
  if (exec_needs_quoting(link.get()) || g_mkdir_with_parents(dir.get(), 0700) != 0) return program;
  // Made beside the link and renamed over it, so a running opener never finds it missing.
  std::string fresh = std::string(link.get()) + ".new";
  (void)g_unlink(fresh.c_str());
  if (symlink(program.c_str(), fresh.c_str()) != 0 || g_rename(fresh.c_str(), link.get()) != 0) {
    (void)g_unlink(fresh.c_str());
    return program;
  }
  return link.get();
}

// GLib's writer of the default handlers starts $XDG_CONFIG_HOME/mimeapps.list anew when it
// cannot read it as a key file, or finds none of the groups it writes there: the user's own
// defaults (browser, mail program) would go. Such a list is left as it is.
std::expected<void, std::string> default_handlers_writable() {
  GString_ path(g_build_filename(g_get_user_config_dir(), "mimeapps.list", nullptr));
  if (!g_file_test(path.get(), G_FILE_TEST_EXISTS)) return {};
  GKeyFile* file = g_key_file_new();
  GError* e = nullptr;
  bool read = g_key_file_load_from_file(file, path.get(), G_KEY_FILE_NONE, &e);
  bool known = read && (g_key_file_has_group(file, "Default Applications") ||
                        g_key_file_has_group(file, "Added Associations") ||
                        g_key_file_has_group(file, "Removed Associations"));
  gsize groups = 0;
  if (read) g_strfreev(g_key_file_get_groups(file, &groups));
  g_key_file_free(file);
  if (!read)
    return std::unexpected(std::string(path.get()) + " is left as it is: " + take_error(e));
  if (!known && groups > 0)
    return std::unexpected(std::string(path.get()) +
                           " is left as it is: it has no group of default handlers");
  return {};
}

GDBusConnection* session_bus() {
  // The shared connection lives for the process.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

}  // namespace

bool exec_needs_quoting(std::string_view argument) {
  return argument.find_first_of(kExecReserved) != std::string_view::npos;
}

std::string exec_value(std::string_view program, std::string_view field_code) {
  // The Exec key's own rules first: quoting, and "%" doubled so it is no field code.
  bool quoted = exec_needs_quoting(program);
  std::string argument = quoted ? "\"" : "";
  for (char c : program) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument.push_back('\\');
    if (c == '%') argument.push_back('%');
    argument.push_back(c);
  }
  if (quoted) argument.push_back('"');
  if (!field_code.empty()) {
    argument.push_back(' ');
    argument += field_code;
  }
  // Then the escapes of every string value, which readers undo before the quoting.
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

std::string desktop_file_name() { return std::string(kAppId) + ".desktop"; }

std::expected<void, std::string> register_link_schemes(const std::string& program,
                                                       const std::string& data_dir,
                                                       const std::string& icon_path) {
  std::string mime;
  for (std::string_view s : kLinkSchemes) mime += "x-scheme-handler/" + std::string(s) + ";";
  GString_ path(g_build_filename(g_get_user_data_dir(), "applications", desktop_file_name().c_str(),
                                 nullptr));
  std::string exec = exec_value(link_handler_path(program, data_dir), "%u");
  std::string extra = "\nIcon=" + icon_path + "\nTerminal=false\nCategories=Network;Chat;\n" +
                      "StartupWMClass=" + std::string(kAppId) + "\nMimeType=" + mime + "\n";
  if (auto r = write_file(path.get(), entry_text(exec, extra)); !r) return r;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.get());
  if (!info) return std::unexpected("the desktop entry cannot be read back");
  if (auto r = default_handlers_writable(); !r) {
    g_object_unref(info);
    return r;
  }
  for (std::string_view s : kLinkSchemes) {
    GError* e = nullptr;
    std::string type = "x-scheme-handler/" + std::string(s);
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &e)) {
      g_object_unref(info);
      return std::unexpected(take_error(e));
    }
  }
  g_object_unref(info);
  return {};
}

std::string autostart_path() {
  GString_ p(
      g_build_filename(g_get_user_config_dir(), "autostart", desktop_file_name().c_str(), nullptr));
  return p.get();
}

std::expected<void, std::string> set_autostart(bool enabled, const std::string& program) {
  std::string path = autostart_path();
  if (enabled)
    return write_file(path, entry_text(exec_value(program, ""),
                                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"));
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + path + ": " + g_strerror(errno));
  return {};
}

namespace {

void notify(GDBusConnection* bus, const std::string& title, const std::string& body) {
  GVariant* args = g_variant_new("(susssasa{sv}i)", std::string(kProductName).c_str(), 0u, "",
                                 title.c_str(), body.c_str(), nullptr, nullptr, -1);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        if (r) {
          g_variant_unref(r);
          return;
        }
        common::log_event(common::LogLevel::Warn, kTarget, "notification dropped",
                          {{"error", take_error(e)}});
      },
      nullptr);
}

// Whether the server's capabilities name body markup; a server that does not read markup shows
// the body as it is sent, so the text goes to it unescaped.
bool reads_body_markup(GVariant* capabilities) {
  GVariantIter* iter = nullptr;
  g_variant_get(capabilities, "(as)", &iter);
  bool markup = false;
  const char* cap = nullptr;
  while (g_variant_iter_loop(iter, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(iter);
  return markup;
}

}  // namespace

void send_notification(std::string_view title, std::string_view body) {
  GDBusConnection* bus = session_bus();
  if (!bus) {
    common::log_event(common::LogLevel::Warn, kTarget, "notification dropped",
                      {{"error", "no session bus"}});
    return;
  }
  struct Texts {
    std::string title, body;
  };
  auto* texts = new Texts{std::string(title), std::string(body)};
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Texts> t(static_cast<Texts*>(data));
        auto* bus = G_DBUS_CONNECTION(source);
        GError* e = nullptr;
        GVariant* caps = g_dbus_connection_call_finish(bus, res, &e);
        // Without an answer the body is sent as markup, which most servers read.
        bool markup = !caps || reads_body_markup(caps);
        if (caps) g_variant_unref(caps);
        if (e) g_error_free(e);
        notify(bus, t->title, markup ? escape_markup(t->body) : t->body);
      },
      texts);
}

void send_launcher_count(std::uint32_t count) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  std::string uri = "application://" + desktop_file_name();
  std::string object =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
  g_dbus_connection_emit_signal(bus, nullptr, object.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
}

}  // namespace talvenor::shell
