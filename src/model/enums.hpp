#pragma once
// The closed enumerations of the records in a buffered value, read by the codec's one enumeration
// rule: a text, or a map of one entry whose key names the value and whose value is nil, or {} where
// allowed. Data that came before its kind in an event body is read with codec::kHeldBufferedValue,
// under which every enumeration takes {}.

#include "codec/decoded_value.hpp"
#include "codec/record.hpp"
#include "codec/value_sources.hpp"

namespace talvenor::model {

using codec::kHeldBufferedValue;

// An enumeration value from a buffered value, `held` as above.
template <class E>
codec::Result<E> enum_value_from_decoded(const codec::DecodedValue& v, bool held = false) {
  codec::DecodedSource src(v, held ? kHeldBufferedValue : codec::kBufferedValue);
  E out{};
  TV_TRY(codec::read_value(src, out));
  return out;
}

}  // namespace talvenor::model
