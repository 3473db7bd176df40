#include "main/program_core.hpp"

#include <algorithm>
#include <functional>

#include <glib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/event_sink.hpp"
#include "codec/json_value.hpp"
#include "common/log.hpp"
#include "manager/client_core.hpp"
#include "manager/sign_in.hpp"
#include "net/service_url.hpp"
#include "shell/external_url.hpp"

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

// The bridge's view of the shell's surfaces.
class Surface final : public bridge::EventSurface {
 public:
  void attach(shell::ShellSurface& shell) { shell_ = &shell; }
  void set_unread_badge(std::uint32_t count) override { shell_->set_unread_badge(count); }
  void show_message_notification(const bridge::Note& n) override {
    shell_->show_message_notification(shell::Note{n.account_id, n.channel_id, n.seq,
                                                  n.thread_root_seq, n.company, n.channel, n.author,
                                                  n.body, n.sound, n.reminder});
  }
  void emit_to_all(std::string_view event, std::string payload_json) override {
    shell_->emit_to_all(event, std::move(payload_json));
  }

 private:
  shell::ShellSurface* shell_ = nullptr;
};

// The shell's policy for the addresses the sign-in hands to the browser.
state::Result<void> check_external_url(std::string_view url) {
  if (shell::external_url_allowed(url)) return {};
  return std::unexpected(state::CoreError::invalid(shell::kRefusedUrl));
}

class ProgramCore final : public shell::CoreHooks, public shell::CommandHandler {
 public:
  ProgramCore() : bridge_{&slot_, nullptr, pool_.get_executor()} {}

  bool valid_service_url(std::string_view url) override {
    return net::validate_service_url(url).has_value();
  }

  std::expected<void, std::string> start_core(const shell::CoreConfig& shell_config,
                                              shell::ShellSurface& surface) override {
    surface_.attach(surface);
    manager::CoreConfig config;
    config.data_dir = shell_config.data_dir;
    config.device_name = shell_config.device_name;
    config.client_version = shell_config.client_version;
    auto service = net::validate_service_url(shell_config.service);
    if (!service) return std::unexpected(net::fmt_account_error(service.error()));
    config.default_service = std::move(*service);
    config.reconnect_base = std::chrono::milliseconds(shell_config.reconnect_base_ms);
    auto core = manager::start_core(std::move(config), bridge::make_event_sink(poster_, surface_));
    if (!core) return std::unexpected(state::fmt_core_error(core.error()));
    auto sign_ins = std::make_shared<manager::SignIns>(
        *core, manager::sign_in_setup(*core, &check_external_url));
    if (!slot_.set(bridge::adapt_client_core(std::move(*core), sign_ins)))
      return std::unexpected("the core was already started");
    sign_ins_ = std::move(sign_ins);
    return {};
  }

  // Runs on its own; the page learns the outcome from the sign-in events.
  void complete_authorization_code(std::string link) override {
    if (!sign_ins_) {
      common::log_event(common::LogLevel::Info, kLogTarget,
                        "sign-in redirect received before the core started");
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

  bool handle(std::string_view cmd, const codec::JsonValue& payload, shell::Reply& reply) override {
    // Names that are not the bridge's stay with the shell, their reply untouched.
    const auto table = bridge::command_table();
    if (std::none_of(table.begin(), table.end(),
                     [&](const bridge::CommandInfo& c) { return c.name == cmd; }))
      return false;
    std::string text;
    codec::write_json_value_tree(payload, text);
    auto shared = std::make_shared<shell::Reply>(std::move(reply));
    bridge::Resolver resolver([shared](bool ok, std::string json) {
      if (ok) {
        shared->resolve(std::move(json));
      } else {
        shared->reject(std::move(json));
      }
    });
    return bridge::dispatch(bridge_, cmd, text, resolver);
  }

 private:
  bridge::CoreSlot slot_;
  GlibPoster poster_;
  Surface surface_;
  // Set once the core has started, on the main thread like every hook.
  std::shared_ptr<manager::SignIns> sign_ins_;
  // Before the bridge that takes its executor; its thread is joined before the core goes.
  boost::asio::thread_pool pool_{1};
  bridge::Bridge bridge_;
};

}  // namespace

std::unique_ptr<shell::CoreHooks> make_program_core() { return std::make_unique<ProgramCore>(); }

}  // namespace talvenor::program
