#pragma once
// What the shell asks of the layers below it, and what it offers them. The IPC dispatcher, the
// core's event sink and the core start implement or call these; the program links them.
//
//   class Bridge : public shell::CommandHandler { bool handle(...) override; };
//
// Thread rules: `handle` is called on the main thread; a `Reply` may be answered from any thread
// and hands its answer to the main thread itself. `ShellSurface` may be called from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "codec/json_value.hpp"
#include "shell/notes.hpp"

namespace talvenor::shell {

// The answer to one invoke, given once. JSON texts: the value, or the rejected value (an IPC
// error object, or an argument error as a JSON string).
class Reply {
 public:
  using Answer = std::function<void(bool ok, std::string json)>;
  explicit Reply(Answer answer) : answer_(std::move(answer)) {}
  Reply(Reply&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  // A reply dropped unanswered still settles the page's promise.
  ~Reply() { finish(false, "\"the command ended without an answer\""); }
  void resolve(std::string json) { finish(true, std::move(json)); }
  void reject(std::string json) { finish(false, std::move(json)); }
  bool answered() const { return !answer_; }

 private:
  void finish(bool ok, std::string json) {
    if (auto a = std::exchange(answer_, nullptr)) a(ok, std::move(json));
  }
  Answer answer_;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // False when cmd is not one of its commands; the reply is then left unanswered.
  virtual bool handle(std::string_view cmd, const codec::JsonValue& payload, Reply& reply) = 0;
};

// The shell's surfaces that core events reach (the sink forwards each event to them).
class ShellSurface {
 public:
  virtual ~ShellSurface() = default;
  virtual void emit_to_all(std::string_view event, std::string payload_json) = 0;
  virtual void set_unread_badge(std::uint32_t count) = 0;
  virtual void show_message_notification(const Note& note) = 0;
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
  virtual bool valid_service_url(std::string_view url) = 0;
  // Starts the core; the error text is logged. surface outlives the core.
  virtual std::expected<void, std::string> start_core(const CoreConfig& config,
                                                      ShellSurface& surface) = 0;
  // Runs in the background; its outcome reaches the page through the core's sign-in events.
  virtual void complete_authorization_code(std::string redirect) = 0;
  virtual CommandHandler& commands() = 0;
};

}  // namespace talvenor::shell
