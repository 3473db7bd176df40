#pragma once
// The frames that steer the session rather than carry chat data: a refreshed token's deadline, a
// revoked session, and a move to another address. session.expired carries no record.

#include <string>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/time.hpp"

namespace talvenor::protocol {

struct AuthRefreshed {
  common::Timestamp refresh_deadline;
  friend bool operator==(const AuthRefreshed&, const AuthRefreshed&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthRefreshed, (), (refresh_deadline))

struct SessionRevoked {
  bool wipe = false;  // erase the account's local data on this device as well
  friend bool operator==(const SessionRevoked&, const SessionRevoked&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionRevoked, (), (wipe))

// Any text is taken here; the runtime judges the address when it acts on it.
struct Moved {
  std::string url;
  friend bool operator==(const Moved&, const Moved&) = default;
};
BOOST_DESCRIBE_STRUCT(Moved, (), (url))

codec::Result<AuthRefreshed> deserialize_auth_refreshed_msgpack(codec::MsgpackReader& r);
codec::Result<SessionRevoked> deserialize_session_revoked_msgpack(codec::MsgpackReader& r);
codec::Result<Moved> deserialize_moved_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::RecordTraits<protocol::AuthRefreshed> {
  static constexpr auto spec = record_spec("AuthRefreshed");
};
template <>
struct codec::RecordTraits<protocol::SessionRevoked> {
  static constexpr auto spec = record_spec("SessionRevoked");
};
template <>
struct codec::RecordTraits<protocol::Moved> {
  static constexpr auto spec = record_spec("Moved");
};

}  // namespace talvenor
