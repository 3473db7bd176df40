#pragma once
// The store benchmarks' data, shared by every benchmark that searches or pages a large store: the
// calling thread's CPU clock, 100,000 messages over 8 channels built from 16 words (some with a
// file, reactions or a thread root), and a temporary directory that goes with its store.
//
//   auto& s = *talvenor::bench::large_store().store;
//
// Thread rules: the large store is built once, on first use, by the thread that asks for it.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "store/store.hpp"

namespace talvenor::bench {

// The calling thread's CPU time: the store works on the caller's thread, and on a shared machine
// wall-clock samples mostly measure the other processes that ran in between.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

constexpr int kLarge = 100000;

inline const char* const kWords[] = {"deploy",  "review", "lunch",   "meeting", "release", "bug",
                              "fix",     "design", "budget",  "travel",  "coffee",  "launch",
                              "metrics", "client", "roadmap", "test"};

inline common::Uuid channel_id(int n) {
  common::Uuid u;
  u.bytes[0] = 0xca;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

inline model::Message make_message(int channel, std::uint64_t seq) {
  model::Message m;
  m.channel = channel_id(channel);
  m.seq = seq;
  m.id.bytes[0] = 0x11;
  std::memcpy(m.id.bytes.data() + 8, &seq, sizeof seq);
  m.author_id.bytes[0] = 0x22;
  m.author_kind = model::AuthorKind::User;
  m.body = std::string("The **") + kWords[seq % 16] + "** of " + kWords[(seq / 16) % 16] +
           " after the " + kWords[(seq / 256) % 16] + " went well, see `notes` " +
           std::to_string(seq);
  // One message in a thousand holds a rare word, for the sparse queries.
  if (seq % 1000 == 0) m.body += " zephyr";
  if (seq % 5 == 0) {
    model::DriveFile f;
    f.drive = "company";
    f.node_id = m.id;
    f.version = m.id;
    f.name = "weekly-report.pdf";
    f.size = 482133;
    f.mime = "application/pdf";
    m.attachments.push_back({std::move(f), {}});
    m.reactions.push_back({":+1:", 2, {m.author_id, m.id}});
  }
  if (seq % 7 == 0 && seq > 7) m.thread_root_seq = seq - 7;
  m.created_at = common::Timestamp{1700000000000000 + static_cast<std::int64_t>(seq) * 1000};
  return m;
}

struct TempPath {
  std::filesystem::path dir;
  TempPath() {
    std::string t = (std::filesystem::temp_directory_path() / "talvenor-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~TempPath() { std::filesystem::remove_all(dir); }
};

struct LargeStore {
  TempPath tmp;
  std::optional<store::SqliteStore> store;
  LargeStore() {
    store.emplace(*store::open_store_file(tmp.dir / "large.sqlite"));
    for (int start = 1; start <= kLarge; start += 10000) {
      std::vector<store::StoreWrite> batch;
      for (int i = start; i < start + 10000; ++i)
        batch.push_back(store::put_message(make_message(i % 8, static_cast<std::uint64_t>(i))));
      (void)store->apply_writes(std::move(batch));
    }
  }
};

inline LargeStore& large_store() {
  static LargeStore s;
  return s;
}

}  // namespace talvenor::bench
