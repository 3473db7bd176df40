#pragma once
// The core's error, in the least form the runtime needs until the full one lands.

#include <cstdint>
#include <expected>
#include <string>

#include "net/account_error.hpp"

namespace talvenor::state {

struct CoreError {
  enum class Kind : std::uint8_t {
    Store,
    Network,
    Protocol,
    Server,
    Invalid,
    UnknownAccount,
    SignInRequired,
    Account,
    RuntimeStopped,
  };
  Kind kind = Kind::Invalid;
  std::string text;
  net::AccountError account;  // Account only
  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

inline CoreError runtime_stopped() { return {CoreError::Kind::RuntimeStopped, {}, {}}; }

// "store: …", "network: …", "protocol: …", "invalid: …", "account runtime stopped", …
std::string fmt_core_error(const CoreError& e);

}  // namespace talvenor::state
