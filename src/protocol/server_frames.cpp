/*
 * Decodes one server frame from its bytes. The size is checked first, then the envelope map is
 * walked key by key, and the type text picks the reader that consumes the payload directly from
 * the same MessagePack reader. That is why the type has to precede the payload. Unknown types
 * still decode, keeping just their text, while malformed envelopes, failing payloads and leftover
 * bytes are errors.
 */
#include "protocol/server_frames.hpp"
#include "common/expected.hpp"

#include <array>

#include "protocol/envelope.hpp"

namespace talvenor::protocol {

namespace {

using codec::Kind;

// The 24 texts are 3 to 15 bytes long; by length at most three of them remain to compare.
constexpr auto kTypesByLength = [] {
  // Rows are indexed by text length, 0 to 15, and -1 marks a free slot. A fourth type of the same
  // length would be left out and decode as Unknown.
  std::array<std::array<std::int8_t, 3>, 16> table{};
  for (auto& row : table) row = {-1, -1, -1};
  for (std::size_t i = 0; i < kServerFrameTypes.size(); ++i) {
    for (auto& slot : table[kServerFrameTypes[i].size()]) {
      if (slot < 0) {
        slot = static_cast<std::int8_t>(i);
        break;
      }
    }
  }
  return table;
}();

template <ServerFrameKind K, class T>
ServerFrame frame_of(T&& payload) {
  ServerFrame f;
  // The alternative is chosen by index because several kinds carry the same payload type, such as
  // the empty ones. The payload's alternatives must therefore keep the order of the enumerators.
  f.payload.emplace<static_cast<std::size_t>(K)>(std::forward<T>(payload));
  return f;
}

// Each payload is read by its own reader, compiled once in its own file.
template <ServerFrameKind K, class T>
codec::Result<ServerFrame> read_as(codec::MsgpackReader& r,
                                   codec::Result<T> (*reader)(codec::MsgpackReader&)) {
  return frame_of<K>(TV_TRY(reader(r)));
}

template <ServerFrameKind K>
codec::Result<ServerFrame> read_empty(codec::MsgpackReader& r) {
  // The payload is still read, so that the reader moves past it and a malformed one fails the
  // frame.
  TV_TRY(deserialize_empty_msgpack(r));
  return frame_of<K>(NoData{});
}

}  // namespace

ServerFrameKind server_frame_kind(std::string_view type) {
  // Guards the table lookup: a text of 16 bytes or more has no row.
  if (type.size() >= kTypesByLength.size()) return ServerFrameKind::Unknown;
  for (std::int8_t i : kTypesByLength[type.size()]) {
    if (i < 0) break;
    if (codec::same_text(kServerFrameTypes[static_cast<std::size_t>(i)], type))
      return static_cast<ServerFrameKind>(i);
  }
  return ServerFrameKind::Unknown;
}

codec::Result<Empty> deserialize_empty_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Empty>(r);
}

