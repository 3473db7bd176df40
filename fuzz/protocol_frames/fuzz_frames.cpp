// Every byte string is one received websocket message: it decodes to a frame or to one error,
// never crashes, and a decoded frame's unknown type text is exactly what the envelope carried.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/server_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = talvenor::protocol::decode_server_frame(bytes);
  if (!frame) {
    (void)talvenor::codec::fmt_codec_error(frame.error());
  } else if (frame->frame.kind() == talvenor::protocol::ServerFrameKind::Unknown &&
             talvenor::protocol::server_frame_kind(frame->frame.unknown_type()) !=
                 talvenor::protocol::ServerFrameKind::Unknown) {
    __builtin_trap();
  }
  return 0;
}
