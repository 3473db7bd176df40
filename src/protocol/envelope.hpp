#pragma once
// The frame envelope {t, r?, d} every realtime message travels in, and the frame size limit.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "codec/error.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"

namespace talvenor::protocol {

// A whole encoded message, in both directions, whatever the service announces.
inline constexpr std::uint64_t kFrameMax = 65536;

// Writes the envelope of one frame: `write_payload(MsgpackWriter&)` appends the payload record.
// A request id of 0 stands for none and is not written. Fails with TooLarge past the limit.
template <class WritePayload>
codec::CodecResult<std::string> write_envelope(std::string_view type,
                                                             std::uint32_t request_id,
                                                             WritePayload&& write_payload) {
  std::string out;
  out.reserve(128);
  codec::MsgpackWriter w(out);
  w.write_map_header(request_id != 0 ? 3 : 2);
  w.write_str("t");
  w.write_str(type);
  if (request_id != 0) {
    w.write_str("r");
    w.write_uint(request_id);
  }
  w.write_str("d");
  write_payload(w);
  if (out.size() > kFrameMax)
    return std::unexpected(codec::CodecError::too_large(out.size(), kFrameMax));
  return out;
}

// The envelope around a payload record.
template <class T>
codec::CodecResult<std::string> encode_frame(std::string_view type,
                                                           std::uint32_t request_id,
                                                           const T& payload) {
  return write_envelope(type, request_id,
                        [&](codec::MsgpackWriter& w) { codec::write_value(w, payload); });
}

}  // namespace talvenor::protocol
