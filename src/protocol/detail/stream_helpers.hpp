#pragma once
// Small generic pieces the frame records need beyond the record engine: records read with the
// event rules, tuple structs (array form only), and values read from a buffered value.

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

// A record read straight from the frame with the event rules: identifiers may also come as text
// in one of the standard forms. The reader's own rules hold again afterwards.
template <class T>
codec::Status read_record_with_text_uuids(codec::MsgpackReader& s, T& out) {
  const codec::FormRules& outer = s.rules();
  s.set_rules(codec::kEventStream);
  codec::Status st = codec::read_record(s, out);
  s.set_rules(outer);
  return st;
}

// A record that exists only as an array of exactly its fields ("tuple struct {name}").
template <class Src, class T>
codec::Status read_tuple_record(Src& s, T& out, std::string_view name) {
  constexpr std::size_t N = boost::mp11::mp_size<codec::members_of<T>>::value;
  codec::Open o;
  bool opened = false;
  if constexpr (std::is_same_v<Src, codec::MsgpackReader>)
    opened = codec::detail::MsgpackFast::open_array(s, o);
  if (!opened) {
    codec::Header h = TV_TRY(s.peek());
    if (h.kind != codec::Kind::Array && h.kind != codec::Kind::Bin) {
      TV_TRY(s.take());
      std::string found = TV_TRY(s.describe_taken(h));
      return std::unexpected(codec::invalid_type(found, fmt::format("tuple struct {}", name)));
    }
    o = TV_TRY(s.open_list());
  }
  std::size_t i = 0;
  if constexpr (std::is_same_v<Src, codec::MsgpackReader>) {
    if (opened) {
      i = codec::detail::read_plain_fields(s, out, o.count);
      o.index += static_cast<std::uint32_t>(i);
    }
  }
  for (; i < N; ++i) {
    if (!TV_TRY(s.next_element(o))) break;
    TV_TRY(codec::detail::read_field(s, out, i));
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
