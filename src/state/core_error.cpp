/*
 * Turns failures into text and into the error object sent over IPC. A store failure enters through
 * core_error_of with its text bare. fmt_core_error adds the single prefix, and to_ipc_error takes
 * that result as the message beside a code chosen from the kind. ipc_error_to_json serializes the
 * object last.
 */
#include "state/core_error.hpp"
#include "state/store_error.hpp"

#include <fmt/format.h>
#include <boost/describe/enum_to_string.hpp>

namespace talvenor::state {

std::string_view error_code_name(protocol::ErrorCode code) {
  return boost::describe::enum_to_string(code, "Unknown");
}

CoreError core_error_of(const store::StoreError& error) {
  // Every store kind other than Protocol becomes Store.
  return error.kind == store::StoreError::Kind::Protocol ? CoreError::protocol(error.text)
                                                         : CoreError::store(error.text);
}

std::string fmt_core_error(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind) {
    case K::Store:
      return fmt::format("store: {}", e.text);
    case K::Network:
      return fmt::format("network: {}", e.text);
    case K::Protocol:
      return fmt::format("protocol: {}", e.text);
    case K::Server:
      return fmt::format("server: {}: {}", error_code_name(e.code), e.text);
    case K::Invalid:
      return fmt::format("invalid: {}", e.text);
    case K::UnknownAccount:
      return "unknown account";
    case K::SignInRequired:
      return "sign in required";
    case K::Account:
      // An Account error whose optional was not filled gives an empty text instead of
      // dereferencing nothing.
      return e.account ? net::fmt_account_error(*e.account) : std::string();
    case K::RuntimeStopped:
      return "account runtime stopped";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

IpcError to_ipc_error(const CoreError& e) {
  using K = CoreError::Kind;
  IpcError out;
  out.message = fmt_core_error(e);
  switch (e.kind) {
    case K::Invalid:
      out.code = "VALIDATION_ERROR";
      break;
    case K::UnknownAccount:
      out.code = "NOT_FOUND";
      break;
    case K::SignInRequired:
      out.code = "SESSION_EXPIRED";
      break;
    case K::Network:
      out.code = "UPSTREAM_UNAVAILABLE";
      break;
    case K::Server:
      // Only Server takes its code from the error itself and passes a reason on; for the other
      // kinds reason stays empty.
      out.code = protocol::error_code_text(e.code);
      out.reason = e.reason;
      break;
    // These four share one code, so the receiver can tell them apart only by the message.
    case K::Store:
    case K::Protocol:
    case K::Account:
    case K::RuntimeStopped:
      out.code = "INTERNAL";
      break;
  }
  return out;
}

std::string ipc_error_to_json(const IpcError& e) {
  std::string out;
  codec::write_json_record(e, out);
  return out;
}

}  // namespace talvenor::state
