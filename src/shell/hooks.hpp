#pragma once
// What the shell asks of the layers below it. The program joins them: the IPC dispatcher answers
// every invoke (the shell's own commands through the shell's `bridge::ShellPort`), and the core
// start hands the core's events to that same port.
//
//   class ProgramCore : public shell::CoreHooks, public shell::CommandHandler { ... };
//
// Thread rules: every hook is called on the main thread; a `bridge::Resolver` may be answered
// from any thread and the shell gives its answer on the main thread.

#include <expected>
#include <string>
#include <string_view>

#include <memory>

#include "bridge/event_sink.hpp"
#include "bridge/ports.hpp"

namespace talvenor::shell {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // payload is the JSON text of the invoke's named arguments, exactly as the page sent them (a
  // value tree would lose duplicate keys). False when cmd is not a command; the resolver is then
  // left unanswered.
  virtual bool handle(std::string_view cmd, std::string_view payload,
                      bridge::Resolver& resolver) = 0;
};

struct CoreConfig {
  std::string data_dir;
  std::string secrets_dir;
  std::string device_name;
  std::string client_version;
  std::string service;
  unsigned reconnect_base_ms = 500;
};

class CoreHooks {
 public:
  virtual ~CoreHooks() = default;
  // Called once, before any invoke or start_core; shell outlives the hooks' use of it. Everything
  // the hooks send to the main thread goes through main_thread, the shell's own way there; the
  // hooks close it before they go (the shell closes it too, before it goes).
  virtual void install_shell(bridge::ShellPort& shell,
                             std::shared_ptr<bridge::GatedPoster> main_thread) = 0;
  // Starts the core, its events going to the installed shell; the error text is logged.
  virtual std::expected<void, std::string> start_core(const CoreConfig& config) = 0;
  // Runs in the background; its outcome reaches the page through the core's sign-in events.
  virtual void complete_authorization_code(std::string redirect) = 0;
  virtual CommandHandler& commands() = 0;
};

}  // namespace talvenor::shell
