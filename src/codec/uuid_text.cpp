#include "codec/uuid_text.hpp"

#include "codec/detail/fast.hpp"

namespace talvenor::codec {

Result<common::Uuid> parse_uuid_text(std::string_view text) {
  common::Uuid fast;
  if (detail::fast_uuid(text, fast)) return fast;
  auto u = common::parse_uuid(text);
  if (!u) return std::unexpected(custom_error("UUID parsing failed: " + common::fmt_uuid_parse_error(u.error())));
  return *u;
}

namespace detail {
Result<common::Uuid> uuid_from_byte_view(std::string_view bytes) {
  auto u = common::uuid_from_bytes(bytes);
  if (!u) return std::unexpected(custom_error("UUID parsing failed: " + common::fmt_uuid_parse_error(u.error())));
  return *u;
}
}  // namespace detail

}  // namespace talvenor::codec
