#pragma once
// The {kind, data} bodies (channel events, user events, attachments) are read straight from a
// frame where their shape allows and held as a buffered value otherwise. Both ways must give the
// same answer for every input: compare_body_readings reads one MessagePack value each way and
// says what differs, or nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "model/attachment.hpp"
#include "protocol/channel_events.hpp"
#include "protocol/user_events.hpp"
#include "support/hex.hpp"

namespace talvenor::protocol::testing {

// A body written back with its alternative's index, so that two readings compare by bytes.
template <class Variant>
std::string encode_alternative(const Variant& v) {
  std::string out;
  codec::MsgpackWriter w(out);
  w.write_uint(v.index());
  std::visit([&](const auto& payload) { codec::write_value(w, payload); }, v);
  return out;
}

inline std::string encoded(const ChannelEventBody& b) { return encode_alternative(b.value); }
inline std::string encoded(const UserEventBody& b) { return encode_alternative(b.value); }
inline std::string encoded(const model::Attachment& a) {
  std::string out;
  codec::MsgpackWriter w(out);
  w.write_bool(a.original.has_value());
  model::serialize_attachment_msgpack(a, w);
  return encode_alternative(a.value) + out;
}

// What a reading gave: the bytes it consumed and the value written back, or the error text.
template <class T>
std::string outcome(const codec::Result<T>& got, const codec::MsgpackReader& r) {
  if (!got) return "error: " + codec::fmt_decode_error(got.error());
  return "read " + std::to_string(r.position()) +
         " bytes: " + talvenor::testing::to_hex(encoded(*got));
}

// The value held whole, then read from the buffered value.
inline codec::Result<ChannelEventBody> held_channel_event_body(codec::MsgpackReader& r) {
  return read_channel_event_body_msgpack(r);
}
inline codec::Result<UserEventBody> held_user_event_body(codec::MsgpackReader& r) {
  codec::DecodedValue v;
  TV_TRY(r.read_decoded(v));
  return user_event_body_from_decoded(v);
}
inline codec::Result<model::Attachment> held_attachment(codec::MsgpackReader& r) {
  codec::DecodedValue v;
  TV_TRY(r.read_decoded(v));
  return model::attachment_from_decoded(std::move(v));
}

template <class T, class Held>
std::string compare_one(std::string_view name, std::string_view bytes,
                        const codec::FormRules& rules, Held held) {
  codec::MsgpackReader direct(bytes, rules);
  codec::Result<T> a = codec::deserialize_msgpack<T>(direct);
  codec::MsgpackReader buffered(bytes, rules);
  codec::Result<T> b = held(buffered);
  const std::string got = outcome(a, direct);
  const std::string want = outcome(b, buffered);
  if (got == want) return {};
  return std::string(name) + " under " + std::string(rules.name) + ": read as " + got +
         "\n  held as " + want;
}

// Empty when every body reader gives the same answer both ways under `rules`.
inline std::string compare_body_readings(std::string_view bytes, const codec::FormRules& rules) {
  std::string diff =
      compare_one<ChannelEventBody>("channel event body", bytes, rules, held_channel_event_body);
  diff += compare_one<UserEventBody>("user event body", bytes, rules, held_user_event_body);
  diff += compare_one<model::Attachment>("attachment", bytes, rules, held_attachment);
  return diff;
}

}  // namespace talvenor::protocol::testing
