#include "protocol/channel_events.hpp"

#include "codec/tagged.hpp"
#include "protocol/detail/stream_helpers.hpp"

namespace talvenor::protocol {

namespace {

template <std::size_t I, class T>
codec::Result<ChannelEventBody> body_of(const codec::DecodedValue& data, bool held) {
  ChannelEventBody body;
  body.value.template emplace<I>(TV_TRY(detail::read_buffered<T>(data, held)));
  return body;
}

}  // namespace

codec::Result<ChannelEventBody> channel_event_payload_from_decoded(std::size_t kind,
                                                                   const codec::DecodedValue& data,
                                                                   bool held) {
  switch (static_cast<ChannelEventKind>(kind)) {
    case ChannelEventKind::MessageNew:
      return body_of<0, MessageNewData>(data, held);
    case ChannelEventKind::MessageEdit:
      return body_of<1, MessageEditData>(data, held);
    case ChannelEventKind::MessageDelete:
      return body_of<2, MessageDeleteData>(data, held);
    case ChannelEventKind::ReactionAdd:
      return body_of<3, ReactionData>(data, held);
    case ChannelEventKind::ReactionRemove:
      return body_of<4, ReactionData>(data, held);
    case ChannelEventKind::PinAdd:
      return body_of<5, PinData>(data, held);
    case ChannelEventKind::PinRemove:
      return body_of<6, PinData>(data, held);
    case ChannelEventKind::ChannelUpdate:
      return body_of<7, ChannelUpdateData>(data, held);
    case ChannelEventKind::MemberJoin:
      return body_of<8, MemberData>(data, held);
    case ChannelEventKind::MemberUpdate:
      return body_of<9, MemberData>(data, held);
    case ChannelEventKind::MemberLeave:
      return body_of<10, MemberLeaveData>(data, held);
    case ChannelEventKind::Unknown:
      break;
  }
  return std::unexpected(codec::custom_error("tagged body"));
}

codec::Result<ChannelEventBody> tagged_channel_event_body_from_decoded(
    const codec::DecodedValue& v) {
  auto parts = TV_TRY(codec::split_tagged(v, kChannelEventKindTexts));
  return channel_event_payload_from_decoded(parts.kind, *parts.data, parts.data_first);
}

codec::Result<ChannelEventBody> read_channel_event_body(const codec::DecodedValue& v) {
  if (!codec::names_other_kind(v, kChannelEventKindTexts)) {
    if (auto known = tagged_channel_event_body_from_decoded(v)) return known;
  }
  if (auto unknown = model::unknown_kind_from_decoded(v)) {
    ChannelEventBody body;
    body.value.emplace<model::UnknownKind>(std::move(*unknown));
    return body;
  }
  return std::unexpected(codec::no_variant_matched("ChannelEventBody"));
}

codec::Result<ChannelEventBody> read_channel_event_body_msgpack(codec::MsgpackReader& r) {
  codec::DecodedValue v;
  TV_TRY(r.read_decoded(v));
  return read_channel_event_body(v);
}

codec::Result<std::unique_ptr<ChannelEvent>> deserialize_channel_event_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<ChannelEvent>>(r);
}

}  // namespace talvenor::protocol
