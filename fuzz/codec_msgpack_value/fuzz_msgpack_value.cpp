// A MessagePack message read as a buffered value, under the frame and the stored-row rules; what
// reads must write back to a value that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/codec.hpp"

using namespace talvenor::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const FormRules* rules : {&kFrameStream, &kStoredRow}) {
    auto v = decode_value(input, *rules);
    if (!v) {
      (void)fmt_codec_error(v.error());
      continue;
    }
    // Compared as bytes: a NaN is not equal to itself.
    std::string out;
    MsgpackWriter w(out);
    w.write_decoded(*v);
    auto again = decode_value(out, *rules);
    if (!again) std::abort();
    std::string out2;
    MsgpackWriter w2(out2);
    w2.write_decoded(*again);
    if (out2 != out) std::abort();
  }
  MsgpackReader r(input);
  (void)r.skip_value();
  return 0;
}
