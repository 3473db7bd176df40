#pragma once
// A closed enumeration's value from its wire text, with the reader's unknown-variant error.

#include <span>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/enum_pick.hpp"
#include "codec/error.hpp"

namespace talvenor::model::rest::detail {

template <class E>
codec::Result<E> enum_from_str(std::string_view name) {
  static constexpr codec::EnumSpec spec = codec::enum_spec_of<E>();
  static_assert(!spec.catch_all, "a closed enumeration");
  codec::EnumPick pick;
  TV_TRY(codec::pick_enum_text(spec, name, pick));
  return static_cast<E>(pick.index);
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
