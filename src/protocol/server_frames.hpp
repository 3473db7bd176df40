#pragma once
// Every binary websocket message the service sends is one frame {t, r?, d}. decode_server_frame
// checks the envelope and reads the payload by its type into one of 24 kinds, or the catch-all
// that keeps the text of a type this client does not know.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "common/expected.hpp"
#include "codec/error.hpp"
#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "protocol/acks.hpp"
#include "protocol/channel_events.hpp"
#include "protocol/error_body.hpp"
#include "protocol/presence.hpp"
#include "protocol/session.hpp"
#include "protocol/signals.hpp"
#include "protocol/sync.hpp"
#include "protocol/user_events.hpp"
#include "protocol/welcome.hpp"

namespace talvenor::protocol {

// The payload of the frames that carry no data.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

// In frame-kind order.
enum class ServerFrameKind : std::uint8_t {
  Welcome,
  UserEvents,
  ResyncRequired,
  ChannelsState,
  ChannelEvents,
  ChannelEvent,
  ChannelBump,
  UserEvent,
  MsgAck,
  Ack,
  Presence,
  PresenceList,
  Typing,
  CallRing,
  CallAnswer,
  CallDecline,
  CallCancel,
  AuthRefreshed,
  SessionExpired,
  SessionRevoked,
  Moved,
  Ping,
  Pong,
  Error,
  Unknown,
};
BOOST_DESCRIBE_ENUM(ServerFrameKind, Welcome, UserEvents, ResyncRequired, ChannelsState,
                    ChannelEvents, ChannelEvent, ChannelBump, UserEvent, MsgAck, Ack, Presence,
                    PresenceList, Typing, CallRing, CallAnswer, CallDecline, CallCancel,
                    AuthRefreshed, SessionExpired, SessionRevoked, Moved, Ping, Pong, Error,
                    Unknown)

// The frame type texts of the 24 known kinds, in kind order.
inline constexpr std::array<std::string_view, 24> kServerFrameTypes = {"welcome",
                                                                       "user.events",
                                                                       "resync.required",
                                                                       "channels.state",
                                                                       "channel.events",
                                                                       "channel.event",
                                                                       "channel.bump",
                                                                       "user.event",
                                                                       "msg.ack",
                                                                       "ack",
                                                                       "presence",
                                                                       "presence.list",
                                                                       "typing",
                                                                       "call.ring",
                                                                       "call.answer",
                                                                       "call.decline",
                                                                       "call.cancel",
                                                                       "auth.refreshed",
                                                                       "session.expired",
                                                                       "session.revoked",
                                                                       "moved",
                                                                       "ping",
                                                                       "pong",
                                                                       "error"};

// The kind a type text selects: an exact, whole, case-sensitive match, else Unknown.
ServerFrameKind server_frame_kind(std::string_view type);

// The frame kinds without data.
struct NoData {};

struct ServerFrame {
  // The alternative's index is the ServerFrameKind; the large payloads sit behind owning
  // pointers so that a frame moves cheaply.
  using Payload =
      std::variant<std::unique_ptr<Welcome>, UserEvents, ResyncRequired, ChannelsState,
                   ChannelEvents, std::unique_ptr<ChannelEvent>, ChannelBump,
                   std::unique_ptr<UserEvent>, MessageAck, Ack, std::unique_ptr<Presence>,
                   PresenceList, Typing, std::unique_ptr<CallRinging>, std::unique_ptr<CallUpdate>,
                   std::unique_ptr<CallUpdate>, std::unique_ptr<CallUpdate>, AuthRefreshed, NoData,
                   SessionRevoked, Moved, NoData, NoData, std::unique_ptr<ErrorBody>, std::string>;
  Payload payload;

  ServerFrameKind kind() const { return static_cast<ServerFrameKind>(payload.index()); }
  template <ServerFrameKind K>
  auto& get() {
    return std::get<static_cast<std::size_t>(K)>(payload);
  }
  template <ServerFrameKind K>
  const auto& get() const {
    return std::get<static_cast<std::size_t>(K)>(payload);
  }
  // The type text of an unknown frame.
  const std::string& unknown_type() const { return get<ServerFrameKind::Unknown>(); }
};

struct DecodedServerFrame {
  ServerFrame frame;
  std::uint32_t request_id = 0;  // 0: the envelope had none
};

// One complete binary websocket message; nothing of the input is kept.
codec::CodecResult<DecodedServerFrame> decode_server_frame(std::string_view bytes);
// The payload `d` of a frame of type `type`, with the reader standing at it.
codec::Result<ServerFrame> decode_server_payload(std::string_view type, codec::MsgpackReader& r);

codec::Result<Empty> deserialize_empty_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::Empty> {
  static constexpr auto spec = record_spec("Empty");
};

// A record without fields: every map entry is skipped, and only an empty array is taken. Unlike
// other records, binary data is no array of bytes here.
template <>
struct codec::ValueCodec<protocol::Empty> {
  template <class Src>
  static codec::Status read(Src& s, protocol::Empty&) {
    codec::Header h = TV_TRY(s.peek());
    if (h.kind == codec::Kind::Bin) {
      TV_TRY(s.take());
      return std::unexpected(codec::invalid_type(codec::kFoundBytes, codec::struct_text("Empty")));
    }
    codec::Open o = TV_TRY(s.open_record("Empty"));
    if (o.is_map) {
      codec::Key key;
      while (TV_TRY(s.next_key(o, key))) TV_TRY(s.skip_value());
    } else {
      TV_TRY(s.finish_array_record(o, 0));
    }
    return s.close(o);
  }
};

}  // namespace talvenor
