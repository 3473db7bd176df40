#pragma once
// The failures of the websocket transport, with their display texts. They map one for one onto
// the core error's Network, Protocol and Invalid variants, whose texts they already carry.

#include <string>
#include <string_view>

#include "state/core_error.hpp"

namespace talvenor::engine {

struct TransportError {
  enum class Kind { Network, Protocol, Invalid };
  Kind kind = Kind::Network;
  std::string message;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

inline TransportError network_error(std::string message) {
  return {TransportError::Kind::Network, std::move(message)};
}
inline TransportError protocol_error(std::string message) {
  return {TransportError::Kind::Protocol, std::move(message)};
}

// The core error of the same kind and text, as logs and the user interface show failures.
inline state::CoreError to_core_error(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::Protocol:
      return state::CoreError::protocol(error.message);
    case TransportError::Kind::Invalid:
      return state::CoreError::invalid(error.message);
    case TransportError::Kind::Network:
      break;
  }
  return state::CoreError::network(error.message);
}

// "network: …", "protocol: …" or "invalid: …": the core error's display text.
inline std::string fmt_transport_error(const TransportError& error) {
  return state::fmt_core_error(to_core_error(error));
}

}  // namespace talvenor::engine
