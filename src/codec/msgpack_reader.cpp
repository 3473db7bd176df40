/*
 * Holds the general paths of the MessagePack reader, taken when the inline fast paths decline a
 * value: other encodings, a looked-ahead header, input that runs out, or a mismatch that needs a
 * worded error. A read takes a header, branches on its kind and then takes the payload from the
 * same position. Low-level steps return false and leave the error in err_, which fail() moves out,
 * so fail() belongs directly after such a false. depth_ is the nesting budget left, lowered by
 * enter() and given back by leave(), while head_, peeked_ and synthetic_ carry one looked-ahead
 * header between calls.
 */
#include "common/expected.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/detail/fast.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codec/enum_pick.hpp"
#include "codec/uuid_text.hpp"
#include "common/unicode.hpp"

namespace talvenor::codec {

namespace {

// A family's header form, as its markers have it.
constexpr auto kFormOf = [] {
  std::array<std::uint8_t, static_cast<std::size_t>(Family::Reserved) + 1> t{};
  // Markers that share a family also share a form, so repeated writes agree: all 32 FixStr markers
  // store 1.
  for (const Marker& k : kMarkers) t[static_cast<std::size_t>(k.family)] = k.form;
  return t;
}();

}  // namespace

// read_header comes here without having moved, either at the end of the input or on a marker with
// bytes to follow. The bytes cd 01 2c have follow 2 and give a UInt of 300.
bool MsgpackReader::read_header_slow(Header& h) {
  if (c_.at_end()) return set_error(end_of_marker());
  const Marker& k = kMarkers[*c_.p++];
  if (k.follow == kNoHeader)
    return set_error(DecodeError{DecodeError::Kind::WrongMarker, "wrong msgpack marker Reserved"});
  // The position goes to the end before the error is set, so nothing remains to be read after a
  // cut header.
  if (c_.left() < k.follow) {
    c_.p = c_.end;
    return set_error(end_of_data());
  }
  // Sets the length from the marker too, which the fixext forms rely on because no length bytes
  // follow them.
  start_header(h, k);
  if (k.follow == 0) return true;
  const unsigned char* q = c_.p;
  c_.p += k.follow;
  switch (k.kind) {
    case Kind::UInt:
      h.v.u = detail::load_be(q, k.follow);
      return true;
    case Kind::Int: {
      const std::uint64_t raw = detail::load_be(q, k.follow);
      // The raw bits are narrowed to their encoded width first so that the sign bit counts: d0 ff
      // loads 255, and the int8_t cast makes it -1.
      switch (k.follow) {
        case 1:
          h.v.i = static_cast<std::int8_t>(raw);
          break;
        case 2:
          h.v.i = static_cast<std::int16_t>(raw);
          break;
        case 4:
          h.v.i = static_cast<std::int32_t>(raw);
          break;
        default:
          h.v.i = static_cast<std::int64_t>(raw);
      }
      return true;
    }
    case Kind::Float: {
      const std::uint64_t raw = detail::load_be(q, k.follow);
      if (k.follow == 4) {
        const std::uint32_t r32 = static_cast<std::uint32_t>(raw);
        float fl;
        std::memcpy(&fl, &r32, 4);
        // Widened to double, while h.width stays 32, so decode_fresh can still tell an F32 from an
        // F64.
        h.v.f = fl;
      } else {
        std::memcpy(&h.v.f, &raw, 8);
      }
      return true;
    }
    case Kind::Ext: {
      // The length (none for the fixext forms), then the type byte.
      const int n = k.follow - 1;
      // Ext8 has follow 2, so n is 1: q[0] is the length and q[1] the type. FixExt4 has follow 1,
      // so n is 0: the length 4 from the marker stands and q[0] is the type.
      if (n) h.len = static_cast<std::uint32_t>(detail::load_be(q, n));
      h.ext_type = static_cast<std::int8_t>(q[n]);
      return true;
    }
    // Texts, bins, arrays and maps arrive here with a length of 1, 2 or 4 bytes. Nil and booleans
    // have no following bytes and returned earlier.
    default:
      h.len = static_cast<std::uint32_t>(detail::load_be(q, k.follow));
      return true;
  }
}

// The position is already past the header after a peek, but the header stays pending. Call take()
// before payload(), or the next read is handed this same header again.
Result<Header> MsgpackReader::peek() {
  Header h;
  if (!peek_header(h)) return fail();
  return h;
}

Result<Header> MsgpackReader::take() {
  Header h;
  if (!next_header(h)) return fail();
  return h;
}

Result<std::string_view> MsgpackReader::payload(std::uint32_t len) {
  std::string_view v;
  if (!take_payload(len, v)) return fail();
  return v;
}

// Consumes the rest of the input, so remaining() is 0 afterwards; the form's rules choose the
// wording of the error.
bool MsgpackReader::cut_payload() {
  c_.p = c_.end;
  return set_error(end_of_data(rules_->cut_payload));
}

// The last level is never handed out: with depth_ at 3, two calls succeed and leave 1, and the
// third fails. A failed call changes nothing, so it must not be paired with leave().
Status MsgpackReader::enter() {
  if (depth_ <= 1) return std::unexpected(depth_error());
  --depth_;
  return {};
}

Result<std::string> MsgpackReader::describe_taken(const Header& h) {
  switch (h.kind) {
    case Kind::Nil:
      return std::string(kFoundNil);
    case Kind::Bool:
      return describe_bool(h.v.b);
    case Kind::UInt:
      return describe_unsigned(h.v.u);
    case Kind::Int:
      return describe_signed(h.v.i);
    case Kind::Float:
      return describe_float(h.v.f);
    // A text's payload is consumed so that it can be shown, and if it is cut short that error is
    // returned instead. Bins, extensions and containers are described by kind alone, with their
    // contents left unread.
    case Kind::Str: {
      std::string_view text;
      if (!take_payload(h.len, text)) return fail();
      if (!detail::valid_utf8(text)) return std::string(kFoundBytes);
      return describe_string(text);
    }
    case Kind::Bin:
      return std::string(kFoundBytes);
    case Kind::Ext:
      return std::string(kFoundExt);
    case Kind::Array:
      return std::string(kFoundSeq);
    case Kind::Map:
      return std::string(kFoundMap);
  }
  return std::string();
}

DecodeError MsgpackReader::wrong_kind(const Header& h, std::string_view expected) {
  auto found = describe_taken(h);
  // A failure while describing the value, such as a cut text, takes the place of the type error.
  if (!found) return found.error();
  return invalid_type(*found, expected);
}

// Under scalar_wrong_marker, texts, bins, containers and extensions are reported by marker name
// with their payload unread. Nil, booleans and numbers still get the described-value error.
DecodeError MsgpackReader::scalar_mismatch(const Header& h, std::string_view expected) {
  if (rules_->scalar_wrong_marker && !synthetic_) {
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin:
      case Kind::Array:
      case Kind::Map:
      case Kind::Ext:
        return DecodeError{DecodeError::Kind::WrongMarker,
                           "wrong msgpack marker " + marker_name(h)};
      default:
        break;
    }
  }
  return wrong_kind(h, expected);
}

