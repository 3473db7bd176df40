#pragma once
// The account component's error, in the least form the TLS set-up and the runtime need.

#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::net {

struct AccountError {
  enum class Kind : std::uint8_t {
    Invalid,
    Network,
    Protocol,
    NoEnvironment,
    DnsRecordMissing,
    OAuth,
    TokenRejected,
    AccountNotActive,
    LoginStateMismatch,
    DeviceCodeExpired,
    SecretStore,
  };
  Kind kind = Kind::Invalid;
  std::string text;
  std::optional<std::string> description;
};

}  // namespace talvenor::net
