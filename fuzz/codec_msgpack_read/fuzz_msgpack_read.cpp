// A MessagePack message read as the read marker, from a frame and from a stored row, and from the
// buffered value of the same bytes; a marker that reads writes back to the same marker.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "protocol/read.hpp"

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  codec::MsgpackReader r(input);
  auto read = protocol::deserialize_read_msgpack(r);
  if (read) {
    std::string out;
    codec::MsgpackWriter w(out);
    protocol::serialize_read_msgpack(w, *read);
    codec::MsgpackReader again(out);
    auto back = protocol::deserialize_read_msgpack(again);
    if (!back || !(*back == *read) || !again.at_end()) std::abort();
  } else {
    (void)codec::fmt_decode_error(read.error());
  }
  auto row = codec::decode_row<protocol::Read>(input);
  if (!row) (void)codec::fmt_codec_error(row.error());
  auto row2 = codec::decode_row<protocol::Read>(input, codec::kStoredRowChannels);
  if (!row2) (void)codec::fmt_codec_error(row2.error());
  if (auto v = codec::decode_value(input)) {
    auto held = codec::from_decoded<protocol::Read>(*v);
    if (!held) (void)codec::fmt_decode_error(held.error());
  }
  return 0;
}