// ---- records ----

Result<Open> MsgpackReader::slow_open_record(std::string_view name) {
  Header h;
  if (!next_header(h)) return fail();
  Open o;
  if (h.kind == Kind::Map || h.kind == Kind::Array) {
    TV_TRY(enter());
    o.is_map = h.kind == Kind::Map;
    o.count = h.len;
    o.counted = true;
    return o;
  }
  // The whole payload is taken now, and slow_next_element later serves its bytes from o.bytes. No
  // nesting level is taken, so counted stays false and close() gives none back.
  if (h.kind == Kind::Bin && rules_->bin_as_array) {
    std::string_view bytes;
    if (!take_payload(h.len, bytes)) return fail();
    o.count = h.len;
    o.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
    return o;
  }
  if (h.kind == Kind::Str) {
    std::string_view text;
    if (!take_payload(h.len, text)) return fail();
    if (!detail::valid_utf8(text)) return std::unexpected(invalid_utf8(utf8_error_detail(text)));
    return std::unexpected(invalid_type(describe_string(text), struct_text(name)));
  }
  // Entering and leaving at once only tests the budget, so an extension nested too deep gives the
  // depth error rather than the type error.
  if (h.kind == Kind::Ext && rules_->ext_counts_depth) {
    TV_TRY(enter());
    leave();
  }
  return std::unexpected(wrong_kind(h, struct_text(name)));
}

