// The inline message views from the dispatcher to the JSON text, each beside its floor, the bare
// store reads of the same rows timed alone on the same store: core_messages around a seq in
// mid-channel (limit 50), core_thread on a root with 200 stored replies, core_everything over
// 200 channels (60 direct, 40 with mentions) and 50 followed threads with new replies, and
// core_quick_switch typed a key at a time over those channels (every fifth one opened before),
// beside the directory search it makes for the same text. The store
// holds 100,000 messages over 200 channels (bench/store's rows: attachments, reactions, thread
// replies) and 500 users, also in the account state with their avatars.
//
// Figures: p95 of the thread's CPU time over interleaved repetitions (goal: within 2x the floor
// and at most 5 ms).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "net/secret_store.hpp"
#include "store/store.hpp"
#include "store/store_builder.hpp"

namespace {

using namespace talvenor;
using namespace talvenor::bench;
using Clock = ThreadCpuClock;

constexpr int kChannels = 200;
constexpr int kUsers = 500;
constexpr std::uint64_t kRoot = kLarge + 1;  // in channel 0, with 200 replies

common::Uuid user_id(int n) {
  common::Uuid u;
  u.bytes[0] = 0x22;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// The store's rows name a placeholder author, and their reactions that author and the message's
// own id; here every author and reacting user is one of the directory's people.
void with_people(model::Message& m, std::uint64_t n) {
  m.author_id = user_id(static_cast<int>(n % kUsers));
  for (auto& r : m.reactions) r.users = {m.author_id, user_id(static_cast<int>((n + 1) % kUsers))};
}

const common::Uuid kAccount = [] {
  common::Uuid u;
  u.bytes[0] = 0xac;
  return u;
}();

struct World {
  TempPath tmp;
  boost::asio::io_context io;
  std::shared_ptr<manager::ClientCore> core;
  std::shared_ptr<store::SqliteStore> db;
  bridge::CoreSlot slot;
  bridge::Bridge bridge{&slot, nullptr, {}};
  std::uint64_t mid_seq = 0;
  std::vector<common::Uuid> candidate_channels;
  std::vector<store::ThreadState> threads;

  World() {
    db = std::make_shared<store::SqliteStore>(*store::open_store_file(tmp.dir / "a.sqlite"));
    state::AccountState st;
    std::vector<store::StoreWrite> people;
    std::vector<model::User> users;
    for (int n = 0; n < kUsers; ++n) {
      model::User u;
      u.id = user_id(n);
      u.display_name = fmt::format("Person {}", n);
      u.email = fmt::format("person{}@example.test", n);
      st.users[u.id] = u;
      st.avatars[u.id] = {fmt::format("https://cdn.example.test/{}.png", n),
                          "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII="};
      users.push_back(std::move(u));
    }
    model::Me me;
    me.user = users[0];
    st.me = me;
    people.push_back(store::PutUsers{std::move(users)});
    (void)db->apply_writes(std::move(people));

    std::vector<std::uint64_t> last(kChannels, 0);
    for (int start = 1; start <= kLarge; start += 10000) {
      std::vector<store::StoreWrite> batch;
      for (int i = start; i < start + 10000; ++i) {
        auto m = make_message(i % kChannels, static_cast<std::uint64_t>(i));
        with_people(m, static_cast<std::uint64_t>(i));
        last[i % kChannels] = static_cast<std::uint64_t>(i);
        batch.push_back(store::put_message(std::move(m)));
      }
      (void)db->apply_writes(std::move(batch));
    }
    std::vector<store::StoreWrite> thread;
    auto root = make_message(0, kRoot);
    with_people(root, kRoot);
    root.thread_root_seq.reset();
    root.reply_count = 200;
    thread.push_back(store::put_message(root));
    for (std::uint64_t r = 1; r <= 200; ++r) {
      auto m = make_message(0, kRoot + r);
      m.thread_root_seq = kRoot;
      with_people(m, r);
      thread.push_back(store::put_message(std::move(m)));
    }
    (void)db->apply_writes(std::move(thread));
    last[0] = kRoot + 200;

    std::vector<store::StoreWrite> channels;
    for (int c = 0; c < kChannels; ++c) {
      store::ChannelRecord r;
      r.id = channel_id(c);
      r.kind = c < 60 ? (c % 2 ? model::ChannelKind::Group : model::ChannelKind::Dm)
                      : model::ChannelKind::Public;
      if (r.kind == model::ChannelKind::Public) r.name = fmt::format("channel-{}", c);
      r.members = {user_id(0), user_id(c % kUsers), user_id((c + 1) % kUsers)};
      r.member_count = 3;
      r.known = true;
      r.last_seq = last[c];
      r.last_read_seq = last[c] - 5 * kChannels;
      r.mention_count = c >= 60 && c < 100 ? 2 : 0;
      r.seqs.applied = last[c];
      r.seqs.floor = 1;
      if (c % 5 == 0) r.last_opened = common::Timestamp{1'700'000'000'000'000 + c};
      if (r.kind != model::ChannelKind::Public || r.mention_count) candidate_channels.push_back(r.id);
      st.channels[r.id] = r;
      channels.push_back(store::put_channel(r));
    }
    (void)db->apply_writes(std::move(channels));
    // Followed threads: replies of the builder's rows, roots seven seqs lower.
    for (int k = 0; k < 50; ++k) {
      const std::uint64_t reply = 7 * static_cast<std::uint64_t>(1000 + k * 97);
      store::ThreadState t{channel_id(static_cast<int>(reply % kChannels)), reply - 7, 0, reply};
      st.threads[{t.channel, t.root}] = t;
      threads.push_back(t);
    }
    mid_seq = 50000 - 50000 % kChannels + 7;  // a seq of channel 7

    manager::CoreConfig config;
    config.data_dir = tmp.dir;
    config.secret_store = std::make_shared<net::FileSecretStore>(tmp.dir / "secrets");
    core = manager::make_core(config, {}, {}).value();
    manager::AccountEntry e;
    e.record.id = kAccount;
    e.record.company_name = "Acme";
    e.record.company_color = "#123456";
    e.store = db;
    e.runtime_state->value = std::move(st);
    core->append_entry(std::move(e));
    slot.set(bridge::adapt_client_core(core));
    bridge.executor = io.get_executor();
  }

  std::string invoke(std::string_view name, const std::string& payload) {
    std::string out;
    bridge::Resolver r([&](bool, std::string json) { out = std::move(json); });
    bridge::dispatch(bridge, name, payload, r);
    return out;
  }
};

World& world() {
  static World w;
  return w;
}

// How many times the answer holds the text: the rows it shows, printed beside the figures.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(benchmark::State& state, const std::vector<double>& ours,
            const std::vector<double>& floor) {
  const double o = p95(ours), f = p95(floor);
  state.counters["p95_ms"] = o;
  state.counters["floor_p95_ms"] = f;
  state.counters["ratio"] = f > 0 ? o / f : 0;
  state.counters["goal_met"] = o <= 5.0 && o <= 2.0 * f;
}

void BM_CoreMessages(benchmark::State& state) {
  auto& w = world();
  const common::Uuid channel = channel_id(7);
  const std::string payload = fmt::format(
      R"({{"args":{{"accountId":"{}","channelId":"{}","anchor":{{"type":"around","seq":{}}},)"
      R"("limit":50}}}})",
      common::to_string(kAccount), common::to_string(channel), w.mid_seq);
  const std::string answer = w.invoke("core_messages", payload);
  state.counters["messages"] = static_cast<double>(count_of(answer, "\"seq\":"));
  std::vector<double> ours, floor;
  for (auto _ : state) {
    ours.push_back(time_ms([&] { benchmark::DoNotOptimize(w.invoke("core_messages", payload)); }));
    floor.push_back(time_ms([&] {
      benchmark::DoNotOptimize(w.db->load_outbox());
      auto rows = w.db->load_message_window(channel, store::WindowAnchor::around(w.mid_seq), 50);
      benchmark::DoNotOptimize(
          w.db->load_message_window(channel, store::WindowAnchor::before(rows->front().seq), 1));
      benchmark::DoNotOptimize(
          w.db->load_message_window(channel, store::WindowAnchor::after(rows->back().seq), 1));
      std::vector<common::Uuid> ids;
      for (const auto& m : *rows) ids.push_back(m.author_id);
      benchmark::DoNotOptimize(w.db->load_users(ids));
    }));
  }
  report(state, ours, floor);
}
BENCHMARK(BM_CoreMessages)->Unit(benchmark::kMillisecond)->Iterations(300)->Repetitions(1);

void BM_CoreThread(benchmark::State& state) {
  auto& w = world();
  const common::Uuid channel = channel_id(0);
  const std::string payload =
      fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","rootSeq":{}}}}})",
                  common::to_string(kAccount), common::to_string(channel), kRoot);
  const std::string answer = w.invoke("core_thread", payload);
  state.counters["messages"] = static_cast<double>(count_of(answer, "\"seq\":"));
  state.counters["bytes"] = static_cast<double>(answer.size());
  std::vector<double> ours, floor;
  for (auto _ : state) {
    ours.push_back(time_ms([&] { benchmark::DoNotOptimize(w.invoke("core_thread", payload)); }));
    floor.push_back(time_ms([&] {
      benchmark::DoNotOptimize(w.db->load_message(channel, kRoot));
      benchmark::DoNotOptimize(w.db->load_thread_replies(channel, kRoot, 200));
      benchmark::DoNotOptimize(w.db->load_outbox());
    }));
  }
  report(state, ours, floor);
}
BENCHMARK(BM_CoreThread)->Unit(benchmark::kMillisecond)->Iterations(300)->Repetitions(1);

void BM_CoreEverything(benchmark::State& state) {
  auto& w = world();
  state.counters["items"] =
      static_cast<double>(count_of(w.invoke("core_everything", "{}"), "\"companyName\":"));
  std::vector<double> ours, floor;
  for (auto _ : state) {
    ours.push_back(time_ms([&] { benchmark::DoNotOptimize(w.invoke("core_everything", "{}")); }));
    floor.push_back(time_ms([&] {
      std::vector<common::Uuid> ids;
      for (const auto& c : w.candidate_channels) {
        auto m = w.db->load_latest_message(c);
        if (m && *m) ids.push_back((*m)->author_id);
      }
      for (const auto& t : w.threads) {
        auto r = w.db->load_thread_replies(t.channel, t.root, 1);
        if (r && !r->empty()) ids.push_back(r->back().author_id);
        benchmark::DoNotOptimize(w.db->load_message(t.channel, t.root));
      }
      benchmark::DoNotOptimize(w.db->load_users(ids));
    }));
  }
  report(state, ours, floor);
}
BENCHMARK(BM_CoreEverything)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(1);

// One key after another as the switcher's field sends them: the recent list, then a word that
// narrows, then a person's name; the floor is the directory search each non-empty text makes.
void BM_CoreQuickSwitch(benchmark::State& state) {
  auto& w = world();
  const std::vector<std::string> typed = {"", "c", "ch", "cha", "channel-1", "p", "person 4"};
  std::vector<std::string> payloads;
  for (const auto& t : typed) payloads.push_back(fmt::format(R"({{"args":{{"query":"{}"}}}})", t));
  state.counters["items"] =
      static_cast<double>(count_of(w.invoke("core_quick_switch", payloads[4]), "\"companyName\":"));
  std::vector<double> ours, floor;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % typed.size();
    ours.push_back(
        time_ms([&] { benchmark::DoNotOptimize(w.invoke("core_quick_switch", payloads[k])); }));
    floor.push_back(time_ms([&] {
      if (!typed[k].empty()) benchmark::DoNotOptimize(w.db->search_users(typed[k], 10));
    }));
  }
  report(state, ours, floor);
}
BENCHMARK(BM_CoreQuickSwitch)->Unit(benchmark::kMillisecond)->Iterations(700)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
