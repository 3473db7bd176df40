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
// clang-format off
//   MsgpackReader r(frame_bytes); Read a; Status s = read_value(r, a);  frame stream, in place
//   decode_whole<Read>(bytes, rules)             -> CodecResult<Read>   one value, no tail
//   decode_row<Read>(blob[, kStoredRowChannels]) -> CodecResult<Read>   stored row
//   decode_value(bytes) / r.read_decoded(v)      -> DecodedValue        buffered value
//   from_decoded<Read>(decoded[, rules])         -> Result<Read>        from a buffered value
//   parse_json_record<Read>(body)                -> Result<Read>        JSON bytes
//   record_from_json_value<Read>(std::move(v))   -> Result<Read>        JSON tree
//   parse_ipc_arguments<Read>(args)              -> Result<Read>        IPC arguments
// Writing:
//   MsgpackWriter w(out); write_value(w, a);     map, keys in declaration order, shortest forms
//   encode_row(a)                                a stored row
//   write_json_record(a, out)                    compact JSON; write_json_pretty for files
// clang-format on
// The rules that differ between the forms are one table, forms.hpp.

#include <string_view>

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
#include "common/expected.hpp"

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

// An IPC command's argument record from the JSON text of its value (the IPC-arguments rules).
template <class T>
Result<T> parse_ipc_arguments(std::string_view text) {
  JsonReader r(text, kIpcArguments);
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
Result<T> from_decoded(const DecodedValue& v, const FormRules& rules = kBufferedValue) {
  DecodedSource src(v, rules);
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

// An optional UUID straight from MessagePack: nil is absent; a 16-byte bin or a UUID text.
Result<std::optional<common::Uuid>> deserialize_opt_uuid_msgpack(MsgpackReader& r);

}  // namespace talvenor::codec