Result<bool> MsgpackReader::slow_next_key(Open& o, Key& key) {
  if (o.index >= o.count) return false;
  // The entry is counted before its key is read. The caller must read or skip the value before
  // asking for the next key, because this method consumes only the key.
  ++o.index;
  Header h;
  if (!next_header(h)) return fail();
  switch (h.kind) {
    case Kind::Str:
    case Kind::Bin:
      key.is_index = false;
      if (!take_payload(h.len, key.text)) return fail();
      return true;
    default:
      if (index_key(h, key.index)) {
        key.is_index = true;
        return true;
      }
      break;
  }
  return std::unexpected(wrong_kind(h, kExpectFieldIdentifier));
}

// Fixints have width 8, so under Only8And64 the key 05 is accepted while cd 00 05, the same number
// in 16 bits, is not. Signed keys need their own rule and must not be negative, since the cast
// would turn -1 into a huge index.
bool MsgpackReader::index_key(const Header& h, std::uint64_t& index) const {
  if (h.kind == Kind::UInt) {
    if (rules_->key_widths == KeyWidths::Only8And64 && (h.width == 16 || h.width == 32))
      return false;
    index = h.v.u;
    return true;
  }
  if (h.kind == Kind::Int && rules_->signed_index_keys && h.v.i >= 0) {
    index = static_cast<std::uint64_t>(h.v.i);
    return true;
  }
  return false;
}

Result<bool> MsgpackReader::slow_next_element(Open& o) {
  if (o.index >= o.count) return false;
  if (o.bytes) {
    const unsigned char b = o.bytes[o.index];
    // Makes up the header that the byte would have as an integer of its own: 5 uses marker 05, a
    // FixPos, while 200 is no fixint marker and uses cc, a U8.
    start_header(head_, kMarkers[b <= 0x7f ? b : 0xcc]);
    head_.v.u = b;
    // Marking the header as looked ahead makes the inline fast paths decline and next_header()
    // hand it out. The input position is not involved, as it already stands after the whole bin.
    peeked_ = true;
    synthetic_ = true;
  }
  ++o.index;
  return true;
}

// Called only while elements remain, so the choice is between ignoring a bin's extra bytes and
// reporting the mismatch.
Status MsgpackReader::slow_finish_array_record(Open& o, std::size_t fields) {
  if (o.bytes && rules_->bin_extra_ignored) return {};
  return std::unexpected(length_mismatch(fields));
}

