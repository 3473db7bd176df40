// The shell's own IPC commands as the dispatcher reaches them: notifications, language, outside
// links, the start-up timing marks and the updater. The dispatcher reads their arguments.

#include <cmath>
#include <cstdio>
#include <thread>

#include "common/log.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/external_url.hpp"
#include "shell/native_texts.hpp"
#include "shell/notes.hpp"

namespace talvenor::shell {
namespace {

void print_line(std::string_view prefix, long long value) {
  // A string_view need not end in NUL, hence the explicit length; the flush gets the line out
  // before the exit that may follow.
  std::printf("%.*s%lld\n", static_cast<int>(prefix.size()), prefix.data(), value);
  std::fflush(stdout);
}

void shell_ready(App& app, std::optional<double> ui_ms) {
  ShellState& s = app.shell();
  std::uint64_t elapsed = ms_since(s.start);
  // Only the first report counts: later ones log nothing and start no second benchmark.
  if (s.ready_seen.exchange(true)) return;
  if (ui_ms) {
    common::log_event(common::LogLevel::Info, kLogTarget, "usable list painted",
                      {{"elapsed_ms", elapsed}, {"ui_ms", *ui_ms}});
  } else {
    common::log_event(common::LogLevel::Info, kLogTarget, "usable list painted",
                      {{"elapsed_ms", elapsed}, {"ui_ms", "none"}});
  }
  if (s.bench == BenchMode::None) return;
  // -1 stands for a report without a page time; 12.6 prints as 13.
  print_line("TALVENOR_UI_MS=", ui_ms ? std::llround(*ui_ms) : -1);
  print_line("TALVENOR_COLD_MS=", static_cast<long long>(elapsed));
  if (s.bench == BenchMode::Cold) {
    app.exit(0);
  } else if (s.bench == BenchMode::Warm) {
    // The wait runs on its own thread so the caller is not held up; the window calls made here are
    // allowed from any thread. The thread is detached and holds app by reference, so app must
    // outlive it.
    std::thread([&app] {
      app.hide_main_window();
      // The pause the warm benchmark measures across: the window stays hidden this long.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      {
        std::lock_guard lock(app.shell().warm_mutex);
        // Set before the window is shown, so that a frame reported after showing finds the mark.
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
    // Taking and clearing the mark under one lock lets a single frame print the time; others find
    // nothing and return.
    warm = std::exchange(s.warm_start, std::nullopt);
  }
  if (!warm) return;
  print_line("TALVENOR_WARM_MS=", static_cast<long long>(ms_since(*warm)));
  app.exit(0);
}

}  // namespace

void App::test_notification(std::string label, std::string body) {
  Note note;
  note.company = std::string(native_text(kEnglishRow, TextSlot::AppName));
  // Copied here because the next line moves label away.
  note.channel = label;
  note.author = std::move(label);
  note.body = std::move(body);
  note.sound = true;
  show_message_notification(note);
}

void App::set_locale(std::string locale) {
  // The new row is stored before the tray and badge are redone. relabel_tray belongs to the main
  // thread, so this must run there.
  shell().text_row = row_for_locale(locale);
  relabel_tray();
  set_unread_badge(shell().unread.load());
}

std::expected<void, state::IpcError> App::open_external(std::string url) {
  auto link = external_url_to_open(url);
  if (!link)
    return std::unexpected(state::IpcError{"VALIDATION_ERROR", std::string(kRefusedUrl), {}});
  // Opens the text external_url_to_open returned, not the one passed in. A refused address is a
  // VALIDATION_ERROR; a failing opener is INTERNAL with its own text.
  if (auto r = open_uri(*link); !r)
    return std::unexpected(state::IpcError{"INTERNAL", r.error(), {}});
  return {};
}

void App::ready(std::optional<double> ui_ms) { shell_ready(*this, ui_ms); }

void App::frame() { shell_frame(*this); }

std::string App::update_status() { return updates().status_json(); }

std::optional<std::string> App::take_guest_invitation() { return core_slot().take_invitation(); }

boost::asio::awaitable<std::expected<std::string, std::string>> App::check_update() {
  co_return co_await updates().check(*this);
}

boost::asio::awaitable<std::expected<std::string, std::string>> App::install_update() {
  co_return co_await updates().install(*this);
}

}  // namespace talvenor::shell
