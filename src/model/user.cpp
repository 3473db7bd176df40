/*
 * Gives the people records plain named functions over the codec's generic templates. Streams go
 * through deserialize_msgpack and write_value, while values decoded earlier go through
 * read_buffered.
 */
#include "model/user.hpp"

#include "codec/json_reader.hpp"
#include "codec/value_sources.hpp"
#include "model/detail/buffered.hpp"

namespace talvenor::model {

// Two layers to check: a failed read is an error in the Result, while a successful read can still
// hold an empty optional, meaning no status.
codec::Result<std::optional<UserStatus>> deserialize_user_status_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::optional<UserStatus>>(r);
}

codec::Result<PresenceState> deserialize_presence_state_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<PresenceState>(r);
}

void serialize_user_msgpack(const User& u, codec::MsgpackWriter& w) { codec::write_value(w, u); }
void serialize_user_status_msgpack(const UserStatus& s, codec::MsgpackWriter& w) {
  codec::write_value(w, s);
}
void serialize_prefs_msgpack(const Prefs& p, codec::MsgpackWriter& w) { codec::write_value(w, p); }

codec::Result<User> user_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<User>(v);
}
codec::Result<Prefs> prefs_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<Prefs>(v);
}
codec::Result<std::optional<UserStatus>> user_status_from_decoded(const codec::DecodedValue& v) {
  return detail::read_buffered<std::optional<UserStatus>>(v);
}

}  // namespace talvenor::model

namespace talvenor {

// Covers the same two records as the TV_CODEC_EXTERN_RECORD lines in user.hpp; keep both lists in
// step.
TV_CODEC_INSTANTIATE_RECORD(model::UserStatus);
TV_CODEC_INSTANTIATE_RECORD(model::User);

}  // namespace talvenor