Status MsgpackReader::skip_value() {
  // Items still to skip, one entry per open container; the nesting budget bounds the levels in
  // every MessagePack form, so the stack stays small.
  std::vector<std::uint64_t> pending;
  pending.reserve(8);
  // The value to skip is itself the first pending item, so a scalar ends the loop after one
  // header.
  pending.push_back(1);
  const std::uint32_t budget = depth_;
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    // Counted off before its header is read, so that a container's own items go on top of a parent
    // that has already accounted for it.
    --pending.back();
    Header h;
    if (!next_header(h)) return fail();
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin:
        if (std::string_view skipped; !take_payload(h.len, skipped)) return fail();
        break;
      case Kind::Ext:
        // The same limit as enter(), without changing depth_: a budget of 3 passes at sizes 1 and
        // 2 and fails at 3, when two containers are already open.
        if (rules_->ext_counts_depth && budget <= pending.size())
          return std::unexpected(depth_error());
        if (std::string_view skipped; !take_payload(h.len, skipped)) return fail();
        break;
      case Kind::Array:
      case Kind::Map: {
        // pending.size() - 1 containers are open inside the skipped value.
        if (rules_->skipped_count_depth && budget <= pending.size())
          return std::unexpected(depth_error());
        // A map holds a key and a value per entry. The 64-bit factor matters: a length of
        // 2147483648 gives 4294967296 items, where 32-bit arithmetic would wrap to 0. An empty
        // container pushes 0 and is popped on the next turn.
        pending.push_back(h.kind == Kind::Map ? 2ull * h.len : h.len);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

Status skip_msgpack_value(MsgpackReader& r) { return r.skip_value(); }

bool MsgpackReader::try_skip_shallow(std::uint32_t levels) {
  Mark start;
  if (rules_->ext_counts_depth || levels > kShallowLevels || !mark(start)) return false;
  // Items still to read in each enclosing container, and in the innermost one.
  std::array<std::uint64_t, kShallowLevels> outer;
  std::uint32_t open = 0;
  std::uint64_t left = 1;
  for (;;) {
    // One item can finish several containers at once. For [[1]], reading the 1 leaves 0 items in
    // the inner array, then 0 in the outer one, and both levels are given back before returning
    // true.
    while (left == 0) {
      if (open == 0) return true;
      left = outer[--open];
      leave();
    }
    --left;
    Header h;
    if (!read_header(h)) break;
    if (h.kind == Kind::Str || h.kind == Kind::Bin || h.kind == Kind::Ext) {
      if (std::string_view skipped; !take_payload(h.len, skipped)) break;
    } else if (h.kind == Kind::Array || h.kind == Kind::Map) {
      // As holding the value enters each container.
      if (open == levels || depth_ <= 1) break;
      // Takes the level directly instead of through enter(), which would build an error that this
      // attempt has no use for. With levels at 0, the check above lets only values without nesting
      // pass.
      --depth_;
      outer[open++] = left;
      left = h.kind == Kind::Map ? 2ull * h.len : h.len;
    }
  }
  // Restores the position and also depth_, which gives back the levels of containers still open
  // when the attempt stopped.
  rewind(start);
  return false;
}

// ---- lists ----

Result<Open> MsgpackReader::slow_open_list() {
  Header h;
  if (!next_header(h)) return fail();
  Open o;
  // Unlike a record, a list does not accept a map, which falls through to the type error.
  if (h.kind == Kind::Array) {
    TV_TRY(enter());
    o.count = h.len;
    o.counted = true;
    return o;
  }
  if (h.kind == Kind::Bin && rules_->bin_as_array) {
    std::string_view bytes;
    if (!take_payload(h.len, bytes)) return fail();
    o.count = h.len;
    o.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
    return o;
  }
  return std::unexpected(wrong_kind(h, kExpectSequence));
}

// ---- values ----

Status MsgpackReader::slow_read_bool(bool& out) {
  Header h;
  if (!next_header(h)) return fail();
  if (h.kind == Kind::Bool) {
    out = h.v.b;
    return {};
  }
  return std::unexpected(scalar_mismatch(h, kExpectBool));
}

Status MsgpackReader::slow_read_unsigned(std::uint64_t& out, std::uint64_t max,
                                         std::string_view expected) {
  Header h;
  if (!next_header(h)) return fail();
  if (h.kind == Kind::UInt) {
    if (h.v.u > max) return std::unexpected(invalid_value(describe_unsigned(h.v.u), expected));
    out = h.v.u;
    return {};
  }
  if (h.kind == Kind::Int) {
    // The sign is tested first because the cast would turn -1 into the largest 64-bit value. A
    // signed encoding of a fitting number is accepted, so d0 05 reads as 5.
    if (h.v.i < 0 || static_cast<std::uint64_t>(h.v.i) > max)
      return std::unexpected(invalid_value(describe_signed(h.v.i), expected));
    out = static_cast<std::uint64_t>(h.v.i);
    return {};
  }
  return std::unexpected(scalar_mismatch(h, expected));
}

Status MsgpackReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                  std::string_view expected) {
  Header h;
  if (!next_header(h)) return fail();
  if (h.kind == Kind::UInt) {
    // Only the upper bound is tested, which suits ranges that include zero; max must not be
    // negative, since the cast would make it a huge limit. With max 127, cc c8 is 200 and is
    // refused.
    if (h.v.u > static_cast<std::uint64_t>(max))
      return std::unexpected(invalid_value(describe_unsigned(h.v.u), expected));
    out = static_cast<std::int64_t>(h.v.u);
    return {};
  }
  if (h.kind == Kind::Int) {
    if (h.v.i < min || h.v.i > max)
      return std::unexpected(invalid_value(describe_signed(h.v.i), expected));
    out = h.v.i;
    return {};
  }
  return std::unexpected(scalar_mismatch(h, expected));
}

Status MsgpackReader::slow_read_str(std::string_view& out) {
  Header h;
  if (!next_header(h)) return fail();
  if (h.kind == Kind::Str) {
    std::string_view text;
    if (!take_payload(h.len, text)) return fail();
    if (!detail::valid_utf8(text)) return std::unexpected(invalid_utf8(utf8_error_detail(text)));
    out = text;
    return {};
  }
  // A bin is accepted as a string when its bytes are valid UTF-8. Otherwise the error is an
  // invalid value, not the UTF-8 error that a text gets.
  if (h.kind == Kind::Bin) {
    std::string_view text;
    if (!take_payload(h.len, text)) return fail();
    if (!detail::valid_utf8(text))
      return std::unexpected(invalid_value(kFoundBytes, kExpectString));
    out = text;
    return {};
  }
  return std::unexpected(wrong_kind(h, kExpectString));
}

Status MsgpackReader::slow_read_uuid(common::Uuid& out) {
  // Must be saved before next_header(), which clears synthetic_ as it hands out the header.
  const bool from_byte = synthetic_;
  Header h;
  if (!next_header(h)) return fail();
  if (from_byte) return std::unexpected(invalid_type(describe_unsigned(h.v.u), kExpectUuidText));
  switch (h.kind) {
    case Kind::Bin: {
      std::string_view bytes;
      if (!take_payload(h.len, bytes)) return fail();
      out = TV_TRY(detail::uuid_from_byte_view(bytes));
      return {};
    }
    case Kind::Str: {
      std::string_view text;
      if (!take_payload(h.len, text)) return fail();
      // A text that is not UTF-8 is treated as raw UUID bytes, whether or not the form accepts
      // text UUIDs.
      if (!detail::valid_utf8(text)) {
        out = TV_TRY(detail::uuid_from_byte_view(text));
        return {};
      }
      if (rules_->text_uuid) {
        out = TV_TRY(detail::uuid_from_text(text));
        return {};
      }
      return std::unexpected(invalid_type(describe_string(text), rules_->uuid_expected));
    }
    case Kind::Array: {
      if (!rules_->uuid_byte_array) break;
      // Once the level is taken, each way out below has to give it back: wrong length, failed
      // element and success.
      TV_TRY(enter());
      if (h.len != 16) {
        leave();
        return std::unexpected(invalid_length(h.len, "16 bytes"));
      }
      for (int i = 0; i < 16; ++i) {
        std::uint64_t b = 0;
        auto s = read_unsigned(b, 255, "u8");
        if (!s) {
          leave();
          return s;
        }
        // Bytes are stored as they are read, so when a later element fails, out keeps the earlier
        // ones and must not be used.
        out.bytes[i] = static_cast<std::uint8_t>(b);
      }
      leave();
      return {};
    }
    default:
      break;
  }
  return std::unexpected(wrong_kind(h, rules_->uuid_expected));
}

Status MsgpackReader::slow_read_timestamp(common::Timestamp& out) {
  Header h;
  if (!next_header(h)) return fail();
  // Shared by the integer and text encodings, so a failed conversion is worded alike for both and
  // out is set only on success.
  auto convert = [&](common::Expected<common::Timestamp, common::TimestampError> t) -> Status {
    if (!t)
      return std::unexpected(custom_error(std::string(common::fmt_timestamp_error(t.error()))));
    out = *t;
    return {};
  };
  switch (h.kind) {
    case Kind::UInt:
      return convert(common::timestamp_from_u64(h.v.u));
    case Kind::Int:
      return convert(common::timestamp_from_i64(h.v.i));
    case Kind::Str: {
      std::string_view text;
      if (!take_payload(h.len, text)) return fail();
      if (!detail::valid_utf8(text))
        return std::unexpected(invalid_type(kFoundBytes, common::kTimestampExpectedText));
      return convert(common::timestamp_from_rfc3339_text(text));
    }
    default:
      return std::unexpected(wrong_kind(h, common::kTimestampExpectedText));
  }
}

Result<bool> MsgpackReader::slow_take_nil() {
  Header h;
  // Peeks so that a value other than nil stays looked ahead for the read that follows; that read
  // then takes its general path.
  if (!peek_header(h)) return fail();
  if (synthetic_) {
    // Consumes the looked-ahead byte and cannot fail, so its result is not checked.
    next_header(h);
    return std::unexpected(invalid_type(describe_unsigned(h.v.u), kExpectOption));
  }
  if (h.kind == Kind::Nil) {
    next_header(h);
    return true;
  }
  return false;
}

Status MsgpackReader::slow_read_enum(const EnumSpec& spec, EnumPick& out) {
  if (rules_->enum_text_or_unit_map) return read_text_or_unit_map_enum(spec, out);
  const bool from_byte = synthetic_;
  Header h;
  if (!next_header(h)) return fail();
  if (from_byte)
    return std::unexpected(
        invalid_type(describe_unsigned(h.v.u), "enum " + std::string(spec.name)));
  // Used both for a bare variant and for the key of a one-entry map, so the two accept the same
  // texts, bins and unsigned indexes.
  auto identifier = [&](const Header& id) -> Status {
    switch (id.kind) {
      case Kind::Str:
      case Kind::Bin: {
        std::string_view text;
        if (!take_payload(id.len, text)) return fail();
        return pick_enum_text(spec, text, out);
      }
      case Kind::UInt:
        return pick_enum_index(spec, id.v.u, out);
      default:
        return std::unexpected(wrong_kind(id, kExpectVariantIdentifier));
    }
  };
  if (h.kind == Kind::Map) {
    if (h.len != 1) return std::unexpected(length_mismatch(h.len));
    Header key;
    if (!next_header(key)) return fail();
    // The variant is picked before its value is looked at, so a failed pick is reported first, and
    // out may already be filled when the value turns out not to be nil.
    TV_TRY(identifier(key));
    Header value;
    if (!next_header(value)) return fail();
    if (value.kind != Kind::Nil)
      return std::unexpected(DecodeError{DecodeError::Kind::WrongMarker,
                                         "wrong msgpack marker " + marker_name(value)});
    return {};
  }
  return identifier(h);
}

// The unit map is a container like any other and takes a level of the nesting budget.
Status MsgpackReader::read_text_or_unit_map_enum(const EnumSpec& spec, EnumPick& out) {
  Header h;
  if (!next_header(h)) return fail();
  if (h.kind == Kind::Str) {
    std::string_view text;
    if (!take_payload(h.len, text)) return fail();
    return pick_enum_text(spec, text, out);
  }
  // A bare bin or integer is refused here, although both can name the variant as the key of the
  // map below.
  if (h.kind != Kind::Map) return std::unexpected(wrong_kind(h, kExpectStringOrMap));
  if (h.len != 1) return std::unexpected(invalid_value(kFoundMap, kExpectSingleKeyMap));
  TV_TRY(enter());
  // Runs in a lambda so that its early returns all reach the single leave() below.
  Status picked = [&]() -> Status {
    Header key;
    if (!next_header(key)) return fail();
    std::uint64_t index = 0;
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      std::string_view text;
      if (!take_payload(key.len, text)) return fail();
      TV_TRY(pick_enum_text(spec, text, out));
    } else if (index_key(key, index)) {
      TV_TRY(pick_enum_index(spec, index, out));
    } else {
      return std::unexpected(wrong_kind(key, kExpectVariantIdentifier));
    }
    Header unit;
    if (!next_header(unit)) return fail();
    if (unit.kind != Kind::Nil) return std::unexpected(wrong_kind(unit, kExpectUnit));
    return {};
  }();
  leave();
  return picked;
}

