#pragma once
// Small generic pieces the frame records need beyond the record engine: a reader that also takes
// identifiers as text, tuple structs (array form only), and records read from a buffered value.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/forms.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "codec/uuid_text.hpp"
#include "codec/value_sources.hpp"
#include "common/expected.hpp"
#include "common/unicode.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol::detail {

// The frame stream's rules, except that an identifier may also come as text in one of the
// standard forms. Copy a reader in, read, and copy it back.
class TextUuidReader : public codec::MsgpackReader {
 public:
  explicit TextUuidReader(const codec::MsgpackReader& at) : codec::MsgpackReader(at) {}

  codec::Status read_uuid(common::Uuid& out) {
    codec::Header h = TV_TRY(peek());
    if (h.kind != codec::Kind::Str) return codec::MsgpackReader::read_uuid(out);
    TV_TRY(take());
    std::string_view text = TV_TRY(payload(h.len));
    out = common::is_valid_utf8(text) ? TV_TRY(codec::parse_uuid_text(text))
                                      : TV_TRY(codec::detail::uuid_from_byte_view(text));
    return {};
  }
};

template <codec::Form F, class T>
codec::Status read_record_with_text_uuids(codec::MsgpackReader& s, T& out) {
  TextUuidReader sub(s);
  codec::Status st = codec::read_record<F>(sub, out);
  static_cast<codec::MsgpackReader&>(s) = sub;
  return st;
}

// A record that exists only as an array of exactly its fields ("tuple struct {name}").
template <codec::Form F, class Src, class T>
codec::Status read_tuple_record(Src& s, T& out, std::string_view name) {
  constexpr std::size_t N = boost::mp11::mp_size<codec::members_of<T>>::value;
  codec::Header h = TV_TRY(s.peek());
  if (h.kind != codec::Kind::Array && h.kind != codec::Kind::Bin) {
    TV_TRY(s.take());
    std::string found = TV_TRY(s.describe_taken(h));
    return std::unexpected(codec::invalid_type(found, fmt::format("tuple struct {}", name)));
  }
  codec::Open o = TV_TRY(s.open_list());
  std::size_t i = 0;
  for (; i < N; ++i) {
    if (!TV_TRY(s.next_element(o))) break;
    TV_TRY(codec::detail::read_field<F>(s, out, i));
  }
  if (i < N)
    return std::unexpected(codec::invalid_length(
        i, fmt::format("tuple struct {} with {} element{}", name, N, N == 1 ? "" : "s")));
  TV_TRY(s.finish_array_record(o, N));
  return s.close(o);
}

// A buffered value read as data that came before its kind and was held: enumerations inside it
// also take an empty map as the unit value of their single-entry map form.
class HeldDecodedSource : public codec::DecodedSource {
 public:
  using codec::DecodedSource::DecodedSource;

  codec::Status read_enum(const codec::EnumSpec& spec, codec::EnumPick& out) {
    const codec::DecodedValue& v = current();
    if (v.kind == codec::DecodedValue::Kind::Map && v.map_size() == 1 &&
        v.value(0).kind == codec::DecodedValue::Kind::Map && v.value(0).map_size() == 0) {
      codec::DecodedValue unit = v;
      unit.items[1] = codec::DecodedValue::nil();
      return codec::DecodedSource(unit, rules()).read_enum(spec, out);
    }
    return codec::DecodedSource::read_enum(spec, out);
  }
};

// A value read out of a buffered value by the buffered-value rules.
template <class T>
codec::Result<T> read_buffered(const codec::DecodedValue& v, bool held = false) {
  T out{};
  if (held) {
    HeldDecodedSource src(v);
    TV_TRY(codec::read_value(src, out));
  } else {
    codec::DecodedSource src(v);
    TV_TRY(codec::read_value(src, out));
  }
  return out;
}

// Keys and kinds inside a buffered value: an index counts only in the 8- and 64-bit encodings.
inline bool is_index(const codec::DecodedValue& v) {
  return v.kind == codec::DecodedValue::Kind::UInt && (v.width == 8 || v.width == 64);
}
inline bool is_text_or_bytes(const codec::DecodedValue& v) {
  return v.kind == codec::DecodedValue::Kind::Str || v.kind == codec::DecodedValue::Kind::Bin;
}
inline bool names_key(const codec::DecodedValue& k, std::string_view name, std::uint64_t index) {
  if (is_text_or_bytes(k)) return k.bytes == name;
  return is_index(k) && k.u == index;
}

}  // namespace talvenor::protocol::detail
