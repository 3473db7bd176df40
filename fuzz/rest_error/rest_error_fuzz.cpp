// A failed REST answer's body on arbitrary bytes: the mapping never fails, an envelope decides by
// itself whatever the status, and without one the status alone decides.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/rest_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  using Kind = state::CoreError::Kind;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto low = engine::error_from_response(404, body);
  const auto high = engine::error_from_response(503, body);
  const bool envelope = engine::parse_error_envelope(body).has_value();
  if (envelope) {
    if (low.kind != Kind::Server || !(low == high)) std::abort();
  } else {
    if (low.kind != Kind::Server || low.code != protocol::ErrorCode::Unknown ||
        low.text != "HTTP 404" || low.reason) {
      std::abort();
    }
    if (high.kind != Kind::Network || high.text != "HTTP 503") std::abort();
  }
  (void)state::fmt_core_error(low);
  (void)state::to_ipc_error(high);
  return 0;
}
