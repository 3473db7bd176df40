#include <array>

#include "model/card.hpp"
#include "model/detail/buffered.hpp"
#include "model/message.hpp"

namespace talvenor::model {

namespace {

using codec::DecodedValue;
using Kind = DecodedValue::Kind;

// An enumeration in a buffered value: its text, or a map of one entry whose key names the value
// (text, bytes or index) and whose value is nil, or {} where `empty_unit` allows it.
template <class E>
codec::Result<E> enum_from_decoded(const DecodedValue& v, bool empty_unit) {
  constexpr auto& names = codec::EnumTraits<E>::names;
  auto by_text = [&](std::string_view text) -> codec::Result<E> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (text == names[i]) return static_cast<E>(i);
    return std::unexpected(codec::unknown_variant(detail::lossy_text(text), names));
  };
  if (v.kind == Kind::Str) return by_text(v.bytes);
  if (v.kind != Kind::Map)
    return std::unexpected(codec::invalid_type(codec::describe(v), codec::kExpectStringOrMap));
  if (v.map_size() != 1)
    return std::unexpected(codec::invalid_value(codec::kFoundMap, codec::kExpectSingleKeyMap));
  const DecodedValue& key = v.key(0);
  E out{};
  if (detail::is_text_or_bytes(key)) {
    out = TV_TRY(by_text(key.bytes));
  } else if (detail::is_index(key)) {
    if (key.u >= names.size())
      return std::unexpected(codec::invalid_value(codec::describe_unsigned(key.u),
                                                  codec::variant_index_text(names.size())));
    out = static_cast<E>(key.u);
  } else {
    return std::unexpected(
        codec::invalid_type(codec::describe(key), codec::kExpectVariantIdentifier));
  }
  const DecodedValue& unit = v.value(0);
  const bool empty_map = unit.kind == Kind::Map && unit.items.empty();
  if (!unit.is_nil() && !(empty_unit && empty_map))
    return std::unexpected(codec::invalid_type(codec::describe(unit), codec::kExpectUnit));
  return out;
}

}  // namespace

codec::Result<CardButtonStyle> card_button_style_from_decoded(const DecodedValue& v) {
  return enum_from_decoded<CardButtonStyle>(v, true);
}

codec::Result<AuthorKind> author_kind_from_decoded(const DecodedValue& v, bool held) {
  return enum_from_decoded<AuthorKind>(v, held);
}

}  // namespace talvenor::model
