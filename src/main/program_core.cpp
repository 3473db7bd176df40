#include "main/program_core.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/event_sink.hpp"
#include "common/log.hpp"
#include "features/calls/meeting_status.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/sync_task.hpp"
#include "manager/client_core.hpp"
#include "manager/runtime_hooks.hpp"
#include "manager/sign_in.hpp"
#include "net/service_url.hpp"
#include "shell/external_url.hpp"

namespace talvenor::program {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop";

class ProgramCore final : public shell::CoreHooks, public shell::CommandHandler {
 public:
  explicit ProgramCore(ProgramSettings settings)
      : settings_(std::move(settings)), bridge_{&slot_, nullptr, pool_.get_executor()} {}

  // The core may outlive these hooks: a task of its own can hold it and let it go last, on the
  // core's thread. Nothing it still says may reach the shell once the hooks are gone.
  ~ProgramCore() override {
    if (poster_) poster_->close();
  }

  void install_shell(bridge::ShellPort& shell,
                     std::shared_ptr<bridge::GatedPoster> main_thread) override {
    bridge_.shell = &shell;
    poster_ = std::move(main_thread);
  }

  std::expected<void, std::string> start_core(const shell::CoreConfig& shell_config) override {
    manager::CoreConfig config;
    config.data_dir = shell_config.data_dir;
    config.device_name = shell_config.device_name;
    config.client_version = shell_config.client_version;
    auto service =
        net::validate_service_url(settings_.default_service.value_or(shell_config.service));
    if (!service) return std::unexpected(net::fmt_account_error(service.error()));
    config.default_service = std::move(*service);
    config.reconnect_base = std::chrono::milliseconds(shell_config.reconnect_base_ms);
    config.make_hooks = &manager::make_runtime_hooks;
    config.background_tasks.push_back(&features::calls::start_meeting_status);
    config.background_tasks.push_back(
        static_cast<void (*)(const std::shared_ptr<manager::ClientCore>&)>(
            &features::guests::start_guest_sync_task));
    config.guest_hooks = std::make_shared<features::guests::CoreGuestHooks>();
    auto core =
        manager::start_core(std::move(config), bridge::make_event_sink(poster_, *bridge_.shell));
    if (!core) return std::unexpected(state::fmt_core_error(core.error()));
    auto sign_ins = std::make_shared<manager::SignIns>(
        *core,
        manager::sign_in_setup(
            *core, [this](std::string_view url) { return open_in_browser(url); }, settings_.dns));
    if (!slot_.set(bridge::adapt_client_core(std::move(*core), sign_ins)))
      return std::unexpected("the core was already started");
    sign_ins_ = std::move(sign_ins);
    return {};
  }

  // Runs on its own; the page learns the outcome from the sign-in events.
  void complete_authorization_code(std::string link) override {
    // The link carries the authorization code: it is never logged.
    common::log_event(common::LogLevel::Info, kLogTarget, "sign-in redirect received");
    if (!sign_ins_) {
      common::log_event(common::LogLevel::Info, kLogTarget, "no core to complete the sign-in");
      return;
    }
    boost::asio::co_spawn(
        pool_.get_executor(),
        [flows = sign_ins_, link = std::move(link)]() mutable -> boost::asio::awaitable<void> {
          (void)co_await flows->complete_authorization_code(std::move(link));
        },
        boost::asio::detached);
  }

  CommandHandler& commands() override { return *this; }

  bool handle(std::string_view cmd, std::string_view payload, bridge::Resolver& resolver) override {
    return bridge::dispatch(bridge_, cmd, payload, resolver);
  }

 private:
  // The outside URL policy for the addresses a sign-in hands to the browser: refused here, or
  // opened on the main thread (a failure to open is the shell's to log).
  state::Result<void> open_in_browser(std::string_view url) {
    if (!shell::external_url_allowed(url))
      return std::unexpected(state::CoreError::invalid(shell::kRefusedUrl));
    bridge::ShellPort* shell = bridge_.shell;
    (void)poster_->post([shell, text = std::string(url)] {
      if (auto r = shell->open_external(text); !r)
        common::log_event(common::LogLevel::Warn, kLogTarget, "the browser did not open",
                          {{"error", r.error().message}});
    });
    return {};
  }

  ProgramSettings settings_;
  bridge::CoreSlot slot_;
  // The shell's way to the main thread, installed with the shell.
  std::shared_ptr<bridge::GatedPoster> poster_;
  // Set once the core has started, on the main thread like every hook.
  std::shared_ptr<manager::SignIns> sign_ins_;
  // Before the bridge that takes its executor; its thread is joined before the core goes.
  boost::asio::thread_pool pool_{1};
  bridge::Bridge bridge_;
};

}  // namespace

std::unique_ptr<shell::CoreHooks> make_program_core(ProgramSettings settings) {
  return std::make_unique<ProgramCore>(std::move(settings));
}

}  // namespace talvenor::program
