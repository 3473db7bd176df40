/*
 * Decodes the greeting and its limits, and builds the error for a retention period outside the
 * permitted set.
 */
#include "protocol/welcome.hpp"

#include <fmt/format.h>

namespace talvenor::protocol {

// Takes the number before it is narrowed, so the message shows the value as read: 18 gives "not
// 18".
codec::DecodeError retention_months_error(std::uint64_t months) {
  return codec::custom_error(
      fmt::format("retention_months must be 6, 12, 24 or 36, not {}", months));
}

codec::Result<std::unique_ptr<Welcome>> deserialize_welcome_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<Welcome>>(r);
}

codec::Result<Limits> deserialize_limits_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Limits>(r);
}

}  // namespace talvenor::protocol
