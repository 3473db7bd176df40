/*
 * Splits an adjacently tagged enum, held as a two-element array or as a map with "kind" and "data"
 * fields, into the index of its kind and a pointer to its payload. One matcher resolves the kind
 * for both layouts, with flags for the forms each accepts. Two further paths pick out a kind text
 * that is not in the given list: one inspects a decoded value, the other reads straight from the
 * reader and rewinds if the shape does not fit.
 */
#include "codec/tagged.hpp"

#include "codec/codec.hpp"
#include "codec/detail/fast.hpp"
#include "codec/enum_pick.hpp"
#include "common/unicode.hpp"

namespace talvenor::codec {

namespace {

using DK = DecodedValue::Kind;

// Width counts as well as value: a 0 held with width 16 is not an index and ends in a type error.
bool is_index(const DecodedValue& v) {
  return v.kind == DK::UInt && (v.width == 8 || v.width == 64);
}

bool is_text(const DecodedValue& v) { return v.kind == DK::Str || v.kind == DK::Bin; }

bool is_one_of(std::span<const std::string_view> kinds, std::string_view text) {
  for (std::string_view k : kinds)
    if (detail::same_key(k, text)) return true;
  return false;
}

// The array form takes a text, a bin or an index; the map form a text or a one-entry unit map
// (whose key may be a text, a bin or an index).
Result<std::size_t> kind_from(const DecodedValue& v, std::span<const std::string_view> kinds,
                              bool array_form, bool allow_unit_map) {
  const bool allow_index = array_form;
  const EnumSpec spec{"", kinds};
  EnumPick pick;
  if (v.kind == DK::Str || (array_form && v.kind == DK::Bin)) {
    // No kind text is ill-formed UTF-8; such a text is quoted as "?" here.
    if (!common::is_valid_utf8(v.bytes)) return std::unexpected(unknown_variant("?", kinds));
    TV_TRY(pick_enum_text(spec, v.bytes, pick));
    return pick.index;
  }
  if (allow_index && is_index(v)) {
    TV_TRY(pick_enum_index(spec, v.u, pick));
    return pick.index;
  }
  if (allow_unit_map && v.kind == DK::Map) {
    if (v.map_size() != 1) return std::unexpected(invalid_value(kFoundMap, kExpectSingleKeyMap));
    if (!v.value(0).is_nil())
      return std::unexpected(invalid_type(describe(v.value(0)), kExpectUnit));
    // Passing false for allow_unit_map limits the recursion to one step, so a map used as the key
    // is rejected.
    return kind_from(v.key(0), kinds, true, false);
  }
  return std::unexpected(invalid_type(describe(v), kExpectStringOrMap));
}

}  // namespace

Result<TaggedParts> split_tagged(const DecodedValue& v, std::span<const std::string_view> kinds,
                                 bool data_optional) {
  TaggedParts parts;
  if (v.kind == DK::Array) {
    if (v.items.size() != 2)
      return std::unexpected(invalid_length(v.items.size(), "tuple of 2 elements"));
    parts.kind = TV_TRY(kind_from(v.items[0], kinds, true, false));
    // Points into v instead of copying, so v's items must outlive the returned parts.
    parts.data = &v.items[1];
    return parts;
  }
  if (v.kind != DK::Map)
    return std::unexpected(invalid_type(describe(v), "adjacently tagged enum"));
  const DecodedValue* kind = nullptr;
  for (std::size_t i = 0; i < v.map_size(); ++i) {
    const DecodedValue& k = v.key(i);
    // Text and index keys name the same fields, so a map holding both "kind" and 0 fails as a
    // duplicate. Other text or index keys are ignored.
    int which = -1;  // 0 kind, 1 data, 2 other
    if (is_text(k)) {
      which = k.bytes == "kind" ? 0 : k.bytes == "data" ? 1 : 2;
    } else if (is_index(k)) {
      which = k.u == 0 ? 0 : k.u == 1 ? 1 : 2;
    } else {
      return std::unexpected(invalid_type(describe(k), kExpectFieldIdentifier));
    }
    if (which == 0) {
      if (kind) return std::unexpected(duplicate_field("kind"));
      kind = &v.value(i);
    } else if (which == 1) {
      if (parts.data) return std::unexpected(duplicate_field("data"));
      parts.data = &v.value(i);
      if (!kind) parts.data_first = true;
    }
  }
  if (!kind) return std::unexpected(missing_field("kind"));
  // Resolved after the loop, so a bad or duplicate key anywhere in the map is reported before a
  // bad kind.
  parts.kind = TV_TRY(kind_from(*kind, kinds, false, true));
  if (!parts.data && !data_optional) return std::unexpected(missing_field("data"));
  return parts;
}

// Looks at the first entry alone: a map that starts with "data", or whose kind is a bin or an
// index, gives false.
bool names_other_kind(const DecodedValue& v, std::span<const std::string_view> kinds) {
  if (v.kind != DK::Map || v.items.empty()) return false;
  const DecodedValue& key = v.key(0);
  const DecodedValue& kind = v.value(0);
  return key.kind == DK::Str && detail::same_key(key.bytes, "kind") && kind.kind == DK::Str &&
         !is_one_of(kinds, kind.bytes);
}

Result<UnknownKind> read_unknown_kind(const DecodedValue& v) {
  return from_decoded<UnknownKind>(v);
}

// On false the reader is back at its starting position and out and encoded are untouched.
bool read_unknown_in_place(MsgpackReader& r, std::span<const std::string_view> kinds,
                           std::uint32_t data_levels, UnknownKind& out, std::string_view& encoded) {
  MsgpackReader::Mark start;
  if (!r.mark(start)) return false;
  Open o;
  std::string_view key;
  std::string_view kind;
  const bool read = [&] {
    if (!r.try_open_map(o) || o.count != 2) return false;
    // A fixstr holds at most 31 bytes, so a longer kind gives false even when it is unknown.
    if (!r.try_text_key(o, key) || !detail::same_key(key, "kind") || !r.try_fixstr(kind) ||
        !detail::valid_utf8(kind) || is_one_of(kinds, kind))
      return false;
    return r.try_text_key(o, key) && detail::same_key(key, "data") &&
           r.try_skip_shallow(data_levels);
  }();
  if (!read) {
    r.rewind(start);
    return false;
  }
  (void)r.close(o);
  out.kind.assign(kind);
  // The mark precedes the map header, so encoded spans the whole map, not just its data.
  encoded = r.since(start);
  return true;
}

}  // namespace talvenor::codec
