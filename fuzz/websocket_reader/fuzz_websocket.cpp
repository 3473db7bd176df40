// Feeds arbitrary bytes to the websocket client's readers: the upgrade answer first, then the
// server frames after it (or the whole input when it holds no complete header block).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/detail/ws_frames.hpp"

using namespace talvenor::engine::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  UpgradeCollector collector;
  std::size_t used = 0;
  bool complete = false;
  while (used < input.size()) {
    auto step = collector.push(input[used++]);
    if (step == UpgradeCollector::Step::TooLarge) break;
    if (step == UpgradeCollector::Step::Complete) {
      complete = true;
      (void)check_upgrade_response(collector.block(), "dGhlIHNhbXBsZSBub25jZQ==");
      break;
    }
  }
  if (collector.block().size() > kUpgradeResponseMax) std::abort();
  std::span<const std::uint8_t> frames = complete ? input.subspan(used) : input;

  FrameParser parser;
  while (frames.size() >= parser.want()) {
    std::size_t want = parser.want();
    auto event = parser.take(frames.first(want));
    frames = frames.subspan(want);
    if (!event) break;
    if (auto* binary = std::get_if<WsBinary>(&*event); binary && binary->data.size() > kWsMessageMax) {
      std::abort();
    }
    if (auto* ping = std::get_if<WsPing>(&*event); ping && ping->data.size() > kWsControlMax) {
      std::abort();
    }
    if (std::holds_alternative<WsClose>(*event)) break;
  }
  return 0;
}
