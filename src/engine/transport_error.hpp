#pragma once
// The failures of the websocket transport, with their display texts. They map one for one onto
// the core error's Network, Protocol and Invalid variants, whose texts they already carry.

#include <string>
#include <string_view>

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

// "network: …", "protocol: …" or "invalid: …".
std::string fmt_transport_error(const TransportError& error);

}  // namespace talvenor::engine
