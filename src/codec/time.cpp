/*
 * Gives timestamps free functions over the codec's writers and sources. Each write hands over to
 * the writer's own timestamp call. Each read ends in a read_timestamp call: on a JsonTreeSource
 * for a JSON tree, on a DecodedSource for a buffered value, or on the MessagePack reader itself.
 */
#include "codec/time.hpp"

#include "codec/value_sources.hpp"

namespace talvenor::codec {

void serialize_timestamp_json(common::Timestamp t, JsonWriter& w) { w.timestamp(t); }
void serialize_timestamp_msgpack(common::Timestamp t, MsgpackWriter& w) { w.write_timestamp(t); }
void serialize_timestamp_msgpack_buf(common::Timestamp t, MsgpackWriter& w) {
  w.write_timestamp(t);
}

Result<common::Timestamp> timestamp_from_value(const JsonValue& v) {
  // The tree source only moves strings out for text fields; a timestamp leaves it intact.
  JsonTreeSource src(const_cast<JsonValue&>(v));
  common::Timestamp t;
  TV_TRY(src.read_timestamp(t));
  return t;
}

Result<std::optional<common::Timestamp>> opt_timestamp_from_value(const JsonValue& v) {
  // Null is taken out first, since read_timestamp refuses it as a wrong type.
  if (v.is_null()) return std::optional<common::Timestamp>();
  return std::optional<common::Timestamp>(TV_TRY(timestamp_from_value(v)));
}

Result<common::Timestamp> deserialize_timestamp_msgpack(MsgpackReader& r) {
  common::Timestamp t;
  TV_TRY(r.read_timestamp(t));
  return t;
}

Result<common::Timestamp> deserialize_timestamp_content_ref(const DecodedValue& v) {
  DecodedSource src(v);
  common::Timestamp t;
  TV_TRY(src.read_timestamp(t));
  return t;
}

// A named rvalue reference is an lvalue, so nothing is moved out of it here.
Result<common::Timestamp> deserialize_timestamp_content(DecodedValue&& v) {
  return deserialize_timestamp_content_ref(v);
}

}  // namespace talvenor::codec
