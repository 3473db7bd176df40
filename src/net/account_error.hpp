#pragma once
// The one error value of the account component: service URLs, the HTTP client, DNS, the secret
// store, service location and the OpenID client all fail with it. A cause (an HTTP client error,
// an operating-system error) becomes text when the value is made; nothing else is kept, so the
// value is plain data that moves between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
  // Invalid, Network, Protocol, SecretStore: the payload; OAuth: the error code.
  std::string text;
  // OAuth only: travels with the value, never part of its text.
  std::optional<std::string> description;

  friend bool operator==(const AccountError&, const AccountError&) = default;
};

template <class T>
using Result = std::expected<T, AccountError>;

// A failure of the HTTP client, as its own description ("connect: Connection refused").
struct HttpError {
  std::string message;
};

// "invalid: …", "network: …", "protocol: …", "oauth: <code>", "secret store: …" and the fixed
// texts.
std::string fmt_account_error(const AccountError& e);

AccountError invalid_error(std::string_view text);
AccountError protocol_error(std::string_view text);
AccountError network_text_error(std::string_view text);
AccountError network_error(HttpError e);
AccountError dns_io_error(const std::error_code& ec);
AccountError secret_store_error(const std::error_code& ec);
AccountError secret_store_text_error(std::string_view text);
AccountError oauth_error(std::string error, std::optional<std::string> description);
AccountError account_error(AccountError::Kind kind);

}  // namespace talvenor::net
