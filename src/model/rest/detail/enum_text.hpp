#pragma once
// A closed enumeration's value from its wire text, with the reader's unknown-variant error.

#include <span>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/error.hpp"

namespace talvenor::model::rest::detail {

template <class E>
codec::Result<E> enum_from_str(std::string_view name) {
  const auto& names = codec::EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::unexpected(
      codec::unknown_variant(name, std::span<const std::string_view>(names.data(), names.size())));
}

template <class E>
std::string_view enum_text(E value) {
  return codec::EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// Request bodies are small: start with room for 128 bytes.
template <class T>
std::string encode_body(const T& body) {
  std::string out;
  out.reserve(128);
  codec::write_json_record(body, out);
  return out;
}

}  // namespace talvenor::model::rest::detail
