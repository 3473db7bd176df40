/*
 * Hands buffered codec values to the shared record and enumeration readers to get channels,
 * memberships and roles, and holds the codec instantiation for Channel that pairs with the
 * header's extern line.
 */
#include "model/channel.hpp"

#include "codec/json_reader.hpp"
#include "codec/value_sources.hpp"
#include "model/detail/buffered.hpp"

namespace talvenor::model {

codec::Result<Channel> channel_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<Channel>(v);
}

codec::Result<Membership> membership_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<Membership>(v);
}

// Uses the enumeration reader, not read_buffered, because `held` must select the rule object whose
// address is_held tests.
codec::Result<ChannelRole> channel_role_from_decoded(const codec::DecodedValue& v, bool held) {
  return enum_value_from_decoded<ChannelRole>(v, held);
}

}  // namespace talvenor::model

namespace talvenor {

TV_CODEC_INSTANTIATE_RECORD(model::Channel);

}  // namespace talvenor
