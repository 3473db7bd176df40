#pragma once
// The serialized forms of a Timestamp: RFC 3339 text in JSON, integer microseconds in MessagePack
// (text when the writer is human-readable), and the readers that take either.

#include <optional>

#include "codec/decoded_value.hpp"
#include "codec/error.hpp"
#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "common/time.hpp"

namespace talvenor::codec {

void serialize_timestamp_json(common::Timestamp t, JsonWriter& w);
void serialize_timestamp_msgpack(common::Timestamp t, MsgpackWriter& w);
// The same bytes for the writer that owns its buffer.
void serialize_timestamp_msgpack_buf(common::Timestamp t, MsgpackWriter& w);

Result<common::Timestamp> timestamp_from_value(const JsonValue& v);
// JSON null is no value.
Result<std::optional<common::Timestamp>> opt_timestamp_from_value(const JsonValue& v);
Result<common::Timestamp> deserialize_timestamp_msgpack(MsgpackReader& r);
// From a buffered value the reader owns, or one borrowed from a larger value.
Result<common::Timestamp> deserialize_timestamp_content(DecodedValue&& v);
Result<common::Timestamp> deserialize_timestamp_content_ref(const DecodedValue& v);

}  // namespace talvenor::codec
