#pragma once
// The service's answers to client frames that carried a request id.

#include <cstdint>
#include <optional>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol {

// The identity the service gave a sent message.
struct MessageAck {
  common::Uuid channel;
  std::uint64_t seq = 0;
  common::Uuid id;
  common::Timestamp created_at;
  friend bool operator==(const MessageAck&, const MessageAck&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageAck, (), (channel, seq, id, created_at))

struct Ack {
  std::optional<std::uint64_t> seq;
  friend bool operator==(const Ack&, const Ack&) = default;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (seq))

codec::Result<MessageAck> deserialize_message_ack_msgpack(codec::MsgpackReader& r);
codec::Result<Ack> deserialize_ack_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::MessageAck> {
  static constexpr auto spec = record_spec("MessageAck");
};
template <>
struct codec::RecordTraits<protocol::Ack> {
  static constexpr auto spec = record_spec("Ack", defaulted(&protocol::Ack::seq));
};

}  // namespace talvenor
