#pragma once
// The events of one channel's timeline: the event envelope with its channel, sequence number,
// time and actor, and a body of one of eleven kinds, or the kind text of a kind this client does
// not read.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "codec/codec.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "codec/tagged.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"

namespace talvenor::protocol {

// Held in place: a batch of new messages then costs no allocation per event for the box. The
// constructors are written out so that a fresh event (the variant's first alternative) is made
// member by member, not zero-filled first as a value-initialized aggregate is.
struct MessageNewData {
  MessageNewData() {}
  explicit MessageNewData(model::Message m) : message(std::move(m)) {}
  model::Message message;
};
BOOST_DESCRIBE_STRUCT(MessageNewData, (), (message))

struct MessageEditData {
  std::uint64_t msg_seq = 0;
  std::string body;
  std::vector<model::Attachment> attachments;  // the whole list after the edit
  common::Timestamp edited_at;
  friend bool operator==(const MessageEditData&, const MessageEditData&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageEditData, (), (msg_seq, body, attachments, edited_at))

struct MessageDeleteData {
  std::uint64_t msg_seq = 0;
  common::Timestamp deleted_at;
  friend bool operator==(const MessageDeleteData&, const MessageDeleteData&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageDeleteData, (), (msg_seq, deleted_at))

struct ReactionData {
  std::uint64_t msg_seq = 0;
  std::string emoji;
  common::Uuid user;
  friend bool operator==(const ReactionData&, const ReactionData&) = default;
};
BOOST_DESCRIBE_STRUCT(ReactionData, (), (msg_seq, emoji, user))

struct PinData {
  std::uint64_t msg_seq = 0;
  common::Uuid by;
  friend bool operator==(const PinData&, const PinData&) = default;
};
BOOST_DESCRIBE_STRUCT(PinData, (), (msg_seq, by))

struct ChannelUpdateData {
  std::unique_ptr<model::Channel> channel;
};
BOOST_DESCRIBE_STRUCT(ChannelUpdateData, (), (channel))

struct MemberData {
  common::Uuid user;
  model::ChannelRole role = model::ChannelRole::Member;
  friend bool operator==(const MemberData&, const MemberData&) = default;
};
BOOST_DESCRIBE_STRUCT(MemberData, (), (user, role))

struct MemberLeaveData {
  common::Uuid user;
  std::optional<common::Uuid> removed_by;  // who removed the member, when someone did
  friend bool operator==(const MemberLeaveData&, const MemberLeaveData&) = default;
};
BOOST_DESCRIBE_STRUCT(MemberLeaveData, (), (user, removed_by))

// In body order; Unknown is the catch-all.
enum class ChannelEventKind : std::uint8_t {
  MessageNew,
  MessageEdit,
  MessageDelete,
  ReactionAdd,
  ReactionRemove,
  PinAdd,
  PinRemove,
  ChannelUpdate,
  MemberJoin,
  MemberUpdate,
  MemberLeave,
  Unknown,
};

inline constexpr std::array<std::string_view, 11> kChannelEventKindTexts = {
    "message.new",     "message.edit",  "message.delete", "reaction.add",
    "reaction.remove", "pin.add",       "pin.remove",     "channel.update",
    "member.join",     "member.update", "member.leave"};

struct ChannelEventBody {
  // The alternative's index is its ChannelEventKind.
  std::variant<MessageNewData, MessageEditData, MessageDeleteData, ReactionData, ReactionData,
               PinData, PinData, ChannelUpdateData, MemberData, MemberData, MemberLeaveData,
               model::UnknownKind>
      value;
  ChannelEventKind kind() const { return static_cast<ChannelEventKind>(value.index()); }
};

struct ChannelEvent {
  ChannelEvent() {}  // members by their initializers, without a zero-fill first (see MessageNewData)
  common::Uuid channel;
  std::uint64_t seq = 0;
  common::Timestamp at;
  std::optional<common::Uuid> actor;
  ChannelEventBody event;
};
BOOST_DESCRIBE_STRUCT(ChannelEvent, (), (channel, seq, at, actor, event))

// The payload of the kind with that index (0 to 10) from the body's data value; `held` when the
// data came before its kind.
codec::Result<ChannelEventBody> channel_event_payload_from_decoded(std::size_t kind,
                                                                   const codec::DecodedValue& data,
                                                                   bool held = false);
// One of the eleven known kinds; its errors are only ever dropped.
codec::Result<ChannelEventBody> tagged_channel_event_body_from_decoded(
    const codec::DecodedValue& v);
// The eleven kinds first, then the unknown kind; otherwise
// "data did not match any variant of untagged enum ChannelEventBody".
codec::Result<ChannelEventBody> read_channel_event_body(const codec::DecodedValue& v);
// The `event` field: the whole value buffered, then read as above.
codec::Result<ChannelEventBody> read_channel_event_body_msgpack(codec::MsgpackReader& r);
codec::Result<std::unique_ptr<ChannelEvent>> deserialize_channel_event_msgpack(
    codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::MessageNewData> {
  static constexpr auto spec = record_spec("MessageNewData");
};
template <>
struct codec::RecordTraits<protocol::MessageEditData> {
  static constexpr auto spec = record_spec("MessageEditData");
};
template <>
struct codec::RecordTraits<protocol::MessageDeleteData> {
  static constexpr auto spec = record_spec("MessageDeleteData");
};
template <>
struct codec::RecordTraits<protocol::ReactionData> {
  static constexpr auto spec = record_spec("ReactionData");
};
template <>
struct codec::RecordTraits<protocol::PinData> {
  static constexpr auto spec = record_spec("PinData");
};
template <>
struct codec::RecordTraits<protocol::ChannelUpdateData> {
  static constexpr auto spec = record_spec("ChannelUpdateData");
};
template <>
struct codec::RecordTraits<protocol::MemberData> {
  static constexpr auto spec = record_spec("MemberData");
};
template <>
struct codec::RecordTraits<protocol::MemberLeaveData> {
  static constexpr auto spec =
      record_spec("MemberLeaveData", defaulted(&protocol::MemberLeaveData::removed_by));
};

template <>
struct codec::ValueCodec<protocol::ChannelEventBody> {
  template <class Src>
  static codec::Status read(Src& s, protocol::ChannelEventBody& out) {
    if constexpr (std::is_same_v<Src, codec::MsgpackReader>) {
      if (codec::read_tagged_in_place(s, protocol::kChannelEventKindTexts, out.value)) return {};
    }
    codec::DecodedValue v;
    TV_TRY(s.read_decoded(v));
    out = TV_TRY(protocol::read_channel_event_body(v));
    return {};
  }
};

template <>
struct codec::RecordTraits<protocol::ChannelEvent> {
  static constexpr auto spec =
      record_spec("ChannelEvent", optional(&protocol::ChannelEvent::actor).may_be_missing_at_end());
};

// The envelope's identifiers may come as text, unlike the frame records around it.
template <>
struct codec::ValueCodec<protocol::ChannelEvent> {
  template <class Src>
  static codec::Status read(Src& s, protocol::ChannelEvent& out) {
    return codec::with_rules(s, codec::kEventStream, [&] { return codec::read_record(s, out); });
  }
};

}  // namespace talvenor
