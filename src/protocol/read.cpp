/*
 * Instantiates the generic record codec for the read marker, so field order and omission follow
 * its description and traits.
 */
#include "protocol/read.hpp"

namespace talvenor::protocol {

void serialize_read_msgpack(codec::MsgpackWriter& w, const Read& r) { codec::write_value(w, r); }
void serialize_read_msgpack_buf(codec::MsgpackWriter& w, const Read& r) {
  codec::write_value(w, r);
}
codec::Result<Read> deserialize_read_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Read>(r);
}

}  // namespace talvenor::protocol
