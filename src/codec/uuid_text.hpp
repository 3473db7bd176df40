#pragma once
// UUID readers shared by every form, with the error text "UUID parsing failed: {}".

#include <string_view>

#include "codec/detail/fast.hpp"
#include "codec/error.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec {

// One of the four standard text forms (32 hex digits, hyphenated, braced, "urn:uuid:").
Result<common::Uuid> parse_uuid_text(std::string_view text);
// The hyphenated form alone, the one every writer produces, inline and a word at a time: false for
// any other text, which parse_uuid_text then reads or refuses. Readers try it first.
inline bool parse_hyphenated_uuid(std::string_view text, common::Uuid& out) {
  return detail::fast_uuid(text, out);
}

namespace detail {
inline Result<common::Uuid> uuid_from_text(std::string_view text) { return parse_uuid_text(text); }
// Exactly 16 bytes.
Result<common::Uuid> uuid_from_byte_view(std::string_view bytes);
}  // namespace detail

}  // namespace talvenor::codec
