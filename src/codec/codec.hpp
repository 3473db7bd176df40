#pragma once
// The codec's main header: the record engine (record.hpp shows how records, enumerations and
// types with their own rules are declared), every source, and the entry points for whole inputs.
//
//   struct Read { common::Uuid channel; std::uint64_t seq = 0;
//                 std::optional<std::uint64_t> thread_root_seq; bool unread = false; };
//   BOOST_DESCRIBE_STRUCT(Read, (), (channel, seq, thread_root_seq, unread))
//   template <> struct codec::RecordTraits<Read> {
//     static constexpr auto spec = codec::record_spec(
//         "Read", codec::defaulted(&Read::unread).omit_when_false());
//   };
//
// Reading (every failure is one DecodeError with its text; fmt_decode_error adds JSON positions):
//   MsgpackReader r(frame_bytes);  Read a;  Status s = read_value(r, a);   frame stream, in place
//   decode_whole<Read>(bytes, rules)            -> expected<Read, CodecError>  one value, no tail
//   decode_row<Read>(blob[, kStoredRowChannels]) -> expected<Read, CodecError>  stored row
//   decode_value(bytes) / r.read_decoded(v)     -> DecodedValue                 buffered value
//   from_decoded<Read>(decoded)                 -> Result<Read>                 from a buffered
//   value parse_json_record<Read>(body)               -> Result<Read>                 JSON bytes
//   record_from_json_value<Read>(std::move(v))  -> Result<Read>                 JSON tree
// Writing:
//   MsgpackWriter w(out); write_value(w, a);    map, keys in declaration order, shortest forms
//   encode_row(a)                               a stored row
//   write_json_record(a, out)                   compact JSON; write_json_pretty for files
// The rules that differ between the forms are one table, forms.hpp.

#include <string_view>

#include "common/expected.hpp"
#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "codec/tagged.hpp"
#include "codec/uuid_text.hpp"
#include "codec/value_sources.hpp"

namespace talvenor::codec {

// A record from the bytes of a JSON text: the whole text must be that one record.
template <class T>
Result<T> parse_json_record(std::string_view text) {
  JsonReader r(text);
  T out{};
  TV_TRY(read_value(r, out));
  TV_TRY(r.finish());
  return out;
}

// A record from a JSON value tree, which the read consumes.
template <class T>
Result<T> record_from_json_value(JsonValue&& v) {
  JsonTreeSource src(v);
  T out{};
  TV_TRY(read_value(src, out));
  return out;
}

// A record (or any value) from a buffered value.
template <class T>
Result<T> from_decoded(const DecodedValue& v, const FormRules& rules = kBufferedValue,
                       bool empty_map_as_unit = false) {
  DecodedSource src(v, rules);
  src.accept_empty_map_as_unit(empty_map_as_unit);
  T out{};
  TV_TRY(read_value(src, out));
  return out;
}

// Reads the next value as a buffered value, with the reader's nesting budget.
inline Result<DecodedValue> read_decoded_value(MsgpackReader& r) {
  DecodedValue v;
  TV_TRY(r.read_decoded(v));
  return v;
}

// A whole MessagePack input as one buffered value, nothing after it.
inline CodecResult<DecodedValue> decode_value(std::string_view bytes,
                                                            const FormRules& rules = kFrameStream) {
  MsgpackReader r(bytes, rules);
  DecodedValue v;
  if (auto s = r.read_decoded(v); !s)
    return std::unexpected(CodecError::decode_failed(std::move(s).error()));
  if (r.remaining()) return std::unexpected(CodecError::trailing_bytes(r.remaining()));
  return v;
}

// Reads with other rules for a while: the records of a payload whose Part accepts what the frame
// rules refuse (text UUIDs, say) on the same reader.
class ScopedRules {
 public:
  ScopedRules(MsgpackReader& r, const FormRules& rules) : r_(r), saved_(&r.rules()) {
    r_.set_rules(rules);
  }
  ~ScopedRules() { r_.set_rules(*saved_); }
  ScopedRules(const ScopedRules&) = delete;
  ScopedRules& operator=(const ScopedRules&) = delete;

 private:
  MsgpackReader& r_;
  const FormRules* saved_;
};

// Writes one boolean field of a record being written as a map: the key, then the value.
inline void serialize_bool_field_msgpack(MsgpackWriter& w, std::string_view key, bool value) {
  w.write_str(key);
  w.write_bool(value);
}
inline void serialize_bool_field_msgpack_buf(MsgpackWriter& w, std::string_view key, bool value) {
  serialize_bool_field_msgpack(w, key, value);
}

// "unknown variant `{}`, expected {}" for the enumeration readers of tagged bodies.
inline DecodeError msgpack_unknown_variant_error(std::string_view text,
                                                 std::span<const std::string_view> names) {
  return unknown_variant(text, names);
}
inline DecodeError unknown_variant_error(std::string_view text,
                                         std::span<const std::string_view> names) {
  return unknown_variant(text, names);
}

// An optional UUID straight from MessagePack: nil is absent; a 16-byte bin or a UUID text.
Result<std::optional<common::Uuid>> deserialize_opt_uuid_msgpack(MsgpackReader& r);

}  // namespace talvenor::codec
