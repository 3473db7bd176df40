/*
 * Implements reading from two kinds of values already in memory: DecodedSource walks a buffered
 * value and JsonTreeSource a JSON tree. Both work on the value cur_ points at. Opening a container
 * returns an Open with its count and node, and each step to a key or element advances the Open's
 * index; in the tree source that step also points cur_ at the child, which the next read call then
 * takes. Wrong types and out-of-range values come back as errors naming what was found and what
 * was expected.
 */
#include "common/expected.hpp"
#include "codec/value_sources.hpp"
#include "codec/detail/fast.hpp"

#include <fmt/format.h>

#include "codec/uuid_text.hpp"
#include "common/unicode.hpp"

namespace talvenor::codec {

namespace {

using DK = DecodedValue::Kind;
using JK = JsonValue::Kind;

// Turns a timestamp conversion error into a codec error with the same text. On failure `out` keeps
// its old value.
Status timestamp_result(common::Expected<common::Timestamp, common::TimestampError> t,
                        common::Timestamp& out) {
  if (!t) return std::unexpected(custom_error(std::string(common::fmt_timestamp_error(t.error()))));
  out = *t;
  return {};
}

}  // namespace

// ---- DecodedSource ----

Status DecodedSource::finish_array_record(Open& o, std::size_t fields) {
  // Nothing is left over. Too few elements is not checked here; the caller does that.
  if (o.index >= o.count) return {};
  // The rules choose the wording for surplus elements. With 5 elements for 3 fields, this branch
  // reports length 5 against "3 elements in sequence"; the other reports a mismatch with 3.
  if (rules_->long_arrays == LongArrays::ElementsInSequence)
    return std::unexpected(invalid_length(
        o.count, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s")));
  return std::unexpected(length_mismatch(fields));
}

Result<Open> DecodedSource::open_list() {
  const DecodedValue& v = *cur_;
  if (v.kind != DK::Array) return std::unexpected(invalid_type(describe(v), kExpectSequence));
  Open o;
  o.count = static_cast<std::uint32_t>(v.items.size());
  // The Open points at the value without owning it, so the value must outlive the walk.
  o.node = &v;
  return o;
}

Status DecodedSource::read_bool(bool& out) {
  if (cur_->kind != DK::Bool) return std::unexpected(invalid_type(describe(*cur_), kExpectBool));
  out = cur_->b;
  return {};
}

// Takes either integer kind, as long as the number lies in 0..max. An out-of-range number is an
// invalid value, any other kind an invalid type.
Status DecodedSource::read_unsigned(std::uint64_t& out, std::uint64_t max,
                                    std::string_view expected) {
  const DecodedValue& v = *cur_;
  if (v.kind == DK::UInt) {
    if (v.u > max) return std::unexpected(invalid_value(describe_unsigned(v.u), expected));
    out = v.u;
    return {};
  }
  if (v.kind == DK::Int) {
    // The sign is tested before the cast, since -1 cast to unsigned would become the largest
    // 64-bit value. With max 255, an Int of 255 passes while -1 and 256 fail.
    if (v.i < 0 || static_cast<std::uint64_t>(v.i) > max)
      return std::unexpected(invalid_value(describe_signed(v.i), expected));
    out = static_cast<std::uint64_t>(v.i);
    return {};
  }
  return std::unexpected(invalid_type(describe(v), expected));
}

Status DecodedSource::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                  std::string_view expected) {
  const DecodedValue& v = *cur_;
  if (v.kind == DK::UInt) {
    // Compared as unsigned, so a value above the signed range cannot wrap to a negative and slip
    // through. This needs max to be non-negative. min is not tested here, which suits ranges that
    // start at zero or below.
    if (v.u > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(describe_unsigned(v.u), expected));
    out = static_cast<std::int64_t>(v.u);
    return {};
  }
  if (v.kind == DK::Int) {
    if (v.i < min || v.i > max)
      return std::unexpected(invalid_value(describe_signed(v.i), expected));
    out = v.i;
    return {};
  }
  return std::unexpected(invalid_type(describe(v), expected));
}

Status DecodedSource::read_uuid(common::Uuid& out) {
  const DecodedValue& v = *cur_;
  // A Str that is not valid UTF-8 is taken as the raw 16 bytes, even when the rules refuse text.
  // Sixteen bytes that happen to be valid UTF-8 count as text and go to the branch below.
  if (v.kind == DK::Bin || (v.kind == DK::Str && !detail::valid_utf8(v.bytes))) {
    out = TV_TRY(detail::uuid_from_byte_view(v.bytes));
    return {};
  }
  if (v.kind == DK::Str) {
    if (!rules_->text_uuid)
      return std::unexpected(invalid_type(describe(v), rules_->uuid_expected));
    out = TV_TRY(parse_uuid_text(v.bytes));
    return {};
  }
  return std::unexpected(invalid_type(describe(v), rules_->uuid_expected));
}

Status DecodedSource::read_timestamp(common::Timestamp& out) {
  const DecodedValue& v = *cur_;
  switch (v.kind) {
    case DK::UInt:
      return timestamp_result(common::timestamp_from_u64(v.u), out);
    case DK::Int:
      return timestamp_result(common::timestamp_from_i64(v.i), out);
    case DK::Str:
      // Bytes that are not UTF-8 are reported as bytes and never reach the RFC 3339 parser.
      if (!detail::valid_utf8(v.bytes))
        return std::unexpected(invalid_type(kFoundBytes, common::kTimestampExpectedText));
      return timestamp_result(common::timestamp_from_rfc3339_text(v.bytes), out);
    default:
      return std::unexpected(invalid_type(describe(v), common::kTimestampExpectedText));
  }
}

// Accepts the variant's name alone, or a one-entry map from the variant to a unit value. `out` is
// filled before the unit value is checked, so it means something only when the status is good.
Status DecodedSource::read_enum(const EnumSpec& spec, EnumPick& out) {
  const DecodedValue& v = *cur_;
  if (v.kind == DK::Str) return pick_enum_text(spec, v.bytes, out);
  if (v.kind == DK::Map) {
    if (v.map_size() != 1) return std::unexpected(invalid_value(kFoundMap, kExpectSingleKeyMap));
    const DecodedValue& k = v.key(0);
    // The key may be the name as text or bin, or an index in an encoding that index_key accepts;
    // only then is k.u used as the variant number.
    if (k.kind == DK::Str || k.kind == DK::Bin) {
      TV_TRY(pick_enum_text(spec, k.bytes, out));
    } else if (index_key(k)) {
      TV_TRY(pick_enum_index(spec, k.u, out));
    } else {
      return std::unexpected(invalid_type(describe(k), kExpectVariantIdentifier));
    }
    const DecodedValue& unit = v.value(0);
    // An empty map stands for nil only when this source was set up to allow it.
    const bool empty_map = empty_map_unit_ && unit.kind == DK::Map && unit.items.empty();
    if (unit.kind != DK::Nil && !empty_map)
      return std::unexpected(invalid_type(describe(unit), kExpectUnit));
    return {};
  }
  return std::unexpected(invalid_type(describe(v), kExpectStringOrMap));
}

// ---- JsonTreeSource ----

Result<Open> JsonTreeSource::open_record(std::string_view name) {
  JsonValue& v = *cur_;
  Open o;
  if (v.kind() == JK::Object) {
    o.is_map = true;
    o.count = static_cast<std::uint32_t>(v.as_object().size());
    o.node = &v;
    return o;
  }
  if (v.kind() == JK::Array) {
    o.count = static_cast<std::uint32_t>(v.as_array().size());
    o.node = &v;
    return o;
  }
  return std::unexpected(invalid_type(describe(v), struct_text(name)));
}

Result<bool> JsonTreeSource::next_key(Open& o, Key& key) {
  // At the end cur_ stays on the last value, so the caller must not read after false.
  if (o.index >= o.count) return false;
  // open_record stored the address of a mutable value, so casting const away only restores the
  // access that read_string needs to move text out.
  auto& obj = const_cast<JsonValue*>(static_cast<const JsonValue*>(o.node))->as_object();
  auto& entry = obj[o.index++];
  // JSON keys are text, so the index flag is cleared for each entry, whatever the Key held before.
  key.is_index = false;
  key.text = entry.first;
  cur_ = &entry.second;
  return true;
}

Result<bool> JsonTreeSource::next_element(Open& o) {
  if (o.index >= o.count) return false;
  auto& arr = const_cast<JsonValue*>(static_cast<const JsonValue*>(o.node))->as_array();
  cur_ = &arr[o.index++];
  return true;
}

// The field count is ignored: the error carries the array's full length, so 5 elements for 3
// fields reports 5.
Status JsonTreeSource::finish_array_record(Open& o, std::size_t) {
  if (o.index < o.count) return std::unexpected(invalid_length(o.count, "fewer elements in array"));
  return {};
}

Result<Open> JsonTreeSource::open_list() {
  JsonValue& v = *cur_;
  if (v.kind() != JK::Array) return std::unexpected(invalid_type(describe(v), kExpectSequence));
  Open o;
  o.count = static_cast<std::uint32_t>(v.as_array().size());
  o.node = &v;
  return o;
}

Status JsonTreeSource::read_bool(bool& out) {
  if (cur_->kind() != JK::Bool) return std::unexpected(invalid_type(describe(*cur_), kExpectBool));
  out = cur_->as_bool();
  return {};
}

// Any Int is refused without a range check, unlike in DecodedSource, so a non-negative number is
// accepted only when the tree holds it as UInt.
Status JsonTreeSource::read_unsigned(std::uint64_t& out, std::uint64_t max,
                                     std::string_view expected) {
  const JsonValue& v = *cur_;
  if (v.kind() == JK::UInt) {
    if (v.as_u64() > max)
      return std::unexpected(invalid_value(describe_unsigned(v.as_u64()), expected));
    out = v.as_u64();
    return {};
  }
  if (v.kind() == JK::Int)
    return std::unexpected(invalid_value(describe_signed(v.as_i64()), expected));
  return std::unexpected(invalid_type(describe(v), expected));
}

Status JsonTreeSource::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                   std::string_view expected) {
  const JsonValue& v = *cur_;
  // As in DecodedSource, the unsigned comparison comes before the cast and relies on a
  // non-negative max. For a max of 127, 127 passes and 128 is refused.
  if (v.kind() == JK::UInt) {
    if (v.as_u64() > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(describe_unsigned(v.as_u64()), expected));
    out = static_cast<std::int64_t>(v.as_u64());
    return {};
  }
  if (v.kind() == JK::Int) {
    if (v.as_i64() < min || v.as_i64() > max)
      return std::unexpected(invalid_value(describe_signed(v.as_i64()), expected));
    out = v.as_i64();
    return {};
  }
  return std::unexpected(invalid_type(describe(v), expected));
}

// The result is a view of the tree's own text, valid only while that string is neither moved out
// nor destroyed.
Status JsonTreeSource::read_str(std::string_view& out) {
  if (cur_->kind() != JK::String)
    return std::unexpected(invalid_type(describe(*cur_), kExpectString));
  out = cur_->as_string();
  return {};
}

Status JsonTreeSource::read_string(std::string& out) {
  if (cur_->kind() != JK::String)
    return std::unexpected(invalid_type(describe(*cur_), kExpectString));
  // The text is moved out, not copied, so the tree's string is left unspecified and should not be
  // read a second time.
  out = std::move(cur_->as_string());
  return {};
}

// Text only: JSON has no binary kind, so there is no raw 16-byte form here.
Status JsonTreeSource::read_uuid(common::Uuid& out) {
  if (cur_->kind() != JK::String)
    return std::unexpected(invalid_type(describe(*cur_), kExpectUuidText));
  out = TV_TRY(parse_uuid_text(cur_->as_string()));
  return {};
}

// Takes the same integer and text forms as DecodedSource, but without a UTF-8 check of its own. It
// only reads the node, which timestamp_from_value depends on when it casts const away.
Status JsonTreeSource::read_timestamp(common::Timestamp& out) {
  const JsonValue& v = *cur_;
  switch (v.kind()) {
    case JK::UInt:
      return timestamp_result(common::timestamp_from_u64(v.as_u64()), out);
    case JK::Int:
      return timestamp_result(common::timestamp_from_i64(v.as_i64()), out);
    case JK::String:
      return timestamp_result(common::timestamp_from_rfc3339_text(v.as_string()), out);
    default:
      return std::unexpected(invalid_type(describe(v), common::kTimestampExpectedText));
  }
}

Status JsonTreeSource::read_enum(const EnumSpec& spec, EnumPick& out) {
  const JsonValue& v = *cur_;
  if (v.kind() == JK::String) return pick_enum_text(spec, v.as_string(), out);
  if (v.kind() == JK::Object) {
    if (v.as_object().size() != 1)
      return std::unexpected(invalid_value(kFoundMap, kExpectSingleKeyMap));
    // The size check above makes front() valid.
    const auto& [k, value] = v.as_object().front();
    // Only a name can pick the variant here, so a key such as "0" is looked up as text. An unknown
    // name is reported before a value that is not null.
    TV_TRY(pick_enum_text(spec, k, out));
    if (!value.is_null()) return std::unexpected(invalid_type(describe(value), kExpectUnit));
    return {};
  }
  return std::unexpected(invalid_type(describe(v), kExpectStringOrMap));
}

}  // namespace talvenor::codec
