// Arbitrary server frames handed to an engine over a private in-memory store, as a connection
// would: the input is a list of messages, each a two-byte big-endian length and that many bytes.
// Whatever arrives, nothing crashes, every channel's bookkeeping keeps its shape, and the store
// still reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/sequence.hpp"
#include "protocol/server_frames.hpp"
#include "store/store.hpp"

namespace {

using namespace talvenor;

void check_records(const engine::Engine& e) {
  std::shared_lock lock(e.state->lock);
  for (const auto& [id, r] : e.state->value.channels) {
    const auto& s = r.seqs;
    if (s.gaps.size() > engine::kMaxSeqGaps) __builtin_trap();
    std::uint64_t below = s.local;
    for (const auto& [from, to] : s.gaps) {
      if (from <= below || to < from || to >= s.applied) __builtin_trap();
      below = to;
    }
    if (s.local != (s.gaps.empty() ? s.applied : s.gaps.front().first - 1)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  auto opened = store::open_store_memory();
  if (!opened) __builtin_trap();
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  engine::EngineParts parts;
  parts.store = db;
  parts.state = std::make_shared<state::SharedAccountState>();
  parts.env.executor = io.get_executor();
  auto made = engine::make_engine(std::move(parts));
  engine::Engine& e = made.first;
  e.phase = 1;

  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t n = (std::size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    n = std::min(n, size - pos);
    std::string_view bytes(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    auto decoded = protocol::decode_server_frame(bytes);
    if (!decoded) continue;
    (void)engine::process_server_frame(e, decoded->frame, decoded->request_id, e.now());
    check_records(e);
    // A session that the frames ended leaves nothing more to apply.
    if (e.halted) break;
  }
  if (!db->load_account_meta() || !db->load_channels() || !db->load_outbox()) __builtin_trap();
  return 0;
}
