#include "state/account_state.hpp"

namespace talvenor::state {

const char* connection_state_text(ConnectionState s) {
  // The names are literals, so each view ends in a NUL.
  return codec::EnumTraits<ConnectionState>::names[static_cast<std::size_t>(s)].data();
}

AccountState clone_account_state(const SharedAccountState& state) {
  std::shared_lock lock(state.lock);
  return state.value;
}

}  // namespace talvenor::state
