// The desktop program as the GUI tests start it: the same program, pointed at the test's own
// reference service, DNS server and update service on this machine, so no lookup leaves it.
// Without an update origin it checks a loopback port nothing listens on.
//
//   TALVENOR_TEST_SERVICE=https://127.0.0.1:N TALVENOR_TEST_DNS=127.0.0.1:M
//   TALVENOR_TEST_UPDATE_ORIGIN=https://127.0.0.1:N TALVENOR_TEST_UPDATE_KEY=<base64 of a .pub>
//   TALVENOR_TEST_UPDATE_LARGEST=<bytes> program_under_test
//
// TALVENOR_TEST_HOLD_UPDATE_CHECK=1 holds the hooks' worker inside the page's first update check
// until the shell has gone and the hooks begin to go ("update check held" on standard error
// once it waits): a worker still busy when the user quits reaches a check queued behind its work
// only then.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "main/program_core.hpp"
#include "shell/app.hpp"

namespace {

using talvenor::bridge::ShellPort;
using Answer = boost::asio::awaitable<std::expected<std::string, std::string>>;

// The shell as the hooks see it, every call handed on; the first update check waits for release().
class HeldCheckShell final : public ShellPort {
 public:
  ShellPort* shell = nullptr;

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  void set_unread_badge(std::uint32_t count) override { shell->set_unread_badge(count); }
  void show_message_notification(const talvenor::bridge::Note& note) override {
    shell->show_message_notification(note);
  }
  void emit_to_all(std::string_view event, std::string payload) override {
    shell->emit_to_all(event, std::move(payload));
  }
  void test_notification(std::string label, std::string body) override {
    shell->test_notification(std::move(label), std::move(body));
  }
  void set_locale(std::string locale) override { shell->set_locale(std::move(locale)); }
  std::expected<void, talvenor::state::IpcError> open_external(std::string url) override {
    return shell->open_external(std::move(url));
  }
  std::expected<void, std::string> set_launch_at_login(bool enabled) override {
    return shell->set_launch_at_login(enabled);
  }
  void ready(std::optional<double> ui_ms) override { shell->ready(ui_ms); }
  void frame() override { shell->frame(); }
  std::string update_status() override { return shell->update_status(); }
  Answer check_update() override {
    {
      std::unique_lock lock(mutex_);
      if (!held_) {
        held_ = true;
        std::fprintf(stderr, "update check held\n");
        std::fflush(stderr);
        cv_.wait(lock, [this] { return released_; });
      }
    }
    co_return co_await shell->check_update();
  }
  Answer install_update() override { return shell->install_update(); }
  boost::asio::awaitable<talvenor::features::files::SaveChoice> save_file(
      talvenor::features::files::SaveRequest request) override {
    return shell->save_file(std::move(request));
  }
  std::optional<std::string> take_guest_invitation() override {
    return shell->take_guest_invitation();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

class HeldCheckHooks final : public talvenor::shell::CoreHooks {
 public:
  explicit HeldCheckHooks(std::unique_ptr<CoreHooks> inner) : inner_(std::move(inner)) {}
  // The shell has gone by now: the held check goes on while the inner hooks go.
  ~HeldCheckHooks() override {
    shell_.release();
    inner_.reset();
  }
  void install_shell(ShellPort& shell,
                     std::shared_ptr<talvenor::bridge::GatedPoster> main_thread) override {
    shell_.shell = &shell;
    inner_->install_shell(shell_, std::move(main_thread));
  }
  std::expected<void, std::string> start_core(const talvenor::shell::CoreConfig& c) override {
    return inner_->start_core(c);
  }
  void complete_authorization_code(std::string redirect) override {
    inner_->complete_authorization_code(std::move(redirect));
  }
  talvenor::shell::CommandHandler& commands() override { return inner_->commands(); }

 private:
  HeldCheckShell shell_;
  std::unique_ptr<CoreHooks> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  talvenor::program::ProgramSettings settings;
  if (const char* service = std::getenv("TALVENOR_TEST_SERVICE"))
    settings.default_service = service;
  if (const char* dns = std::getenv("TALVENOR_TEST_DNS")) {
    std::string_view text(dns);
    const auto colon = text.rfind(':');
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
    if (ec || colon == std::string_view::npos) return 2;
    settings.dns.servers = {{address, static_cast<unsigned short>(
                                          std::atoi(std::string(text.substr(colon + 1)).c_str()))}};
  }
  talvenor::shell::UpdaterConfig updater = talvenor::shell::built_in_updater_config();
  const char* origin = std::getenv("TALVENOR_TEST_UPDATE_ORIGIN");
  updater.origin = origin ? origin : "https://127.0.0.1:9";
  if (const char* key = std::getenv("TALVENOR_TEST_UPDATE_KEY")) updater.public_key = key;
  if (const char* largest = std::getenv("TALVENOR_TEST_UPDATE_LARGEST"))
    updater.largest_package = std::strtoull(largest, nullptr, 10);
  std::unique_ptr<talvenor::shell::CoreHooks> hooks =
      talvenor::program::make_program_core(std::move(settings));
  if (std::getenv("TALVENOR_TEST_HOLD_UPDATE_CHECK"))
    hooks = std::make_unique<HeldCheckHooks>(std::move(hooks));
  return talvenor::shell::run_app(start, argc, argv, std::move(hooks), std::move(updater));
}
