/*
 * Encodes a client frame by visiting its variant alternative inside the envelope writer's payload
 * callback, with the type text taken from the same frame.
 */
#include "common/expected.hpp"
#include "protocol/client_frames.hpp"

#include "protocol/envelope.hpp"

namespace talvenor::protocol {

std::string_view client_frame_type(const ClientFrame& frame) {
  // Other has index 18, one past the table's end, so it must be handled before the lookup. Its
  // text is a view into the frame.
  if (auto* other = std::get_if<client::Other>(&frame)) return other->type;
  return kClientFrameTypes[frame.index()];
}

codec::CodecResult<std::string> encode_client_frame_bytes(const ClientFrame& frame,
                                                                        std::uint32_t request_id) {
  return write_envelope(client_frame_type(frame), request_id, [&](codec::MsgpackWriter& w) {
    std::visit(
        [&](const auto& payload) {
          using T = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<T, client::Other>) {
            w.write_map_header(0);
          } else if constexpr (std::is_same_v<T, Read>) {
            serialize_read_msgpack(w, payload);
          } else {
            codec::write_value(w, payload);
          }
        },
        frame);
  });
}

}  // namespace talvenor::protocol
