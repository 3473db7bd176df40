/*
 * Turns a failed answer into a CoreError: a body that parses as an envelope supplies the message,
 * reason and code, and otherwise the status alone decides.
 */
#include "engine/rest_error.hpp"

#include <fmt/format.h>

namespace talvenor::engine {

codec::Result<ErrorEnvelope> parse_error_envelope(std::string_view body) {
  return codec::parse_json_record<ErrorEnvelope>(body);
}

state::CoreError error_from_response(std::uint16_t status, std::string_view body) {
  if (auto env = parse_error_envelope(body)) {
    protocol::ErrorBody& e = env->error;
    std::optional<std::string> reason;
    if (e.details && e.details->reason) reason = std::move(*e.details->reason);
    return state::CoreError::server(std::move(e.message), std::move(reason), e.code);
  }
  std::string text = fmt::format("HTTP {}", status);
  // A parsed envelope has returned already, so even a 503 that carries one stays a server error.
  if (status >= 500) return state::CoreError::network(text);
  return state::CoreError::server(std::move(text), std::nullopt, protocol::ErrorCode::Unknown);
}

}  // namespace talvenor::engine
