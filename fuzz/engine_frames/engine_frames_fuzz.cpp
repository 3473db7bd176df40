// Arbitrary server frames handed to an engine over a private in-memory store, as a connection
// would: the input is a list of messages, each a two-byte big-endian length and that many bytes.
// Whatever arrives, nothing crashes, every channel's bookkeeping keeps its shape, and the store
// still reads back. Each input starts from nothing left by the one before: a context of its own,
// run before it goes, and a store as freshly opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include <boost/asio/io_context.hpp>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/sequence.hpp"
#include "protocol/server_frames.hpp"
#include "store/detail/sqlite.hpp"
#include "store/schema.hpp"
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

std::shared_ptr<store::SqliteStore> open_memory_store() {
  auto opened = store::open_store_memory();
  if (!opened) __builtin_trap();
  return std::make_shared<store::SqliteStore>(std::move(*opened));
}

// The store of an input: one opened once and emptied as the runtime empties a guest's, its search
// index and counters reset and its schema row put back, so that it reads as freshly opened; an
// input that wrote nothing leaves it so. Opening a store, schema and all, for every input took
// most of the time of an input.
std::shared_ptr<store::SqliteStore> fresh_store() {
  static const auto db = open_memory_store();
  static std::int64_t changes_when_fresh = -1;
  sqlite3* handle = db->writer->handle();
  if (sqlite3_total_changes64(handle) == changes_when_fresh) return db;
  std::vector<store::StoreWrite> wipe;
  wipe.emplace_back(store::WipeAll{});
  if (!db->apply_writes(std::move(wipe))) __builtin_trap();
  if (!db->writer->exec(
          "INSERT INTO fts (fts) VALUES ('delete-all'); DELETE FROM sqlite_sequence") ||
      !store::check_schema_version(*db->writer)) {
    __builtin_trap();
  }
  changes_when_fresh = sqlite3_total_changes64(handle);
  return db;
}

void run_input(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto db = fresh_store();
  {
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
  }
  if (!db->load_account_meta() || !db->load_channels() || !db->load_outbox()) __builtin_trap();
  // What the engine posted, to its end included, runs within this input.
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_input(data, size);
  return 0;
}
