#pragma once
// Values the frame records read out of a buffered value.

#include <cstddef>
#include <string>
#include <string_view>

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

// A value read out of a buffered value by the buffered-value rules; `held` for data that came
// before its kind, inside which enumerations also take {} as their unit value.
template <class T>
codec::Result<T> read_buffered(const codec::DecodedValue& v, bool held = false) {
  return codec::from_decoded<T>(v, held ? model::kHeldBufferedValue : codec::kBufferedValue);
}

}  // namespace talvenor::protocol::detail
