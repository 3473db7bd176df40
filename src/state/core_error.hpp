#pragma once
// The error value of the client core. At the IPC boundary it becomes the error object
// {code, message, reason} the user interface receives; its text is that object's message.
// Errors of the account component travel unchanged inside the Account variant.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "net/account_error.hpp"
#include "protocol/error_body.hpp"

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
  std::string text;  // Store, Network, Protocol, Invalid: the payload; Server: the message
  std::optional<std::string> reason;                        // Server only
  protocol::ErrorCode code = protocol::ErrorCode::Unknown;  // Server only
  std::optional<net::AccountError> account;                 // Account only

  static CoreError store(std::string_view text) { return {Kind::Store, std::string(text)}; }
  static CoreError network(std::string_view text) { return {Kind::Network, std::string(text)}; }
  static CoreError protocol(std::string_view text) { return {Kind::Protocol, std::string(text)}; }
  static CoreError invalid(std::string_view text) { return {Kind::Invalid, std::string(text)}; }
  static CoreError server(std::string message, std::optional<std::string> reason,
                          protocol::ErrorCode code) {
    return {Kind::Server, std::move(message), std::move(reason), code};
  }
  static CoreError unknown_account() { return {Kind::UnknownAccount}; }
  static CoreError sign_in_required() { return {Kind::SignInRequired}; }
  static CoreError runtime_stopped() { return {Kind::RuntimeStopped}; }
  static CoreError from_account(net::AccountError e) {
    CoreError out{Kind::Account};
    out.account = std::move(e);
    return out;
  }

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <class T>
using Result = std::expected<T, CoreError>;

// The code's name as the texts show it ("NotAMember").
std::string_view error_code_name(protocol::ErrorCode code);
// "store: …", "server: NotFound: …", the account error's own text, "unknown account", …
std::string fmt_core_error(const CoreError& e);

struct IpcError {
  std::string code;
  std::string message;
  std::optional<std::string> reason;
  friend bool operator==(const IpcError&, const IpcError&) = default;
};
BOOST_DESCRIBE_STRUCT(IpcError, (), (code, message, reason))

IpcError to_ipc_error(const CoreError& e);
// The compact JSON of the error object.
std::string ipc_error_to_json(const IpcError& e);

}  // namespace talvenor::state

template <>
struct talvenor::codec::RecordTraits<talvenor::state::IpcError> {
  static constexpr auto spec = record_spec("IpcError");
};