codec::Result<ServerFrame> decode_server_payload(std::string_view type, codec::MsgpackReader& r) {
  using K = ServerFrameKind;
  switch (server_frame_kind(type)) {
    case K::Welcome:
      return read_as<K::Welcome>(r, deserialize_welcome_msgpack);
    case K::UserEvents:
      return read_as<K::UserEvents>(r, deserialize_user_events_msgpack);
    case K::ResyncRequired:
      return read_as<K::ResyncRequired>(r, deserialize_resync_required_msgpack);
    case K::ChannelsState:
      return read_as<K::ChannelsState>(r, deserialize_channels_state_msgpack);
    case K::ChannelEvents:
      return read_as<K::ChannelEvents>(r, deserialize_channel_events_msgpack);
    case K::ChannelEvent:
      return read_as<K::ChannelEvent>(r, deserialize_channel_event_msgpack);
    case K::ChannelBump:
      return read_as<K::ChannelBump>(r, deserialize_channel_bump_msgpack);
    // This reader returns the event by value while the frame holds it through a pointer, so it is
    // moved to the heap here instead of going through read_as.
    case K::UserEvent: {
      auto event = TV_TRY(deserialize_user_event_msgpack(r));
      return frame_of<K::UserEvent>(std::make_unique<UserEvent>(std::move(event)));
    }
    case K::MsgAck:
      return read_as<K::MsgAck>(r, deserialize_message_ack_msgpack);
    case K::Ack:
      return read_as<K::Ack>(r, deserialize_ack_msgpack);
    case K::Presence:
      return read_as<K::Presence>(r, deserialize_presence_msgpack);
    case K::PresenceList:
      return read_as<K::PresenceList>(r, deserialize_presence_list_msgpack);
    case K::Typing:
      return read_as<K::Typing>(r, deserialize_typing_msgpack);
    case K::CallRing:
      return read_as<K::CallRing>(r, deserialize_call_ringing_msgpack);
    // Answer, decline and cancel share one reader, and only the kind tells them apart afterwards.
    case K::CallAnswer:
      return read_as<K::CallAnswer>(r, deserialize_call_update_msgpack);
    case K::CallDecline:
      return read_as<K::CallDecline>(r, deserialize_call_update_msgpack);
    case K::CallCancel:
      return read_as<K::CallCancel>(r, deserialize_call_update_msgpack);
    case K::AuthRefreshed:
      return read_as<K::AuthRefreshed>(r, deserialize_auth_refreshed_msgpack);
    case K::SessionExpired:
      return read_empty<K::SessionExpired>(r);
    case K::SessionRevoked:
      return read_as<K::SessionRevoked>(r, deserialize_session_revoked_msgpack);
    case K::Moved:
      return read_as<K::Moved>(r, deserialize_moved_msgpack);
    case K::Ping:
      return read_empty<K::Ping>(r);
    case K::Pong:
      return read_empty<K::Pong>(r);
    case K::Error:
      return read_as<K::Error>(r, deserialize_error_body_msgpack);
    case K::Unknown:
      break;
  }
  // The payload has to be consumed even when nobody understands it, or the envelope loop would
  // take its bytes for the next key. The type is copied because the view points into the frame.
  TV_TRY(r.skip_value());
  return frame_of<K::Unknown>(std::string(type));
}

