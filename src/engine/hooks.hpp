#pragma once
// What the runtime needs of the layers above it, declared here and implemented there: the account
// manager's hooks (events, notifications, session ends) and the account's token source.

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/output.hpp"
#include "state/core_error.hpp"

namespace talvenor::engine {

namespace asio = boost::asio;

struct SessionEndRequest {
  Uuid account_id;
  SessionEnd reason;
};
using HookMessage = std::variant<CoreEvent, MessageNotification, SessionEndRequest>;

// Synchronous and called on the runtime's strand; the runtime uses no result.
class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;
  virtual void handle(HookMessage message) = 0;
};

struct AccessToken {
  std::string text;
  common::Timestamp deadline;  // wall-clock
};

// The account's access tokens; serializes concurrent refreshes itself.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual asio::awaitable<state::Result<AccessToken>> token() = 0;
};

}  // namespace talvenor::engine
