#include "common/log.hpp"
#include "shell/detail/service_url.hpp"
#include "shell/hooks.hpp"

namespace talvenor::shell {
namespace {

class NoCommands : public CommandHandler {
 public:
  bool handle(std::string_view, const codec::JsonValue&, Reply&) override { return false; }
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
  NoCommands commands_;
};

}  // namespace

std::unique_ptr<CoreHooks> make_standalone_core() { return std::make_unique<StandaloneCore>(); }

}  // namespace talvenor::shell
