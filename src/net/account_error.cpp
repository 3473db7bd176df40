/*
 * Makes AccountError values and turns them into text for logs and messages. The factories flatten
 * a cause to a string at once, and fmt_account_error adds the prefix of the kind only when the
 * text is asked for, so stored text should not carry that prefix itself.
 */
#include "net/account_error.hpp"

#include <fmt/format.h>

namespace talvenor::net {

std::string fmt_account_error(const AccountError& e) {
  using K = AccountError::Kind;
  // No default case, so a compiler can warn when a new Kind lacks its text here.
  switch (e.kind) {
    case K::Invalid:
      return fmt::format("invalid: {}", e.text);
    case K::Network:
      return fmt::format("network: {}", e.text);
    case K::Protocol:
      return fmt::format("protocol: {}", e.text);
    case K::NoEnvironment:
      return "no morquel environment found";
    case K::DnsRecordMissing:
      return "talvenor DNS record missing";
    case K::OAuth:
      return fmt::format("oauth: {}", e.text);
    case K::TokenRejected:
      return "token rejected";
    case K::AccountNotActive:
      return "account not active";
    case K::LoginStateMismatch:
      return "login state mismatch";
    case K::DeviceCodeExpired:
      return "device code expired";
    case K::SecretStore:
      return fmt::format("secret store: {}", e.text);
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

static AccountError with_text(AccountError::Kind kind, std::string_view text) {
  return AccountError{kind, std::string(text), std::nullopt};
}

AccountError invalid_error(std::string_view text) {
  return with_text(AccountError::Kind::Invalid, text);
}
AccountError protocol_error(std::string_view text) {
  return with_text(AccountError::Kind::Protocol, text);
}
AccountError network_text_error(std::string_view text) {
  return with_text(AccountError::Kind::Network, text);
}
AccountError network_error(HttpError e) {
  return AccountError{AccountError::Kind::Network, std::move(e.message), std::nullopt};
}
// A refused connection is stored as "dns: Connection refused" and printed as "network: dns:
// Connection refused".
AccountError dns_io_error(const std::error_code& ec) {
  return with_text(AccountError::Kind::Network, fmt::format("dns: {}", ec.message()));
}
AccountError secret_store_error(const std::error_code& ec) {
  return with_text(AccountError::Kind::SecretStore, ec.message());
}
AccountError secret_store_text_error(std::string_view text) {
  return with_text(AccountError::Kind::SecretStore, text);
}
AccountError oauth_error(std::string error, std::optional<std::string> description) {
  return AccountError{AccountError::Kind::OAuth, std::move(error), std::move(description)};
}
// Meant for the kinds with a fixed text; OAuth made this way would print "oauth: " with nothing
// after it.
AccountError account_error(AccountError::Kind kind) { return AccountError{kind, {}, std::nullopt}; }

}  // namespace talvenor::net
