/*
 * Defines what a client frame can carry and how it is described to the codec. A payload struct is
 * placed in a ClientFrame, whose index finds the type text in kClientFrameTypes, and
 * encode_client_frame_bytes then writes the payload by its member description and RecordTraits.
 * Read brings its own serializer, and Other has neither description nor traits because its payload
 * is always empty. A new frame type needs a struct, a description, traits and the same position in
 * both the variant and the table, with Other kept last.
 */
#pragma once
// The frames the client sends, each with its payload record, and the encoding of one frame.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "common/expected.hpp"
#include "codec/error.hpp"
#include "codec/record.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "protocol/read.hpp"

namespace talvenor::protocol {

namespace client {

struct Hello {
  std::string session;
  common::Uuid device_id;
  std::uint64_t user_seq = 0;
  std::string client_version;
  std::vector<std::string> capabilities;
};
// Reflection sees just the members listed here, so a field added to the struct has to be added to
// this list too. The empty parentheses mean no base classes.
BOOST_DESCRIBE_STRUCT(Hello, (), (session, device_id, user_seq, client_version, capabilities))

struct AuthRefresh {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(AuthRefresh, (), (token))

struct ChannelsWarm {
  std::vector<common::Uuid> ids;
};
BOOST_DESCRIBE_STRUCT(ChannelsWarm, (), (ids))

struct ChannelEventsSince {
  common::Uuid channel;
  std::uint64_t seq = 0;
  // Empty is distinct from 0: an empty limit is omitted from the payload, while 0 is a value that
  // gets written.
  std::optional<std::uint32_t> limit;
};
BOOST_DESCRIBE_STRUCT(ChannelEventsSince, (), (channel, seq, limit))

struct MsgSend {
  // There is no seq here, unlike in MsgEdit and MsgDelete, because a new message gets its number
  // from the service, which returns it in MessageAck.
  common::Uuid channel;
  common::Uuid client_msg_id;
  std::string body;
  std::optional<std::uint64_t> thread_root_seq;
  // Three states: no value omits the field, an empty vector is written as an empty list, and a
  // filled one as its items.
  std::optional<std::vector<model::Attachment>> attachments;
};
BOOST_DESCRIBE_STRUCT(MsgSend, (), (channel, client_msg_id, body, thread_root_seq, attachments))

struct MsgEdit {
  common::Uuid channel;
  // Names the message only together with channel, as sequence numbers belong to one channel's
  // timeline.
  std::uint64_t seq = 0;
  std::string body;
  // Code that edits only the body must choose between no value, which omits the field, and an
  // empty vector, which sends a list of no attachments.
  std::optional<std::vector<model::Attachment>> attachments;
};
BOOST_DESCRIBE_STRUCT(MsgEdit, (), (channel, seq, body, attachments))

struct MsgDelete {
  common::Uuid channel;
  std::uint64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(MsgDelete, (), (channel, seq))

struct ReactionAdd {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::string emoji;
};
BOOST_DESCRIBE_STRUCT(ReactionAdd, (), (channel, seq, emoji))

struct ReactionRemove {
  // Same fields as ReactionAdd but a type of its own, so that assigning it to a ClientFrame
  // selects index 8 by type. One struct used for both alternatives would make that conversion
  // ambiguous.
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::string emoji;
};
BOOST_DESCRIBE_STRUCT(ReactionRemove, (), (channel, seq, emoji))

struct Typing {
  common::Uuid channel;
  std::optional<std::uint64_t> thread_root_seq;
};
BOOST_DESCRIBE_STRUCT(Typing, (), (channel, thread_root_seq))

struct PresenceSub {
  std::vector<common::Uuid> users;
};
BOOST_DESCRIBE_STRUCT(PresenceSub, (), (users))

struct CallRing {
  common::Uuid channel;
  common::Uuid call_id;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(CallRing, (), (channel, call_id, url))

struct CallAnswer {
  // CallAnswer and CallCancel also match field for field; the type alone decides whether
  // "call.answer" or "call.cancel" is sent.
  common::Uuid channel;
  common::Uuid call_id;
};
BOOST_DESCRIBE_STRUCT(CallAnswer, (), (channel, call_id))

struct CallDecline {
  common::Uuid channel;
  common::Uuid call_id;
  // An empty string is still a reply and is written; only a missing value omits the field.
  std::optional<std::string> reply;
};
BOOST_DESCRIBE_STRUCT(CallDecline, (), (channel, call_id, reply))

struct CallCancel {
  common::Uuid channel;
  common::Uuid call_id;
};
BOOST_DESCRIBE_STRUCT(CallCancel, (), (channel, call_id))

struct Ping {};
// Described even without members, since Ping is written through the same generic record path as
// the larger payloads.
BOOST_DESCRIBE_STRUCT(Ping, (), ())

struct Pong {};
BOOST_DESCRIBE_STRUCT(Pong, (), ())

// A frame of any other type, sent with an empty payload.
struct Other {
  // Becomes the frame type as it stands, with no check against the table: "ping" here goes out
  // under the same type as a Ping.
  std::string type;
};

}  // namespace client

// The alternative's index is the frame's tag.
using ClientFrame =
    std::variant<client::Hello, client::AuthRefresh, client::ChannelsWarm,
                 client::ChannelEventsSince, client::MsgSend, client::MsgEdit, client::MsgDelete,
                 client::ReactionAdd, client::ReactionRemove, Read, client::Typing,
                 client::PresenceSub, client::CallRing, client::CallAnswer, client::CallDecline,
                 client::CallCancel, client::Ping, client::Pong, client::Other>;

// Must follow the order of ClientFrame: index 3 is ChannelEventsSince and "channel.events_since".
// Two swapped entries would still compile and send payloads under the wrong type. Its 18 entries
// cover every alternative but the last, Other.
inline constexpr std::array<std::string_view, 18> kClientFrameTypes = {
    "hello",       "auth.refresh", "channels.warm", "channel.events_since", "msg.send",
    "msg.edit",    "msg.delete",   "reaction.add",  "reaction.remove",      "read",
    "typing",      "presence.sub", "call.ring",     "call.answer",          "call.decline",
    "call.cancel", "ping",         "pong"};

// The frame type text: the table's, or the text an Other carries.
std::string_view client_frame_type(const ClientFrame& frame);

// One frame in its envelope, as the bytes of one binary message; a request id of 0 is none.
// Fails with TooLarge past the frame limit.
codec::CodecResult<std::string> encode_client_frame_bytes(const ClientFrame& frame,
                                                                        std::uint32_t request_id);

}  // namespace talvenor::protocol

namespace talvenor {

// These specializations stand beside the types because the language requires them to be declared
// before their first use would instantiate the primary template.
template <>
struct codec::RecordTraits<protocol::client::Hello> {
  // The name is the record's, not the frame type "hello". With no field rules given, each member
  // gets the codec's default handling.
  static constexpr auto spec = record_spec("Hello");
};
template <>
struct codec::RecordTraits<protocol::client::AuthRefresh> {
  static constexpr auto spec = record_spec("AuthRefresh");
};
template <>
struct codec::RecordTraits<protocol::client::ChannelsWarm> {
  static constexpr auto spec = record_spec("ChannelsWarm");
};
template <>
struct codec::RecordTraits<protocol::client::ChannelEventsSince> {
  static constexpr auto spec =
      record_spec("ChannelEventsSince",
                  optional(&protocol::client::ChannelEventsSince::limit).omit_when_absent());
};
template <>
struct codec::RecordTraits<protocol::client::MsgSend> {
  // The two rules work separately, so a message may carry a thread root without attachments, or
  // the reverse.
  static constexpr auto spec = record_spec(
      "MsgSend", optional(&protocol::client::MsgSend::thread_root_seq).omit_when_absent(),
      optional(&protocol::client::MsgSend::attachments).omit_when_absent());
};
template <>
struct codec::RecordTraits<protocol::client::MsgEdit> {
  static constexpr auto spec =
      record_spec("MsgEdit", optional(&protocol::client::MsgEdit::attachments).omit_when_absent());
};
template <>
struct codec::RecordTraits<protocol::client::MsgDelete> {
  static constexpr auto spec = record_spec("MsgDelete");
};
template <>
struct codec::RecordTraits<protocol::client::ReactionAdd> {
  static constexpr auto spec = record_spec("ReactionAdd");
};
template <>
struct codec::RecordTraits<protocol::client::ReactionRemove> {
  static constexpr auto spec = record_spec("ReactionRemove");
};
template <>
struct codec::RecordTraits<protocol::client::Typing> {
  // Only thread_root_seq has a rule; channel is always part of the payload.
  static constexpr auto spec = record_spec(
      "Typing", optional(&protocol::client::Typing::thread_root_seq).omit_when_absent());
};
template <>
struct codec::RecordTraits<protocol::client::PresenceSub> {
  static constexpr auto spec = record_spec("PresenceSub");
};
template <>
struct codec::RecordTraits<protocol::client::CallRing> {
  static constexpr auto spec = record_spec("CallRing");
};
template <>
struct codec::RecordTraits<protocol::client::CallAnswer> {
  static constexpr auto spec = record_spec("CallAnswer");
};
template <>
struct codec::RecordTraits<protocol::client::CallDecline> {
  static constexpr auto spec = record_spec(
      "CallDecline", optional(&protocol::client::CallDecline::reply).omit_when_absent());
};
template <>
struct codec::RecordTraits<protocol::client::CallCancel> {
  static constexpr auto spec = record_spec("CallCancel");
};
// The visit in encode_client_frame_bytes instantiates the generic write for Ping and Pong as well,
// so they have specs despite having no fields.
template <>
struct codec::RecordTraits<protocol::client::Ping> {
  static constexpr auto spec = record_spec("Ping");
};
template <>
struct codec::RecordTraits<protocol::client::Pong> {
  static constexpr auto spec = record_spec("Pong");
};

}  // namespace talvenor
