#include "common/log.hpp"
#include "shell/detail/service_url.hpp"
#include "shell/hooks.hpp"

namespace talvenor::shell {
namespace {

// With no account core linked, the program holds no accounts and the default preferences: the
// page can start and offer sign-in, which then fails with the shell's own "not found" answer.
class NoAccounts : public CommandHandler {
 public:
  bool handle(std::string_view cmd, const codec::JsonValue&, Reply& reply) override {
    if (cmd == "core_accounts") {
      reply.resolve("[]");
      return true;
    }
    if (cmd == "core_preferences") {
      reply.resolve(
          R"({"theme":"system","density":"comfortable","startAtLogin":false,)"
          R"("notifications":[],"server":[]})");
      return true;
    }
    return false;
  }
};

class StandaloneCore : public CoreHooks {
 public:
  bool valid_service_url(std::string_view url) override {
    return detail::is_valid_service_url(url);
  }
  std::expected<void, std::string> start_core(const CoreConfig&, ShellSurface&) override {
    return {};
  }
  void complete_authorization_code(std::string) override {
    common::log_event(common::LogLevel::Info, "morquel_talvenor_desktop",
                      "sign-in redirect received; this build has no account core");
  }
  CommandHandler& commands() override { return commands_; }

 private:
  NoAccounts commands_;
};

}  // namespace

std::unique_ptr<CoreHooks> make_standalone_core() { return std::make_unique<StandaloneCore>(); }

}  // namespace talvenor::shell
