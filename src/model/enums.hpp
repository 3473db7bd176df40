#pragma once
// The closed enumerations of the records in a buffered value: a text, or a map of one entry whose
// key names the value and whose value is nil, or {} where allowed. Data that came before its kind
// in an event body is read with kHeldBufferedValue, under which every enumeration takes {}.
#include <type_traits>

#include "codec/decoded_value.hpp"
#include "codec/record.hpp"
#include "codec/value_sources.hpp"

namespace talvenor::model {

inline constexpr codec::FormRules kHeldBufferedValue = [] {
  codec::FormRules r = codec::kBufferedValue;
  r.name = "held buffered value";
  return r;
}();

namespace detail {

inline bool is_held(const codec::FormRules& rules) { return &rules == &kHeldBufferedValue; }

// `empty_unit`: {} also stands for the unit value of the single-entry map form.
codec::Status enum_from_decoded(const codec::DecodedValue& v, const codec::EnumSpec& spec,
                                bool empty_unit, std::size_t& out);

template <class E, bool kAlwaysEmptyUnit = false>
struct EnumCodec {
  template <class Src>
  static codec::Status read(Src& s, E& out) {
    static constexpr codec::EnumSpec spec = codec::enum_spec_of<E>();
    std::size_t index = 0;
    if constexpr (std::is_same_v<Src, codec::DecodedSource>) {
      TV_TRY(enum_from_decoded(s.current(), spec, kAlwaysEmptyUnit || is_held(s.rules()), index));
    } else {
      codec::EnumPick pick;
      TV_TRY(s.read_enum(spec, pick));
      index = pick.index;
    }
    out = static_cast<E>(index);
    return {};
  }
  static void write_msgpack(codec::MsgpackWriter& w, E v) {
    w.write_str(codec::EnumTraits<E>::names[static_cast<std::size_t>(v)]);
  }
  static void write_json(codec::JsonWriter& w, E v) {
    w.string(codec::EnumTraits<E>::names[static_cast<std::size_t>(v)]);
  }
};

}  // namespace detail

// An enumeration value from a buffered value, `held` as above.
template <class E>
codec::Result<E> enum_value_from_decoded(const codec::DecodedValue& v, bool held = false) {
  codec::DecodedSource src(v, held ? kHeldBufferedValue : codec::kBufferedValue);
  E out{};
  TV_TRY(codec::ValueCodec<E>::read(src, out));
  return out;
}

}  // namespace talvenor::model
