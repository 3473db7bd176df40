/*
 * Instantiates the MessagePack readers for presence data, each running the generic codec over the
 * caller's reader. The server frame decoder uses the single and the list record form, and failures
 * come back as the result's error.
 */
#include "protocol/presence.hpp"

namespace talvenor::protocol {

codec::Result<std::unique_ptr<Presence>> deserialize_presence_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<Presence>>(r);
}
codec::Result<PresenceList> deserialize_presence_list_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<PresenceList>(r);
}
codec::Result<std::vector<Presence>> deserialize_presences_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::vector<Presence>>(r);
}

codec::Result<std::optional<common::Timestamp>> deserialize_opt_timestamp_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::optional<common::Timestamp>>(r);
}

}  // namespace talvenor::protocol