// ---- buffered values ----

Status MsgpackReader::read_decoded(DecodedValue& out) {
  if (synthetic_) {
    Header h;
    next_header(h);
    out = DecodedValue::uint(h.v.u, 8);
    return {};
  }
  return decode_into(out);
}

Status MsgpackReader::decode_into(DecodedValue& out) {
  // decode_fresh appends to bytes and items and sets nothing for nil, so contents left from an
  // earlier read would otherwise show through.
  out = DecodedValue();
  return decode_fresh(out);
}

// Fills a value that is still as default-constructed.
Status MsgpackReader::decode_fresh(DecodedValue& out) {
  using DK = DecodedValue::Kind;
  Header h;
  if (!next_header(h)) return fail();
  switch (h.kind) {
    // Leaves out untouched, so a default-constructed value has to stand for nil.
    case Kind::Nil:
      return {};
    case Kind::Bool:
      out.kind = DK::Bool;
      out.b = h.v.b;
      return {};
    case Kind::UInt:
      out.kind = DK::UInt;
      out.u = h.v.u;
      out.width = h.width;
      out.header = kFormOf[static_cast<std::size_t>(h.family)];
      return {};
    case Kind::Int:
      out.kind = DK::Int;
      out.i = h.v.i;
      out.width = h.width;
      out.header = kFormOf[static_cast<std::size_t>(h.family)];
      return {};
    case Kind::Float:
      out.kind = h.width == 32 ? DK::F32 : DK::F64;
      out.f = h.v.f;
      return {};
    case Kind::Str:
    case Kind::Bin: {
      std::string_view bytes;
      if (!take_payload(h.len, bytes)) return fail();
      out.kind = h.kind == Kind::Str ? DK::Str : DK::Bin;
      out.header = kFormOf[static_cast<std::size_t>(h.family)];
      out.bytes.append(bytes);
      return {};
    }
    case Kind::Ext: {
      if (rules_->ext_counts_depth) {
        TV_TRY(enter());
        leave();
      }
      std::string_view bytes;
      if (!take_payload(h.len, bytes)) return fail();
      out.kind = DK::Ext;
      out.header = kFormOf[static_cast<std::size_t>(h.family)];
      out.ext_type = h.ext_type;
      out.bytes.append(bytes);
      return {};
    }
    case Kind::Array:
    case Kind::Map: {
      TV_TRY(enter());
      const bool is_map = h.kind == Kind::Map;
      out.kind = is_map ? DK::Map : DK::Array;
      out.header = kFormOf[static_cast<std::size_t>(h.family)];
      // Keys and values are stored alternately in items: a map of 1 to 2 and 3 to 4 has length 2
      // and gives the four items 1, 2, 3, 4.
      const std::uint64_t n = is_map ? 2ull * h.len : h.len;
      // Each item takes at least one byte: a length header cannot make us reserve more.
      out.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining())));
      for (std::uint64_t i = 0; i < n; ++i) {
        // Recursion is bounded by enter(), which each container passes first. The new item is
        // filled in place, and on failure the items read so far stay in out.
        auto s = decode_fresh(out.items.emplace_back());
        if (!s) {
          leave();
          return s;
        }
      }
      leave();
      return {};
    }
  }
  return {};
}

}  // namespace talvenor::codec
