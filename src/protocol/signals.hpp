/*
 * Defines three small records, a record spec for each, and one msgpack entry point per record.
 * Boost.Describe lists the fields, while the spec adds the record's name and the fields with
 * special treatment, so a new field has to go into both the struct and its description. Typing
 * comes back by value; the two call records come back behind owning pointers.
 */
#pragma once
// Short-lived signals between channel members: typing notices and call signalling.

#include <memory>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol {

struct Typing {
  common::Uuid channel;
  common::Uuid user;
  std::optional<std::uint64_t> thread_root_seq;  // none: the channel's main timeline
  friend bool operator==(const Typing&, const Typing&) = default;
};
BOOST_DESCRIBE_STRUCT(Typing, (), (channel, user, thread_root_seq))

struct CallRinging {
  common::Uuid channel;
  common::Uuid call_id;
  std::string url;
  common::Uuid from;
  friend bool operator==(const CallRinging&, const CallRinging&) = default;
};
BOOST_DESCRIBE_STRUCT(CallRinging, (), (channel, call_id, url, from))

// An answer, a decline or a cancel: the frame kind tells which.
struct CallUpdate {
  common::Uuid channel;
  common::Uuid call_id;
  common::Uuid user;
  std::optional<std::string> reply;
  friend bool operator==(const CallUpdate&, const CallUpdate&) = default;
};
// The frame variant holds this type at indexes 14, 15 and 16, so it has to be reached by
// ServerFrameKind: std::get by type does not compile for a repeated alternative.
BOOST_DESCRIBE_STRUCT(CallUpdate, (), (channel, call_id, user, reply))

codec::Result<Typing> deserialize_typing_msgpack(codec::MsgpackReader& r);
codec::Result<std::unique_ptr<CallRinging>> deserialize_call_ringing_msgpack(
    codec::MsgpackReader& r);
codec::Result<std::unique_ptr<CallUpdate>> deserialize_call_update_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::Typing> {
  // Only thread_root_seq is marked as defaulted, since a notice without it still has a meaning;
  // channel and user carry no such mark.
  static constexpr auto spec = record_spec("Typing", defaulted(&protocol::Typing::thread_root_seq));
};
template <>
struct codec::RecordTraits<protocol::CallRinging> {
  static constexpr auto spec = record_spec("CallRinging");
};
template <>
struct codec::RecordTraits<protocol::CallUpdate> {
  static constexpr auto spec = record_spec("CallUpdate", defaulted(&protocol::CallUpdate::reply));
};

}  // namespace talvenor
