#pragma once
// The account runtime asks for a token before each "auth.refresh"; this hands it one fresh from a
// grant of the account's TokenState, never a cached one, so the service always gets a token with
// its full lifetime ahead.
//
//   auto source = std::make_shared<account::RuntimeTokenSource>(token_state);
//   // ... given to the runtime as its engine::TokenSource
//
// Thread rules: those of TokenState (it serializes concurrent grants itself).

#include <memory>

#include "account/token_state.hpp"
#include "engine/hooks.hpp"

namespace talvenor::account {

// The runtime's deadline: the token's expiry as wall-clock microseconds.
common::Timestamp deadline_of(const WallTime& expires_at);

class RuntimeTokenSource final : public engine::TokenSource {
 public:
  explicit RuntimeTokenSource(std::shared_ptr<TokenState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<state::Result<engine::AccessToken>> token() override;

 private:
  std::shared_ptr<TokenState> state_;
};

}  // namespace talvenor::account
