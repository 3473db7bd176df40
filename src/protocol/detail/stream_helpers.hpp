#pragma once
// Small generic pieces the frame records need beyond the record engine: a reader that also takes
// identifiers as text, tuple structs (array form only), and values read from a buffered value.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/codec.hpp"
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
#include "model/enums.hpp"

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

// A value read out of a buffered value by the buffered-value rules; `held` for data that came
// before its kind, inside which enumerations also take {} as their unit value.
template <class T>
codec::Result<T> read_buffered(const codec::DecodedValue& v, bool held = false) {
  return codec::from_decoded<T>(v, held ? model::kHeldBufferedValue : codec::kBufferedValue);
}

}  // namespace talvenor::protocol::detail
