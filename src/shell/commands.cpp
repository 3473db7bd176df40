// The shell's own IPC commands: badge, notifications, language, outside links, start at login
// and the start-up timing marks.

#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "common/log.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/external_url.hpp"
#include "shell/native_texts.hpp"

namespace talvenor::shell {
namespace {

using codec::JsonValue;

std::string json_text(const JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}

std::string json_string(std::string_view s) { return json_text(JsonValue(std::string(s))); }

std::string ipc_error(std::string_view code, std::string_view message) {
  return json_text(JsonValue::object(
      {{"code", JsonValue(std::string(code))}, {"message", JsonValue(std::string(message))}}));
}

// Takes the named arguments one by one; the first that cannot be taken rejects the invoke.
class Args {
 public:
  Args(std::string_view cmd, const JsonValue& payload, Reply& reply)
      : cmd_(cmd), payload_(payload), reply_(reply) {}

  template <class T>
  bool take(std::string_view key, T& out) {
    const JsonValue* v = payload_.kind() == JsonValue::Kind::Object ? payload_.find(key) : nullptr;
    if (!v) return fail(key, fmt::format("command {} missing required key {}", cmd_, key));
    auto r = codec::record_from_json_value<T>(JsonValue(*v));
    if (!r) return fail(key, r.error().message);
    out = std::move(*r);
    return true;
  }

  // Absent and null are both "none".
  bool take_optional_number(std::string_view key, std::optional<double>& out) {
    const JsonValue* v = payload_.kind() == JsonValue::Kind::Object ? payload_.find(key) : nullptr;
    if (!v || v->is_null()) return true;
    switch (v->kind()) {
      case JsonValue::Kind::UInt:
        out = static_cast<double>(v->as_u64());
        return true;
      case JsonValue::Kind::Int:
        out = static_cast<double>(v->as_i64());
        return true;
      case JsonValue::Kind::Double:
        out = v->as_double();
        return true;
      default:
        return fail(key, fmt::format("invalid type: {}, expected f64", codec::describe(*v)));
    }
  }

 private:
  bool fail(std::string_view key, std::string detail) {
    reply_.reject(
        json_string(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, detail)));
    return false;
  }
  std::string_view cmd_;
  const JsonValue& payload_;
  Reply& reply_;
};

void print_line(std::string_view prefix, long long value) {
  std::printf("%.*s%lld\n", static_cast<int>(prefix.size()), prefix.data(), value);
  std::fflush(stdout);
}

void shell_ready(App& app, std::optional<double> ui_ms) {
  ShellState& s = app.shell();
  std::uint64_t elapsed = ms_since(s.start);
  if (s.ready_seen.exchange(true)) return;
  if (ui_ms) {
    common::log_event(common::LogLevel::Info, kLogTarget, "usable list painted",
                      {{"elapsed_ms", elapsed}, {"ui_ms", *ui_ms}});
  } else {
    common::log_event(common::LogLevel::Info, kLogTarget, "usable list painted",
                      {{"elapsed_ms", elapsed}, {"ui_ms", "none"}});
  }
  if (s.bench == BenchMode::None) return;
  print_line("TALVENOR_UI_MS=", ui_ms ? std::llround(*ui_ms) : -1);
  print_line("TALVENOR_COLD_MS=", static_cast<long long>(elapsed));
  if (s.bench == BenchMode::Cold) {
    app.exit(0);
  } else if (s.bench == BenchMode::Warm) {
    std::thread([&app] {
      app.hide_main_window();
      // The pause the warm benchmark measures across: the window stays hidden this long.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      {
        std::lock_guard lock(app.shell().warm_mutex);
        app.shell().warm_start = std::chrono::steady_clock::now();
      }
      app.show_main_window();
      app.emit_to_main("shell://shown");
    }).detach();
  }
}

void shell_frame(App& app) {
  ShellState& s = app.shell();
  std::optional<StartInstant> warm;
  {
    std::lock_guard lock(s.warm_mutex);
    warm = std::exchange(s.warm_start, std::nullopt);
  }
  if (!warm) return;
  print_line("TALVENOR_WARM_MS=", static_cast<long long>(ms_since(*warm)));
  app.exit(0);
}

}  // namespace

bool handle_shell_command(App& app, std::string_view cmd, const JsonValue& payload, Reply& reply) {
  Args args(cmd, payload, reply);
  if (cmd == "shell_set_badge") {
    std::uint32_t count = 0;
    if (!args.take("count", count)) return true;
    app.set_unread_badge(count);
  } else if (cmd == "shell_notify") {
    Note note;
    if (!args.take("note", note)) return true;
    app.show_message_notification(note);
  } else if (cmd == "shell_test_notification") {
    std::string label, body;
    if (!args.take("label", label) || !args.take("body", body)) return true;
    Note note;
    note.company = std::string(native_text(kEnglishRow, TextSlot::AppName));
    note.channel = label;
    note.author = label;
    note.body = body;
    note.sound = true;
    app.show_message_notification(note);
  } else if (cmd == "shell_set_locale") {
    std::string locale;
    if (!args.take("locale", locale)) return true;
    app.shell().text_row = row_for_locale(locale);
    app.relabel_tray();
    app.set_unread_badge(app.shell().unread.load());
  } else if (cmd == "shell_open_external") {
    std::string url;
    if (!args.take("url", url)) return true;
    if (!external_url_allowed(url))
      return reply.reject(ipc_error("VALIDATION_ERROR", kRefusedUrl)), true;
    if (auto r = app.open_uri(url); !r) return reply.reject(ipc_error("INTERNAL", r.error())), true;
  } else if (cmd == "shell_set_launch_at_login") {
    bool enabled = false;
    if (!args.take("enabled", enabled)) return true;
    if (auto r = app.set_launch_at_login(enabled); !r)
      return reply.reject(ipc_error("INTERNAL", r.error())), true;
  } else if (cmd == "shell_ready") {
    std::optional<double> ui_ms;
    if (!args.take_optional_number("uiMs", ui_ms)) return true;
    shell_ready(app, ui_ms);
  } else if (cmd == "shell_frame") {
    shell_frame(app);
  } else if (cmd == "shell_update_status") {
    // No updater in this build: its status stays idle.
    return reply.resolve(R"({"state":"idle","currentVersion":")" + std::string(kVersion) +
                         R"(","version":null,"notes":null})"),
           true;
  } else {
    return false;
  }
  reply.resolve("null");
  return true;
}

}  // namespace talvenor::shell
