// parse_rfc3339 on arbitrary bytes: it never crashes, and every accepted text formats and parses
// back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::common;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parse_rfc3339(text);
  if (!t) return 0;
  if (t->micros < kTimestampMin || t->micros > kTimestampMax) std::abort();
  auto again = parse_rfc3339(rfc3339_text_as_str(format_rfc3339(*t)));
  if (!again || *again != *t) std::abort();
  return 0;
}
