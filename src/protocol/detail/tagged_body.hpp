#pragma once
// The {kind, data} bodies read from a buffered value: the map form with its two entries in
// either order, or the two-element array. Errors here are only ever dropped by the callers, which
// fall back to the unknown kind, so they carry no particular text.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "protocol/detail/stream_helpers.hpp"

namespace talvenor::protocol::detail {

// A kind identifier: a text, bytes holding it, or an index in the 8- or 64-bit encodings.
inline std::optional<std::size_t> kind_index(const codec::DecodedValue& v,
                                             std::span<const std::string_view> kinds) {
  if (is_text_or_bytes(v)) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i] == v.bytes) return i;
    return std::nullopt;
  }
  if (is_index(v) && v.u < kinds.size()) return static_cast<std::size_t>(v.u);
  return std::nullopt;
}

// The value of the map form's kind entry: a text, or a one-entry map from the identifier to nil.
inline std::optional<std::size_t> map_kind_index(const codec::DecodedValue& v,
                                                 std::span<const std::string_view> kinds) {
  using K = codec::DecodedValue::Kind;
  if (v.kind == K::Str) return kind_index(v, kinds);
  if (v.kind == K::Map && v.map_size() == 1 && v.value(0).is_nil())
    return kind_index(v.key(0), kinds);
  return std::nullopt;
}

// `payload(index, data, held)` reads the data of the kind with that index.
template <class Body, class Payload>
codec::Result<Body> read_tagged_body(const codec::DecodedValue& v,
                                     std::span<const std::string_view> kinds, Payload&& payload) {
  using K = codec::DecodedValue::Kind;
  const auto mismatch = [] { return std::unexpected(codec::custom_error("tagged body")); };
  if (v.kind == K::Array) {
    if (v.items.size() != 2) return mismatch();
    auto kind = kind_index(v.items[0], kinds);
    if (!kind) return mismatch();
    return payload(*kind, v.items[1], false);
  }
  if (v.kind != K::Map) return mismatch();
  std::optional<std::size_t> kind;
  const codec::DecodedValue* data = nullptr;
  bool data_first = false;
  for (std::size_t i = 0; i < v.map_size(); ++i) {
    const auto& key = v.key(i);
    if (names_key(key, "kind", 0)) {
      if (kind) return mismatch();
      kind = map_kind_index(v.value(i), kinds);
      if (!kind) return mismatch();
    } else if (names_key(key, "data", 1)) {
      if (data) return mismatch();
      data = &v.value(i);
      data_first = !kind;
    } else if (!is_text_or_bytes(key) && !is_index(key)) {
      return mismatch();
    }
  }
  if (!kind || !data) return mismatch();
  return payload(*kind, *data, data_first);
}

}  // namespace talvenor::protocol::detail
