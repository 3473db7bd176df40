/*
 * Hands the typing and call signals to the shared msgpack reader. The call records are decoded
 * directly into owning pointers, the form in which ServerFrame's variant holds them.
 */
#include "protocol/signals.hpp"

namespace talvenor::protocol {

codec::Result<Typing> deserialize_typing_msgpack(codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<Typing>(r);
}
codec::Result<std::unique_ptr<CallRinging>> deserialize_call_ringing_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<CallRinging>>(r);
}
codec::Result<std::unique_ptr<CallUpdate>> deserialize_call_update_msgpack(
    codec::MsgpackReader& r) {
  return codec::deserialize_msgpack<std::unique_ptr<CallUpdate>>(r);
}

}  // namespace talvenor::protocol
