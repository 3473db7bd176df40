/*
 * Resolves a buffered value to an index into an enumeration's names, which the caller casts to its
 * enum. Text is looked up by name, while a single-entry map is checked for its size, then its key,
 * then its value.
 */
#include "model/enums.hpp"

#include "model/detail/buffered.hpp"

namespace talvenor::model::detail {

using codec::DecodedValue;
using Kind = DecodedValue::Kind;

codec::Status enum_from_decoded(const DecodedValue& v, const codec::EnumSpec& spec, bool empty_unit,
                                std::size_t& out) {
  auto by_text = [&](std::string_view text) -> codec::Status {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (text == spec.names[i]) {
        out = i;
        return {};
      }
    }
    // The text may come from a key of raw bytes, so ill-formed UTF-8 is replaced before it enters
    // the error.
    return std::unexpected(codec::unknown_variant(lossy_text(text), spec.names));
  };
  if (v.kind == Kind::Str) return by_text(v.bytes);
  if (v.kind != Kind::Map)
    return std::unexpected(codec::invalid_type(codec::describe(v), codec::kExpectStringOrMap));
  if (v.map_size() != 1)
    return std::unexpected(codec::invalid_value(codec::kFoundMap, codec::kExpectSingleKeyMap));
  const DecodedValue& key = v.key(0);
  if (is_text_or_bytes(key)) {
    TV_TRY(by_text(key.bytes));
  } else if (is_index(key)) {
    // Checked at full width before narrowing: with four names, keys 0 to 3 pass and 4 fails.
    if (key.u >= spec.names.size())
      return std::unexpected(codec::invalid_value(codec::describe_unsigned(key.u),
                                                  codec::variant_index_text(spec.names.size())));
    out = static_cast<std::size_t>(key.u);
  } else {
    return std::unexpected(
        codec::invalid_type(codec::describe(key), codec::kExpectVariantIdentifier));
  }
  const DecodedValue& unit = v.value(0);
  const bool empty_map = unit.kind == Kind::Map && unit.items.empty();
  // {"dm": nil} passes either way, {"dm": {}} only with empty_unit. `out` is already set here, so
  // use it only on success.
  if (!unit.is_nil() && !(empty_unit && empty_map))
    return std::unexpected(codec::invalid_type(codec::describe(unit), codec::kExpectUnit));
  return {};
}

}  // namespace talvenor::model::detail
