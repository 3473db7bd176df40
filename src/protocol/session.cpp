/*
 * Gives the session records out-of-line msgpack entry points: each call runs the shared record
 * reader on the caller's reader and returns the record or the decode error.
 */
#include "protocol/session.hpp"

namespace talvenor::protocol {

codec::Result<AuthRefreshed> deserialize_auth_refreshed_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<AuthRefreshed>(r);
}
codec::Result<SessionRevoked> deserialize_session_revoked_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<SessionRevoked>(r);
}
codec::Result<Moved> deserialize_moved_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Moved>(r);
}

}  // namespace talvenor::protocol
