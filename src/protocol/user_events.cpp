/*
 * Decodes user events, and builds an event body from a value that has already been buffered.
 */
#include "protocol/user_events.hpp"

#include "codec/tagged.hpp"

namespace talvenor::protocol {

codec::Result<UserEventBody> user_event_body_from_decoded(const codec::DecodedValue& v) {
  UserEventBody body;
  // The kind text selects the alternative to fill. On an error TV_TRY returns at once, and the
  // partly filled local body is dropped with it.
  TV_TRY(codec::read_tagged_body(v, kUserEventKindTexts, "UserEventBody", codec::kHeldBufferedValue,
                                 body.value));
  return body;
}

codec::Result<UserEvent> deserialize_user_event_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<UserEvent>(r);
}

}  // namespace talvenor::protocol
