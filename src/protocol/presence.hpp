#pragma once
// Presence of other users: one user's state, custom status and busy times, or a list of them.

#include <memory>
#include <optional>
#include <vector>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/user.hpp"

namespace talvenor::protocol {

struct Presence {
  common::Uuid user;
  model::PresenceState state = model::PresenceState::Offline;
  std::optional<model::UserStatus> status;
  std::optional<common::Timestamp> in_meeting_until;
  std::optional<common::Timestamp> dnd_until;
  friend bool operator==(const Presence&, const Presence&) = default;
};
BOOST_DESCRIBE_STRUCT(Presence, (), (user, state, status, in_meeting_until, dnd_until))

struct PresenceList {
  std::vector<Presence> users;
  friend bool operator==(const PresenceList&, const PresenceList&) = default;
};
BOOST_DESCRIBE_STRUCT(PresenceList, (), (users))

codec::Result<std::unique_ptr<Presence>> deserialize_presence_msgpack(codec::MsgpackReader& r);
codec::Result<PresenceList> deserialize_presence_list_msgpack(codec::MsgpackReader& r);
codec::Result<std::vector<Presence>> deserialize_presences_msgpack(codec::MsgpackReader& r);
// Nil is none; any other value is a timestamp in its MessagePack forms. Stored rows use it too.
codec::Result<std::optional<common::Timestamp>> deserialize_opt_timestamp_msgpack(
    codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::Presence> {
  static constexpr auto spec = record_spec("Presence", defaulted(&protocol::Presence::status),
                                           defaulted(&protocol::Presence::in_meeting_until),
                                           defaulted(&protocol::Presence::dnd_until));
};
template <>
struct codec::RecordTraits<protocol::PresenceList> {
  static constexpr auto spec = record_spec("PresenceList");
};

}  // namespace talvenor