namespace {

// The envelope's keys: "t", "r", "d" by name (text or bytes) or by index.
enum class EnvelopeKey { T, R, D, Other };

EnvelopeKey envelope_key_text(std::string_view text) {
  if (text == "t") return EnvelopeKey::T;
  if (text == "r") return EnvelopeKey::R;
  if (text == "d") return EnvelopeKey::D;
  return EnvelopeKey::Other;
}

codec::Result<EnvelopeKey> envelope_key(codec::MsgpackReader& r) {
  // Short path for keys in the fixstr form; every other encoding goes through the header below.
  if (std::string_view text; r.try_fixstr(text)) return envelope_key_text(text);
  codec::Header h = TV_TRY(r.take());
  std::uint64_t index = 0;
  switch (h.kind) {
    case Kind::Str:
    case Kind::Bin: {
      // The header gives only the length, so the text bytes are taken separately before the
      // entry's value can be read.
      std::string_view text = TV_TRY(r.payload(h.len));
      return envelope_key_text(text);
    }
    case Kind::UInt:
      index = h.v.u;
      break;
    default: {
      std::string found = TV_TRY(r.describe_taken(h));
      return std::unexpected(codec::invalid_type(found, codec::kExpectFieldIdentifier));
    }
  }
  // The cast relies on the enumerator order: 0 is "t", 1 is "r", 2 is "d". An index of 3 or more
  // is an unknown key, whose value the caller skips.
  return index < 3 ? static_cast<EnvelopeKey>(index) : EnvelopeKey::Other;
}

codec::Result<std::uint32_t> request_id(codec::MsgpackReader& r) {
  // Zero is refused because a decoded frame uses 0 for a missing request id.
  if (std::uint64_t v = 0; r.try_uint(v, 0xffffffffu)) {
    if (v == 0)
      return std::unexpected(
          codec::invalid_value(codec::describe_unsigned(v), codec::kExpectNonzeroU32));
    return static_cast<std::uint32_t>(v);
  }
  codec::Header h = TV_TRY(r.take());
  if (h.kind == Kind::UInt) {
    if (h.v.u == 0 || h.v.u > 0xffffffffu)
      return std::unexpected(
          codec::invalid_value(codec::describe_unsigned(h.v.u), codec::kExpectNonzeroU32));
    return static_cast<std::uint32_t>(h.v.u);
  }
  // A positive number in a signed encoding is accepted too: 7 gives 7, while 0, -1 and 4294967296
  // are invalid values.
  if (h.kind == Kind::Int) {
    if (h.v.i <= 0 || h.v.i > 0xffffffffll)
      return std::unexpected(
          codec::invalid_value(codec::describe_signed(h.v.i), codec::kExpectNonzeroU32));
    return static_cast<std::uint32_t>(h.v.i);
  }
  std::string found = TV_TRY(r.describe_taken(h));
  return std::unexpected(codec::invalid_type(found, codec::kExpectNonzeroU32));
}

// Reads into `out`, which the caller drops on failure; the type text is a view into the frame.
codec::Status read_envelope(codec::MsgpackReader& r, DecodedServerFrame& out) {
  // The quick open covers the usual case. Otherwise the header is peeked first, so that a value
  // other than a map is reported by what was found.
  codec::Open o;
  if (!r.try_open_map(o)) {
    codec::Header h = TV_TRY(r.peek());
    if (h.kind != Kind::Map) {
      TV_TRY(r.take());
      std::string found = TV_TRY(r.describe_taken(h));
      return std::unexpected(codec::invalid_type(found, codec::kExpectFrame));
    }
    o = TV_TRY(r.open_record(codec::kExpectFrame));
  }
  // These two and the flag record which keys were seen, which is how duplicates and missing fields
  // are detected.
  std::optional<std::string_view> type;
  std::optional<std::uint32_t> rid;
  bool have_frame = false;
  for (std::uint64_t i = 0; i < o.count; ++i) {
    switch (TV_TRY(envelope_key(r))) {
      case EnvelopeKey::T: {
        if (type) return std::unexpected(codec::duplicate_field("t"));
        // The optional is filled before reading because read_str writes into an existing view.
        type.emplace();
        TV_TRY(r.read_str(*type));
        break;
      }
      case EnvelopeKey::R:
        if (rid) return std::unexpected(codec::duplicate_field("r"));
        rid = TV_TRY(request_id(r));
        break;
      case EnvelopeKey::D:
        if (have_frame) return std::unexpected(codec::duplicate_field("d"));
        // The type selects the payload reader, so {d, t} fails, while {t, d, r} is fine since the
        // request id may come anywhere.
        if (!type) return std::unexpected(codec::custom_error("`d` before `t`"));
        out.frame = TV_TRY(decode_server_payload(*type, r));
        have_frame = true;
        break;
      case EnvelopeKey::Other:
        // Unknown keys are tolerated, but their values must be consumed to reach the next key.
        TV_TRY(r.skip_value());
        break;
    }
  }
  // The loop counts entries itself without advancing the open map's index, so it is set to the
  // full count before closing.
  o.index = o.count;
  TV_TRY(r.close(o));
  if (!type) return std::unexpected(codec::missing_field("t"));
  if (!have_frame) return std::unexpected(codec::missing_field("d"));
  // No ambiguity arises, as request_id never yields 0.
  out.request_id = rid.value_or(0);
  return {};
}

}  // namespace

codec::CodecResult<DecodedServerFrame> decode_server_frame(std::string_view bytes) {
  // Checked before anything is parsed; a frame of exactly 65536 bytes still passes.
  if (bytes.size() > kFrameMax)
    return std::unexpected(codec::CodecError::too_large(bytes.size(), kFrameMax));
  codec::MsgpackReader r(bytes);
  // Starts out holding an empty frame, which read_envelope fills in place.
  codec::CodecResult<DecodedServerFrame> decoded;
  if (auto s = read_envelope(r, *decoded); !s)
    return std::unexpected(codec::CodecError::decode_failed(std::move(s).error()));
  // The frame must be exactly one map, so bytes left after it are an error.
  if (r.remaining()) return std::unexpected(codec::CodecError::trailing_bytes(r.remaining()));
  return decoded;
}

}  // namespace talvenor::protocol
