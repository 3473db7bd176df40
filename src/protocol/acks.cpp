/*
 * Gives both ack records plain functions over the generic MessagePack reader, whose errors pass
 * through unchanged.
 */
#include "protocol/acks.hpp"

namespace talvenor::protocol {

codec::Result<MessageAck> deserialize_message_ack_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<MessageAck>(r);
}
codec::Result<Ack> deserialize_ack_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Ack>(r);
}

}  // namespace talvenor::protocol
