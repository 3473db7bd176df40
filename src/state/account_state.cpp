#include "state/account_state.hpp"

namespace talvenor::state {

const char* connection_state_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::Idle:
      return "idle";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Syncing:
      return "syncing";
    case ConnectionState::Online:
      return "online";
    case ConnectionState::Offline:
      return "offline";
    case ConnectionState::SignInRequired:
      return "signInRequired";
    case ConnectionState::UpdateRequired:
      return "updateRequired";
  }
  return "idle";
}

AccountState clone_account_state(const SharedAccountState& state) {
  std::shared_lock lock(state.lock);
  return state.value;
}

}  // namespace talvenor::state
