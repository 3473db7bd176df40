// Local search as one account's part of the search screen runs it: the query parsed, the store's
// full-text search (51 rows, or 200 with a filter), the filters, the hit views with their users
// and snippets, and the answer's JSON; beside it the bare FTS5 statement the store runs for the
// same text and limit, on the same file in the same run. Then mention completion beside the bare
// user search, and the same searches on a million messages of chat-like text.
//
// Figures: p95 of the thread's CPU time over interleaved repetitions (goal: the local path within
// 2x of the bare statement and under 5 ms; completion within 1.5x of the bare user search and
// under 1 ms); at a million messages the p95 of wall time on a warm cache (goal: under 10 ms and
// within 1.5x of the bare statement) and one search right after the file left the page cache.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "common/unicode.hpp"
#include "features/messages/complete.hpp"
#include "manager/client_core.hpp"
#include "net/secret_store.hpp"
#include "features/messages/search/hits.hpp"
#include "features/messages/search/query.hpp"
#include "features/messages/search/results.hpp"
#include "store/query.hpp"
#include "store/sql.hpp"
#include "store/store_builder.hpp"
#include "views/message_views.hpp"

namespace {

using namespace talvenor;
using namespace talvenor::bench;
using features::messages::SearchQuery;

constexpr int kUsers = 500;
constexpr int kChannels = 8;
const common::Uuid kAccount{};

// The number goes into the last two bytes, high byte first: 300 becomes 1 and 44. Ids stay
// distinct up to 65535, well above the 9029 used for groups.
common::Uuid user_id(int n) {
  common::Uuid u;
  u.bytes[0] = 0x22;  // user 0 writes every message of the 100,000
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// User 0 is the one named Anna, which gives the from:anna query an author to match; the rest get
// numbered names.
std::vector<model::User> bench_users() {
  std::vector<model::User> out;
  for (int n = 0; n < kUsers; ++n) {
    model::User u;
    u.id = user_id(n);
    u.display_name = n == 0 ? "Anna Lindqvist" : fmt::format("Person {:03} Example", n);
    u.email = n == 0 ? "anna@example.test" : fmt::format("person{}@example.test", n);
    u.enabled = true;
    out.push_back(std::move(u));
  }
  return out;
}

// The users and channel records in the store and in the account state beside it.
void add_people_and_channels(store::Store& s, state::AccountState& st) {
  std::vector<store::StoreWrite> writes;
  auto users = bench_users();
  // The state takes its copies first, because the next line moves the vector away. The channel
  // loop below keeps the same order for its record.
  for (const auto& u : users) st.users[u.id] = u;
  writes.push_back(store::PutUsers{std::move(users)});
  for (int c = 0; c < kChannels; ++c) {
    store::ChannelRecord r;
    r.id = channel_id(c);
    r.kind = model::ChannelKind::Public;
    r.name = c == 0 ? "general" : fmt::format("team-{}", c);
    r.known = true;
    st.channels[r.id] = r;
    writes.push_back(store::put_channel(std::move(r)));
  }
  (void)s.apply_writes(std::move(writes));
}

// Both local_search and BareSearch::run choose their row limit by this test, so the two sides ask
// for the same number of rows. A new kind of filter has to be added here to count as one.
bool has_filter(const SearchQuery& q) {
  return !q.from.empty() || !q.in.empty() || q.has || q.after || q.before;
}

// One account's part of the local search, up to the answer's JSON.
std::string local_search(store::Store& s, const state::AccountState& st, std::string_view text) {
  const SearchQuery q = features::messages::parse_search_query(text, common::now_micros(), 0);
  // A query made of filters alone leaves no text to search for and gives an empty answer without
  // touching the store.
  if (common::trim_white_space(q.text).empty()) return {};
  const bool filtered = has_filter(q);
  // Without a filter 50 hits are shown, and the 51st row only tells whether more exist. Filters
  // are applied after the search and drop rows, so 200 candidates are fetched; a match beyond
  // those isn't seen.
  auto found = s.search_messages(q.text, filtered ? 200 : 51);
  if (!found) return {};
  auto& messages = *found;
  if (filtered) {
    // Sorted first because unique removes only neighbouring duplicates; each author is then loaded
    // once, however many messages they wrote.
    std::vector<common::Uuid> authors;
    for (const auto& m : messages) authors.push_back(m.author_id);
    std::sort(authors.begin(), authors.end());
    authors.erase(std::unique(authors.begin(), authors.end()), authors.end());
    auto users = s.load_users(authors);
    if (!users) return {};
    std::erase_if(messages, [&](const model::Message& m) {
      return !features::messages::message_matches_query(q, *users, st, m);
    });
  }
  // Counted after filtering: if 70 of 200 candidates pass, 50 are kept and more is true; if 30
  // pass, it is false.
  const bool more = messages.size() > 50;
  if (more) messages.resize(50);
  // Gathered after the cut to 50, so users needed only by dropped rows aren't loaded.
  std::vector<common::Uuid> ids;
  for (const auto& m : messages) views::collect_message_user_ids(m, ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  views::RenderContext ctx = views::build_render_context(st, nullptr, ids);
  auto users = s.load_users(ids);
  if (!users) return {};
  // Users from the store replace entries the context already holds for the same id.
  for (auto& u : *users) ctx.user_map.insert_or_assign(u.id, std::move(u));
  return features::messages::serialize_search_results(
      {std::string(text), "local",
       features::messages::build_search_hit_views(kAccount, st, ctx, q.text, messages), more});
}

// The statement search_messages ends in, prepared once, with the plain prefix-term query.
struct BareSearch {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The file and its tables must exist by now: a read-only open doesn't create a database, and
  // preparing the statement looks up the schema. Hence the worlds below fill their store before
  // making this.
  explicit BareSearch(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Copied into a string because a length of -1 makes SQLite read up to a terminating zero.
    const std::string sql(store::sql::kSearchMessages);
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  }
  ~BareSearch() {
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  // Parses the text and builds the match expression the same way on each call, so that work counts
  // in the bare time too. Text that yields no expression returns 0 without running the statement.
  std::size_t run(std::string_view text) {
    const SearchQuery q = features::messages::parse_search_query(text, common::now_micros(), 0);
    const auto match = store::fts_query(q.text);
    if (!match) return 0;
    // A statement that has been stepped must be reset before new values can be bound; on the first
    // call this does nothing.
    sqlite3_reset(stmt);
    // SQLite is told to take its own copy, because match is gone after this call while the
    // statement keeps its bindings.
    sqlite3_bind_text(stmt, 1, match->data(), static_cast<int>(match->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, has_filter(q) ? 200 : 51);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) bytes += sqlite3_column_bytes(stmt, 0);
    return bytes;
  }
};

// Name and query text; the name becomes the end of the benchmark's name. In the million-message
// store "deploy" and "zephyr" are planted at a common and a rare rank, and "quasar" can't be
// formed from the syllables there.
const std::vector<std::pair<const char*, const char*>> kQueries = {
    {"common", "deploy"},          {"rare", "zephyr"},
    {"two_words", "deploy notes"}, {"absent", "quasar"},
    {"from", "release from:anna"}, {"in", "deploy in:#general"},
    {"has", "has:link notes"},     {"digit", "4"},
    {"phrase", "the release notes for deploy t"},
};

struct Sample {
  std::vector<double> ours, bare;
};

// Takes a copy so that the caller's order survives the sort. The index rounds down: 300 samples
// give index 285, leaving 14 slower ones. The sample must not be empty, as size minus one would
// wrap round.
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The clock is a parameter so that the same code measures CPU time for the smaller stores and wall
// time for the million messages.
template <class Clock>
double time_ms(auto&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Both limits must hold. With goals of 5 ms and 2x, 4 ms against a bare 1.5 ms fails, since 4 is
// above 3 though under 5. A bare time of zero drops the ratio test and reports a ratio of 0.
void report(benchmark::State& state, const Sample& s, double goal_ms, double goal_ratio) {
  const double ours = p95(s.ours), bare = p95(s.bare);
  state.counters["p95_ms"] = ours;
  state.counters["bare_p95_ms"] = bare;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  state.counters["goal_met"] = ours <= goal_ms && (bare <= 0 || ours <= goal_ratio * bare);
}

// ---- 100,000 messages ----

struct SearchWorld {
  state::AccountState st;
  std::unique_ptr<BareSearch> bare;
  // People and channels are written before the read-only connection opens, and the same state
  // object later serves the filters and hit views.
  SearchWorld() {
    auto& large = large_store();
    add_people_and_channels(*large.store, st);
    bare = std::make_unique<BareSearch>(large.tmp.dir / "large.sqlite");
  }
};
SearchWorld& search_world() {
  static SearchWorld w;
  return w;
}

void BM_LocalSearch(benchmark::State& state, const char* text) {
  // Fetched before the loop, so building the world on first use stays out of the samples.
  auto& w = search_world();
  auto& s = *large_store().store;
  Sample sample;
  for (auto _ : state) {
    // Both sides run in turn within an iteration, so a slow spell of the machine touches both
    // samples. The benchmark's own time covers the two together; the figures to read are the
    // counters from report.
    sample.ours.push_back(time_ms<ThreadCpuClock>([&] {
      benchmark::DoNotOptimize(local_search(s, w.st, text));
    }));
    sample.bare.push_back(time_ms<ThreadCpuClock>([&] {
      benchmark::DoNotOptimize(w.bare->run(text));
    }));
  }
  report(state, sample, 5.0, 2.0);
}

// ---- completion over 5,000 users and a 500-member channel ----

struct CompletionWorld {
  // Declared first, so the directory is there before the core and the files are made in it, and it
  // outlives the core.
  TempPath tmp;
  std::shared_ptr<manager::ClientCore> core;
  common::Uuid account;
  common::Uuid channel = channel_id(0);
  sqlite3* db = nullptr;
  sqlite3_stmt* users = nullptr;
  CompletionWorld() {
    manager::CoreConfig config;
    config.data_dir = tmp.dir / "core";
    config.secret_store = std::make_shared<net::FileSecretStore>(tmp.dir / "secrets");
    core = *manager::make_core(config, [](views::CoreEvent) {}, {});
    const auto file = tmp.dir / "people.sqlite";
    auto store = std::make_shared<store::SqliteStore>(*store::open_store_file(file));
    std::vector<model::User> people;
    const char* first[] = {"Anna", "Bram", "Chloe", "Daan", "Eva", "Finn", "Gwen", "Hugo",
                           "Iris", "Jens", "Kim", "Lars", "Mila", "Noah", "Olga", "Pim"};
    for (int n = 0; n < 5000; ++n) {
      model::User u;
      u.id = user_id(n);
      // Sixteen first names take turns, so each is shared by 312 or 313 users: number 17 is "Bram
      // 0017".
      u.display_name = fmt::format("{} {:04}", first[n % 16], n);
      u.email = fmt::format("p{}@example.test", n);
      // Two in a hundred users are disabled (7, 57, 107 and so on), 100 of the 5,000.
      u.enabled = n % 50 != 7;
      people.push_back(std::move(u));
    }
    std::vector<store::StoreWrite> writes;
    writes.push_back(store::PutUsers{people});
    (void)store->apply_writes(std::move(writes));
    manager::AccountEntry entry;
    account.bytes[15] = 1;
    entry.record.id = account;
    entry.store = store;
    // The state is filled directly while the entry is still local; the core gets it only when
    // append_entry is called.
    auto& st = entry.runtime_state->value;
    // Every fifth channel is a direct message and stays nameless. The other 32 have names starting
    // with "de", so "#de" fits them all.
    for (int c = 0; c < 40; ++c) {
      store::ChannelRecord r;
      r.id = channel_id(c);
      r.kind = c % 5 == 4 ? model::ChannelKind::Dm : model::ChannelKind::Public;
      if (r.kind != model::ChannelKind::Dm)
        r.name = fmt::format("{}-{}", c % 2 ? "design" : "devops", c);
      st.channels[r.id] = r;
    }
    // Steps of 7 up to 3493 never reach 5000, so the 500 members are distinct and spread over the
    // user numbers.
    for (int n = 0; n < 500; ++n) st.channels[channel].members.push_back(user_id(n * 7 % 5000));
    // Numbers from 9000 keep group ids apart from the users, who end at 4999.
    for (int g = 0; g < 30; ++g)
      st.user_groups.push_back({user_id(9000 + g), fmt::format("team{}", g),
                                fmt::format("Team {}", g), {}});
    core->append_entry(std::move(entry));
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string sql(store::sql::kSearchUsers);
    sqlite3_prepare_v2(db, sql.c_str(), -1, &users, nullptr);
  }
  // Cuts off the leading sign, so the prefix needs at least one character. "@" searches with empty
  // text, and "#de" is set beside a user search for "de".
  std::size_t bare(std::string_view prefix) {
    const std::string text = store::clean_user_query(prefix.substr(1));
    sqlite3_reset(users);
    sqlite3_bind_text(users, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(users, 2, 20);
    std::size_t bytes = 0;
    while (sqlite3_step(users) == SQLITE_ROW) bytes += sqlite3_column_bytes(users, 0);
    return bytes;
  }
};

void BM_CompleteMentions(benchmark::State& state, const char* prefix) {
  // Shared by all prefixes and built once, on the first call and before the timed loop.
  static CompletionWorld w;
  Sample sample;
  for (auto _ : state) {
    sample.ours.push_back(time_ms<ThreadCpuClock>([&] {
      benchmark::DoNotOptimize(
          features::messages::complete_mentions(*w.core, w.account, w.channel, prefix));
    }));
    sample.bare.push_back(
        time_ms<ThreadCpuClock>([&] { benchmark::DoNotOptimize(w.bare(prefix)); }));
  }
  report(state, sample, 1.0, 1.5);
}

// ---- a million messages of chat-like text ----

// 24,000 words: a few real ones at fixed ranks among syllable-built ones, drawn with a Zipf-like
// weight (rank^-1.07), for bodies of 20 to 400 characters.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<int> pick;
  // The position in words is the rank, so the real words are put in only once the list is
  // complete. The seed is fixed, so the list is the same in each run.
  Vocabulary() {
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa",
                               "gu", "ho", "ze", "bi", "fa", "jo", "wu", "xe", "ly", "qo"};
    std::mt19937 rng(7);
    std::vector<std::string> all;
    for (int i = 0; all.size() < 24000; ++i) {
      std::string w;
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) w += syllables[rng() % 20];
      // Adds digits to every 97th word: the one at 1067 ends in 67. Short words can still repeat,
      // and their weights then add up.
      if (i % 97 == 0) w += std::to_string(i % 1000);
      all.push_back(std::move(w));
    }
    const std::pair<int, const char*> fixed[] = {{3, "the"},       {9, "deploy"}, {40, "notes"},
                                                 {120, "release"}, {900, "link"}, {15000, "zephyr"}};
    for (const auto& [rank, word] : fixed) all[static_cast<std::size_t>(rank)] = word;
    words = std::move(all);
    std::vector<double> weights;
    // One is added because ranks start at zero. "deploy" at 9 weighs about 0.085 and "zephyr" at
    // 15000 about 0.000034, so it is drawn some 2,500 times as often.
    for (std::size_t r = 0; r < words.size(); ++r) weights.push_back(std::pow(r + 1.0, -1.07));
    pick = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
};

// Draws from the shared generator, so a message depends on those made before it; changing the
// number or order of draws changes the whole data set.
model::Message chat_message(Vocabulary& v, std::mt19937& rng, std::uint64_t seq) {
  model::Message m;
  m.channel = channel_id(static_cast<int>(seq % kChannels));
  m.seq = seq;
  m.id.bytes[0] = 0x33;
  // The sequence number fills the second half of the id, in the machine's byte order, which makes
  // ids unique.
  std::memcpy(m.id.bytes.data() + 8, &seq, sizeof seq);
  m.author_id = user_id(static_cast<int>(rng() % kUsers));
  // Gives a target from 20 to 400. Whole words are added until it is reached, so a body can run
  // past it by part of a word.
  const std::size_t target = 20 + rng() % 381;
  while (m.body.size() < target) {
    if (!m.body.empty()) m.body += rng() % 9 == 0 ? ", " : " ";
    m.body += v.words[static_cast<std::size_t>(v.pick(rng))];
  }
  // One message in fifty carries a link, which gives the has:link query something to find.
  if (seq % 50 == 0) m.body += " https://example.test/" + std::to_string(seq);
  m.created_at = common::Timestamp{1700000000000000 + static_cast<std::int64_t>(seq) * 1000};
  return m;
}

// Holds the large data set with the state and bare connection that belong to it, filled in the
// order the constructor needs: messages, people and channels, then the connection.
struct MillionWorld {
  TempPath tmp;
  std::optional<store::SqliteStore> store;
  state::AccountState st;
  std::unique_ptr<BareSearch> bare;
  MillionWorld() {
    const auto file = tmp.dir / "million.sqlite";
    store.emplace(*store::open_store_file(file));
    Vocabulary v;
    std::mt19937 rng(11);
    // Writes 100 batches of 10,000, starting at 1, 10001 and so on up to 990001, so the messages
    // are never all in memory at once and the last number is 1,000,000.
    for (std::uint64_t start = 1; start <= 1000000; start += 10000) {
      std::vector<store::StoreWrite> batch;
      for (std::uint64_t i = start; i < start + 10000; ++i)
        batch.push_back(store::put_message(chat_message(v, rng, i)));
      (void)store->apply_writes(std::move(batch));
    }
    add_people_and_channels(*store, st);
    bare = std::make_unique<BareSearch>(file);
  }
};
MillionWorld& million() {
  static MillionWorld w;
  return w;
}

using WallClock = std::chrono::steady_clock;

void BM_MillionSearch(benchmark::State& state, const char* text) {
  auto& w = million();
  Sample sample;
  for (auto _ : state) {
    // The full search goes first, so the bare statement finds file pages that it has just read
    // already cached.
    sample.ours.push_back(
        time_ms<WallClock>([&] { benchmark::DoNotOptimize(local_search(*w.store, w.st, text)); }));
    sample.bare.push_back(time_ms<WallClock>([&] { benchmark::DoNotOptimize(w.bare->run(text)); }));
  }
  report(state, sample, 10.0, 1.5);
}

// The first search after the file (and its write-ahead log) left the page cache, on a store
// opened afresh.
void BM_MillionColdSearch(benchmark::State& state, const char* text) {
  auto& w = million();
  const auto file = w.tmp.dir / "million.sqlite";
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& f : {file, std::filesystem::path(file.string() + "-wal")}) {
      const int fd = ::open(f.c_str(), O_RDONLY);
      // The log may be absent, in which case there is nothing to drop. For a file that opens, the
      // sync comes before the advice because the kernel doesn't discard pages still waiting to be
      // written; a length of 0 means up to the end.
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    // Opening the store is inside the measured time, so the figure covers reading the schema as
    // well as the search.
    ms.push_back(time_ms<WallClock>([&] {
      auto s = store::open_store_file(file);
      benchmark::DoNotOptimize(local_search(*s, w.st, text));
    }));
  }
  // Reports the first sample alone, in keeping with the single iteration it is registered with.
  state.counters["ms"] = ms.front();
}

void register_all() {
  // Fixed iteration counts set the sample size for p95 and spare the library its trial runs to
  // find a count.
  for (const auto& [name, text] : kQueries)
    benchmark::RegisterBenchmark(fmt::format("BM_LocalSearch/{}", name).c_str(), BM_LocalSearch,
                                 text)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(300)
        ->Repetitions(1);
  // The prefixes run from no text at all to "@zz", which fits none of the generated names, and end
  // with a channel prefix.
  for (const char* prefix : {"@", "@a", "@an", "@zz", "#de"})
    benchmark::RegisterBenchmark(fmt::format("BM_CompleteMentions/{}", prefix).c_str(),
                                 BM_CompleteMentions, prefix)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1000)
        ->Repetitions(1);
  for (const auto& [name, text] : kQueries)
    benchmark::RegisterBenchmark(fmt::format("BM_MillionSearch/{}", name).c_str(),
                                 BM_MillionSearch, text)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200)
        ->Repetitions(1);
  benchmark::RegisterBenchmark("BM_MillionColdSearch/two_words", BM_MillionColdSearch,
                               "deploy notes")
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before the run. The worlds are built on first use, so a filter that
  // leaves out the million-message benchmarks also avoids building their store.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
