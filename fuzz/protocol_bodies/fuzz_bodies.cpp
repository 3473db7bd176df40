// Every byte string after the first is one MessagePack value read as a channel event body, a user
// event body and an attachment, straight from the frame and held first: the two readings must
// agree on the value, the error and the bytes consumed. The first byte picks the form's rules and
// how much of the nesting budget is left.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "protocol/support/body_readings.hpp"

namespace {

const std::array<talvenor::codec::FormRules, 96>& rule_sets() {
  static const auto sets = [] {
    std::array<talvenor::codec::FormRules, 96> out{};
    const talvenor::codec::FormRules* bases[] = {&talvenor::codec::kFrameStream,
                                                 &talvenor::codec::kEventStream,
                                                 &talvenor::codec::kStoredRow};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = *bases[i % 3];
      out[i].depth = static_cast<std::uint32_t>(32 - i / 3);
    }
    return out;
  }();
  return sets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& rules = rule_sets()[data[0] % rule_sets().size()];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string diff = talvenor::protocol::testing::compare_body_readings(bytes, rules);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s\n", diff.c_str());
    __builtin_trap();
  }
  return 0;
}
