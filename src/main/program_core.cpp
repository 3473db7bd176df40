#include "main/program_core.hpp"

#include <functional>

#include <glib.h>
#include <boost/asio/thread_pool.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/event_sink.hpp"
#include "common/log.hpp"
#include "manager/client_core.hpp"
#include "net/service_url.hpp"

namespace talvenor::program {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop";

// Each task becomes an idle source of the main loop; equal priorities run in posting order.
class GlibPoster final : public bridge::MainThreadPoster {
 public:
  bool post(std::function<void()> task) override {
    auto* p = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
};

class ProgramCore final : public shell::CoreHooks, public shell::CommandHandler {
 public:
  explicit ProgramCore(ProgramSettings settings)
      : settings_(std::move(settings)), bridge_{&slot_, nullptr, pool_.get_executor()} {}

  void install_shell(bridge::ShellPort& shell) override { bridge_.shell = &shell; }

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
    auto core =
        manager::start_core(std::move(config), bridge::make_event_sink(poster_, *bridge_.shell));
    if (!core) return std::unexpected(state::fmt_core_error(core.error()));
    if (!slot_.set(bridge::adapt_client_core(std::move(*core))))
      return std::unexpected("the core was already started");
    return {};
  }

  void complete_authorization_code(std::string) override {
    common::log_event(common::LogLevel::Info, kLogTarget,
                      "sign-in redirect received; browser sign-in is not available yet");
  }

  CommandHandler& commands() override { return *this; }

  bool handle(std::string_view cmd, std::string_view payload, bridge::Resolver& resolver) override {
    return bridge::dispatch(bridge_, cmd, payload, resolver);
  }

 private:
  ProgramSettings settings_;
  bridge::CoreSlot slot_;
  GlibPoster poster_;
  // Before the bridge that takes its executor; its thread is joined before the core goes.
  boost::asio::thread_pool pool_{1};
  bridge::Bridge bridge_;
};

}  // namespace

std::unique_ptr<shell::CoreHooks> make_program_core(ProgramSettings settings) {
  return std::make_unique<ProgramCore>(std::move(settings));
}

}  // namespace talvenor::program
