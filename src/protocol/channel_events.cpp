/*
 * Builds event bodies from decoded values, with the kind's index choosing the variant alternative.
 * One reader is handed the index, one accepts known kinds alone, and the full reader also takes
 * unknown kinds; the MessagePack entry point decodes a value and passes it to the full reader.
 */
#include "protocol/channel_events.hpp"

#include "codec/tagged.hpp"

namespace talvenor::protocol {

codec::Result<ChannelEventBody> channel_event_payload_from_decoded(std::size_t kind,
                                                                   const codec::DecodedValue& data,
                                                                   bool held) {
  // Index 11 is the UnknownKind alternative, which has no entry in the table, so it is refused
  // along with anything higher.
  if (kind >= kChannelEventKindTexts.size())
    return std::unexpected(codec::custom_error("tagged body"));
  ChannelEventBody body;
  TV_TRY(codec::read_tagged_payload(
      kind, data, held ? codec::kHeldBufferedValue : codec::kBufferedValue, body.value));
  return body;
}

codec::Result<ChannelEventBody> tagged_channel_event_body_from_decoded(
    const codec::DecodedValue& v) {
  ChannelEventBody body;
  TV_TRY(
      codec::read_known_tagged(v, kChannelEventKindTexts, codec::kHeldBufferedValue, body.value));
  return body;
}

codec::Result<ChannelEventBody> read_channel_event_body(const codec::DecodedValue& v) {
  ChannelEventBody body;
  TV_TRY(codec::read_tagged_body(v, kChannelEventKindTexts, "ChannelEventBody",
                                 codec::kHeldBufferedValue, body.value));
  return body;
}

codec::Result<ChannelEventBody> read_channel_event_body_msgpack(codec::MsgpackReader& r) {
  codec::DecodedValue v;
  // Decoded whole first, since the data may precede the kind that tells how to read it.
  TV_TRY(r.read_decoded(v));
  return read_channel_event_body(v);
}

codec::Result<std::unique_ptr<ChannelEvent>> deserialize_channel_event_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<ChannelEvent>>(r);
}

}  // namespace talvenor::protocol
