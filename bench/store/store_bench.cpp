// The store's hot paths: applying a fetch of 10,000 incoming messages (rows and index) against bare
// SQLite inserts of the same rows (median CPU time of interleaved repetitions, bench_common.hpp),
// and the p95 latency of search_messages (common, sparse, absent and short words, a copied line),
// load_message_window and a channel opened on a freshly opened store, over a store of 100,000
// messages of which some carry attachments, reactions and thread replies.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include "codec/bench_common.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "store/store_builder.hpp"

namespace {

using namespace talvenor;
using namespace talvenor::bench;
using Clock = ThreadCpuClock;

constexpr int kIncoming = 10000;

std::vector<store::StoreWrite> incoming_batch(int n) {
  std::vector<store::StoreWrite> batch;
  batch.reserve(n);
  for (int i = 1; i <= n; ++i)
    batch.push_back(store::put_message(make_message(i % 8, static_cast<std::uint64_t>(i))));
  return batch;
}

void BM_ApplyIncomingMessages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempPath tmp;
      auto s = store::open_store_file(tmp.dir / "a.sqlite");
      auto batch = incoming_batch(kIncoming);
      state.ResumeTiming();
      if (!s->apply_writes(std::move(batch))) state.SkipWithError("batch failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIncoming);
}
BENCHMARK(BM_ApplyIncomingMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same rows and index entries with prepared SQLite statements and nothing else: the records
// encoded and the bodies rendered beforehand.
void BM_BareSqliteInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempPath tmp;
    std::string path = (tmp.dir / "a.sqlite").string();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(
        db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -2048;",
        nullptr, nullptr, nullptr);
    sqlite3_exec(db, std::string(store::kSchemaScript).c_str(), nullptr, nullptr, nullptr);
    struct Row {
      std::vector<std::uint8_t> channel;
      std::int64_t seq, created;
      std::string data, plain;
    };
    std::vector<Row> rows;
    for (int i = 1; i <= kIncoming; ++i) {
      auto m = make_message(i % 8, static_cast<std::uint64_t>(i));
      rows.push_back({std::vector<std::uint8_t>(m.channel.bytes.begin(), m.channel.bytes.end()),
                      static_cast<std::int64_t>(m.seq), m.created_at.micros,
                      *store::encode_message_row(m),
                      common::markdown_to_plain(common::parse_markdown(m.body))});
    }
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO messages (channel, seq, thread_root, created_at, data) VALUES (?1, ?2, NULL, "
        "?3, ?4) RETURNING rid",
        -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO fts (rowid, text) VALUES (?1, ?2)", -1, &fts, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      sqlite3_bind_blob(ins, 1, r.channel.data(), 16, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, r.seq);
      sqlite3_bind_int64(ins, 3, r.created);
      sqlite3_bind_blob(ins, 4, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      const auto rid = sqlite3_column_int64(ins, 0);
      sqlite3_reset(ins);
      sqlite3_bind_int64(fts, 1, rid);
      sqlite3_bind_text(fts, 2, r.plain.data(), static_cast<int>(r.plain.size()), SQLITE_STATIC);
      sqlite3_step(fts);
      sqlite3_reset(fts);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIncoming);
}
BENCHMARK(BM_BareSqliteInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

LargeStore& large() { return large_store(); }

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

// Queries that match thousands of rows, a hundred (a rare word beside a common prefix) or none;
// one letter, which begins words of every row; one digit, which begins ten thousand distinct
// words; and six words copied from a message, each in every row, the last one still being typed.
enum class Query { Common, Sparse, NoHit, Letter, Digit, Phrase };

void BM_SearchMessages(benchmark::State& state, Query kind) {
  auto& s = *large().store;
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    std::string q;
    switch (kind) {
      case Query::Common:
        q = std::string(kWords[i % 16]) + " " + std::string(kWords[(i / 3) % 16]).substr(0, 3);
        break;
      case Query::Sparse:
        q = "zephyr " + std::string(kWords[i % 16]).substr(0, 2);
        break;
      case Query::NoHit:
        q = std::string("quasar") + kWords[i % 16];
        break;
      case Query::Letter:
        q = std::string(kWords[i % 16]).substr(0, 1);
        break;
      case Query::Digit:
        q = std::to_string(i % 10);
        break;
      case Query::Phrase:
        q = "went well, see the notes " + std::string(kWords[i % 16]).substr(0, 1);
        break;
    }
    ++i;
    auto t0 = Clock::now();
    auto r = s.search_messages(q, 51);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report_percentiles(state, ms);
}

void register_searches() {
  const std::pair<const char*, Query> cases[] = {
      {"common", Query::Common}, {"sparse", Query::Sparse}, {"no_hit", Query::NoHit},
      {"letter", Query::Letter}, {"digit", Query::Digit},   {"phrase", Query::Phrase}};
  for (const auto& [name, kind] : cases)
    benchmark::RegisterBenchmark((std::string("BM_SearchMessages/") + name).c_str(),
                                 BM_SearchMessages, kind)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(400)
        ->Repetitions(1);
}

void BM_LoadMessageWindow(benchmark::State& state) {
  auto& s = *large().store;
  std::vector<double> ms;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto anchor = (i % 4 == 0) ? store::WindowAnchor::latest()
                                     : store::WindowAnchor::around((i * 7919) % kLarge);
    ++i;
    auto t0 = Clock::now();
    auto r = s.load_message_window(channel_id(static_cast<int>(i % 8)), anchor, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_LoadMessageWindow)->Unit(benchmark::kMillisecond)->Iterations(400)->Repetitions(1);

// The first window of a channel on a store opened just before, as after a start of the program.
void BM_ColdChannelOpen(benchmark::State& state) {
  const auto path = large().tmp.dir / "large.sqlite";
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = store::open_store_file(path);
    if (!s) state.SkipWithError("open failed");
    auto r = s->load_message_window(channel_id(i++ % 8), store::WindowAnchor::latest(), 200);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_ColdChannelOpen)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(1);

}  // namespace

// The latencies are p95 over their samples of the thread's CPU time (goals: search <= 10 ms, window
// <= 20 ms); the apply ratio is bare SQLite's CPU time over ours (goal: within 2x, under 1 s).
int main(int argc, char** argv) {
  register_searches();
  return talvenor::bench::run_with_ratios(
      argc, argv,
      {{"BM_ApplyIncomingMessages/iterations:5", {"BM_BareSqliteInserts/iterations:5", 0.5}}});
}
