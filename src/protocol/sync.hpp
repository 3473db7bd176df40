/*
 * Holds the sync records and the traits that steer their decoding. Most are plain records read
 * through their described fields, but ChannelStateRow has its own codec that reads it as a tuple,
 * and ResyncReason is an enumeration with a catch-all. The two batch records nest ChannelEvent and
 * UserEvent, so reading a batch also runs the codecs of those types.
 */
#pragma once
// The frames that keep the client's copy of the user's channels and events in step: channel state
// snapshots, channel event batches, bumps, user event batches and resync requests.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "codec/tuple.hpp"
#include "common/uuid.hpp"
#include "protocol/channel_events.hpp"
#include "protocol/user_events.hpp"

namespace talvenor::protocol {

// Positional: always an array of exactly these four elements on the wire.
struct ChannelStateRow {
  common::Uuid channel;
  std::uint64_t last_seq = 0;
  std::uint64_t last_read_seq = 0;
  std::uint32_t mention_count = 0;
  friend bool operator==(const ChannelStateRow&, const ChannelStateRow&) = default;
};
// The row is positional, so this order is a wire contract: element 0 is the channel and element 3
// the mention count. Swapping the two sequence numbers would still compile and decode, but with
// their meanings exchanged.
BOOST_DESCRIBE_STRUCT(ChannelStateRow, (), (channel, last_seq, last_read_seq, mention_count))

struct ChannelsState {
  std::vector<ChannelStateRow> channels;
  bool more = false;  // further frames of the same snapshot follow
  friend bool operator==(const ChannelsState&, const ChannelsState&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelsState, (), (channels, more))

struct ChannelEvents {
  common::Uuid channel;
  std::vector<ChannelEvent> events;
  bool more = false;
};
BOOST_DESCRIBE_STRUCT(ChannelEvents, (), (channel, events, more))

struct ChannelBump {
  // A bump gives only a position in the channel and a mention flag; the event itself is not in the
  // record.
  common::Uuid channel;
  std::uint64_t seq = 0;
  bool mention = false;
  friend bool operator==(const ChannelBump&, const ChannelBump&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelBump, (), (channel, seq, mention))

struct UserEvents {
  // UserEvent holds its body in a variant with owning pointers, so a batch can be moved but not
  // copied, and the record defines no equality.
  std::vector<UserEvent> events;
  bool more = false;
};
BOOST_DESCRIBE_STRUCT(UserEvents, (), (events, more))

// Every text other than "user_seq_gone", and every index other than 0, is Other.
enum class ResyncReason : std::uint8_t { UserSeqGone, Other };

struct ResyncRequired {
  // Starting from Other means that a record not yet read claims no specific reason.
  ResyncReason reason = ResyncReason::Other;
  friend bool operator==(const ResyncRequired&, const ResyncRequired&) = default;
};
BOOST_DESCRIBE_STRUCT(ResyncRequired, (), (reason))

codec::Result<ChannelsState> deserialize_channels_state_msgpack(codec::MsgpackReader& r);
codec::Result<std::vector<ChannelStateRow>> deserialize_channel_state_rows_msgpack(
    codec::MsgpackReader& r);
codec::Result<ChannelEvents> deserialize_channel_events_msgpack(codec::MsgpackReader& r);
codec::Result<ChannelBump> deserialize_channel_bump_msgpack(codec::MsgpackReader& r);
codec::Result<UserEvents> deserialize_user_events_msgpack(codec::MsgpackReader& r);
codec::Result<ResyncRequired> deserialize_resync_required_msgpack(codec::MsgpackReader& r);
codec::Result<ResyncReason> deserialize_resync_reason_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::ValueCodec<protocol::ChannelStateRow> {
  template <class Src>
  static codec::Status read(Src& s, protocol::ChannelStateRow& out) {
    // This codec replaces the general record reading for the row, which would also accept a map.
    return codec::read_tuple_struct(s, out, "ChannelStateRow");
  }
};
template <>
struct codec::RecordTraits<protocol::ChannelStateRow> {
  // Repeats the name passed to read_tuple_struct above; a rename has to change both.
  static constexpr auto spec = record_spec("ChannelStateRow");
};
template <>
struct codec::RecordTraits<protocol::ChannelsState> {
  static constexpr auto spec = record_spec("ChannelsState");
};
template <>
struct codec::RecordTraits<protocol::ChannelEvents> {
  static constexpr auto spec = record_spec("ChannelEvents");
};
template <>
struct codec::RecordTraits<protocol::ChannelBump> {
  static constexpr auto spec = record_spec("ChannelBump");
};
template <>
struct codec::RecordTraits<protocol::UserEvents> {
  static constexpr auto spec = record_spec("UserEvents");
};
template <>
struct codec::EnumTraits<protocol::ResyncReason> {
  static constexpr std::string_view name = "ResyncReason";
  // The position of a text is the value of its enumerator: "user_seq_gone" is at 0, which is
  // UserSeqGone. Other is 1, one past the table, and has no text. A new reason therefore goes
  // before Other in the enumeration and at the same position here.
  static constexpr std::array<std::string_view, 1> names = {"user_seq_gone"};
  // Lets a reason this client does not know decode as Other, so the resync request still gets
  // through instead of failing on its reason.
  static constexpr bool catch_all = true;
};
template <>
struct codec::RecordTraits<protocol::ResyncRequired> {
  static constexpr auto spec = record_spec("ResyncRequired");
};

}  // namespace talvenor
