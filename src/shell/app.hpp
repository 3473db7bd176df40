#pragma once
// The desktop application on GTK 3 and WebKitGTK: one process, one window "main" showing the
// embedded web UI, the tray, app links, notifications, the badge and start at login.
//
//   int main(int argc, char** argv) {
//     auto start = std::chrono::steady_clock::now();
//     return shell::run_app(start, argc, argv, program::make_program_core());
//   }
//
// Thread rules: GTK, the window and the tray live on the main thread. Methods marked "any
// thread" post their work there through the one main-thread poster (main_thread.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "shell/hooks.hpp"
#include "shell/state.hpp"
#include "shell/updater.hpp"

namespace talvenor::shell {

inline constexpr std::string_view kLogTarget = "morquel_talvenor_desktop";

// Runs the program; returns its exit status. The updater's program file and machine are the
// running program's own.
int run_app(StartInstant start, int argc, char** argv, std::unique_ptr<CoreHooks> core,
            UpdaterConfig updater = built_in_updater_config());

// The shell's handle as the IPC commands see it: the dispatcher reaches the shell commands
// through its ShellPort, which the operations below carry out.
class App : public bridge::ShellPort {
 public:
  virtual ShellState& shell() = 0;
  virtual CoreSlot& core_slot() = 0;
  // The updater's state, registered in setup before any invoke can arrive.
  virtual Updates& updates() = 0;
  // Any thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void emit_to_main(std::string_view event) = 0;
  virtual void exit(int status) = 0;
  // Ends the event loop and starts the program again with the same arguments.
  virtual void restart() = 0;
  // Main thread.
  virtual void relabel_tray() = 0;
  // The opener's error text on failure.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;

  // ---- the shell commands (commands.cpp) ----
  void test_notification(std::string label, std::string body) final;
  void set_locale(std::string locale) final;
  std::expected<void, state::IpcError> open_external(std::string url) final;
  void ready(std::optional<double> ui_ms) final;
  void frame() final;
  std::string update_status() final;
  boost::asio::awaitable<std::expected<std::string, std::string>> check_update() final;
  boost::asio::awaitable<std::expected<std::string, std::string>> install_update() final;
  // The native save dialog (save_dialog.cpp).
  boost::asio::awaitable<features::files::SaveChoice> save_file(
      features::files::SaveRequest request) final;
  std::optional<std::string> take_guest_invitation() final;
};

}  // namespace talvenor::shell
