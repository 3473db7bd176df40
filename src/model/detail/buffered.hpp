#pragma once
// Reading a record out of a buffered value, and the small predicates the tagged readers share.
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "common/unicode.hpp"

namespace talvenor::model::detail {

// A record read from a buffered value by the buffered-value rules of the codec.
template <class T>
codec::Result<T> read_buffered(const codec::DecodedValue& v,
                               const codec::FormRules& rules = codec::kBufferedValue) {
  return codec::from_decoded<T>(v, rules);
}

// An unsigned integer that may name a field or a variant: only the 8- and 64-bit encodings (and
// every non-negative JSON integer) count.
inline bool is_index(const codec::DecodedValue& v) {
  return v.kind == codec::DecodedValue::Kind::UInt && (v.width == 8 || v.width == 64);
}

inline bool is_text_or_bytes(const codec::DecodedValue& v) {
  return v.kind == codec::DecodedValue::Kind::Str || v.kind == codec::DecodedValue::Kind::Bin;
}

// The value as text: a string, or bytes holding valid UTF-8.
inline std::optional<std::string_view> as_text(const codec::DecodedValue& v) {
  if (!is_text_or_bytes(v) || !common::is_valid_utf8(v.bytes)) return std::nullopt;
  return std::string_view(v.bytes);
}

inline bool names_key(const codec::DecodedValue& k, std::string_view name, std::uint64_t index) {
  if (is_text_or_bytes(k)) return k.bytes == name;
  return is_index(k) && k.u == index;
}

// Bytes shown as text, each ill-formed sequence as U+FFFD.
inline std::string lossy_text(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) common::append_utf8(out, common::utf8_decode(bytes, pos).cp);
  return out;
}

}  // namespace talvenor::model::detail
