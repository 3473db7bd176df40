#include "state/core_error.hpp"

namespace talvenor::state {

std::string fmt_core_error(const CoreError& e) {
  switch (e.kind) {
    case CoreError::Kind::Store:
      return "store: " + e.text;
    case CoreError::Kind::Network:
      return "network: " + e.text;
    case CoreError::Kind::Protocol:
      return "protocol: " + e.text;
    case CoreError::Kind::Server:
      return "server: " + e.text;
    case CoreError::Kind::Invalid:
      return "invalid: " + e.text;
    case CoreError::Kind::UnknownAccount:
      return "unknown account";
    case CoreError::Kind::SignInRequired:
      return "sign in required";
    case CoreError::Kind::Account:
      return e.account.text;
    case CoreError::Kind::RuntimeStopped:
      return "account runtime stopped";
  }
  return e.text;
}

}  // namespace talvenor::state
