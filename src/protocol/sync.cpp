/*
 * Binds the sync records to the shared msgpack reader, so callers need no template of their own.
 * Each function reads at the reader's current position and passes a decode error back unchanged.
 */
#include "protocol/sync.hpp"

namespace talvenor::protocol {

codec::Result<ChannelsState> deserialize_channels_state_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ChannelsState>(r);
}
// Reads a bare list of rows, without the record that surrounds it in ChannelsState; there is
// therefore no `more` flag in the result.
codec::Result<std::vector<ChannelStateRow>> deserialize_channel_state_rows_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::vector<ChannelStateRow>>(r);
}
codec::Result<ChannelEvents> deserialize_channel_events_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ChannelEvents>(r);
}
codec::Result<ChannelBump> deserialize_channel_bump_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ChannelBump>(r);
}
codec::Result<UserEvents> deserialize_user_events_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<UserEvents>(r);
}
codec::Result<ResyncRequired> deserialize_resync_required_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ResyncRequired>(r);
}
codec::Result<ResyncReason> deserialize_resync_reason_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<ResyncReason>(r);
}

}  // namespace talvenor::protocol
