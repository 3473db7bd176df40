// The account runtime against the reference service (seeded large: 200 channels, 100,000
// messages), each figure beside writing the same rows with the store alone:
//   - the first sync of a fresh account, from connect to online, with the resident memory it adds;
//   - 10,000 live message.new frames applied, each its own step as the connection task runs it;
//   - the idle cost of 3 online accounts over 60 s of the real clock, beside a bare io_context
//     holding 3 idle TLS connections to the same service (one run: it takes two minutes).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/rest.hpp"
#include "engine/runtime.hpp"
#include "engine/sequence.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "protocol/channel_events.hpp"
#include "protocol/server_frames.hpp"
#include "store/store.hpp"
#include "support/reference_service.hpp"

namespace talvenor::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kLiveEvents = 10'000;

testing::ReferenceService& service() {
  static testing::ReferenceService s({"--seed", "large"});
  static bool trusted = ::setenv("SSL_CERT_FILE", s.ca_file().c_str(), 1) == 0;
  (void)trusted;
  if (!s.ok()) {
    std::fprintf(stderr, "reference service: %s\n", s.failure().c_str());
    std::abort();
  }
  return s;
}

ApiClient alice_api() {
  (void)service();  // the client trusts the CA named while it is built
  auto http = net::build_http_client(net::default_http_options());
  auto url = net::validate_service_url(service().base_url());
  if (!http || !url) std::abort();
  return {*url, "token-alice", *http};
}

// Resident memory now, in bytes.
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb * 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// A fresh file store in its own folder, removed with it.
class TempStore {
 public:
  TempStore() {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("talvenor-bench-engine-" + std::to_string(::getpid()) +
                                        "-" + std::to_string(n++));
    fs::create_directories(dir_);
    auto opened = store::open_store_file(dir_ / "account.db");
    if (!opened) std::abort();
    store = std::make_shared<store::SqliteStore>(std::move(*opened));
  }
  ~TempStore() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<store::Store> store;

 private:
  fs::path dir_;
};

class OnlineHooks final : public RuntimeHooks {
 public:
  bool online = false;
  void handle(HookMessage m) override {
    auto* e = std::get_if<CoreEvent>(&m);
    if (!e) return;
    if (auto* c = std::get_if<event::ConnectionChanged>(&e->value)) {
      online = online || c->state == state::ConnectionState::Online;
    }
  }
};

// What the first sync left in the store: the rows the store-alone floor writes again.
struct SyncedRows {
  std::vector<store::ChannelRecord> channels;
  std::vector<model::Message> messages;
};
SyncedRows read_rows(store::Store& st) {
  SyncedRows rows;
  if (auto channels = st.load_channels()) rows.channels = std::move(*channels);
  for (const auto& c : rows.channels) {
    auto window = st.load_message_window(c.id, store::WindowAnchor::latest(), 1000);
    if (window) rows.messages.insert(rows.messages.end(), window->begin(), window->end());
  }
  return rows;
}

// A runtime's parts for a fresh account of `token` on `st`, run on `io`.
EngineParts fresh_parts(std::shared_ptr<store::Store> st, std::shared_ptr<RuntimeHooks> hooks,
                        std::string token, asio::io_context& io) {
  EngineParts parts;
  parts.store = std::move(st);
  parts.state = std::make_shared<state::SharedAccountState>();
  parts.hooks = std::move(hooks);
  parts.config.service = {"127.0.0.1", service().port(), true, ""};
  parts.config.session_token = std::move(token);
  parts.config.client_version = "talvenor-desktop-bench 1.0";
  parts.env.executor = io.get_executor();
  return parts;
}

// Syncs a fresh account into `st`, from connect to online; false when it never got there.
// `online` is told the moment it did, before the runtime is stopped. The HTTP client is the
// core's, built once for every account (loading the system's trust store takes tens of
// milliseconds), so the caller builds it outside what it measures.
template <class Online>
bool first_sync(std::shared_ptr<store::Store> st, ApiClient api, Online online) {
  asio::io_context io;
  auto hooks = std::make_shared<OnlineHooks>();
  auto handle = start_engine(fresh_parts(std::move(st), hooks, "token-alice", io), std::move(api));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!hooks->online && std::chrono::steady_clock::now() < give_up) io.run_one_for(1s);
  if (!hooks->online) return false;
  online();
  handle.commands.reset();
  io.run_for(5s);
  return true;
}

SyncedRows& synced_rows() {
  static SyncedRows rows = [] {
    TempStore temp;
    if (!first_sync(temp.store, alice_api(), [] {})) return SyncedRows{};
    return read_rows(*temp.store);
  }();
  return rows;
}

void BM_FirstSync_Runtime(benchmark::State& state) {
  (void)service();
  double added = 0, channels = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempStore>();
    ApiClient api = alice_api();
    const double before = resident_bytes();
    state.ResumeTiming();
    bool ok = first_sync(temp->store, std::move(api), [&] {
      state.PauseTiming();
      added = resident_bytes() - before;
    });
    if (!ok) {
      state.SkipWithError("the runtime did not come online");
      return;
    }
    auto rows = read_rows(*temp->store);
    channels = static_cast<double>(rows.channels.size());
    messages = static_cast<double>(rows.messages.size());
    temp.reset();
    state.ResumeTiming();
  }
  state.counters["channels"] = channels;
  state.counters["messages"] = messages;
  state.counters["rss_added_MB"] = added / (1024.0 * 1024.0);
  state.SetLabel("goals: within 2x of the store alone, < 2 s, < 60 MB");
}
BENCHMARK(BM_FirstSync_Runtime)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FirstSync_StoreAlone(benchmark::State& state) {
  if (synced_rows().channels.empty()) {
    state.SkipWithError("the first sync did not come online");
    return;
  }
  const auto& rows = synced_rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempStore>();
    std::vector<store::StoreWrite> writes;
    for (const auto& c : rows.channels) {
      writes.push_back(store::PutChannel{std::make_unique<store::ChannelRecord>(c)});
    }
    for (const auto& m : rows.messages) writes.push_back(store::put_message(m));
    state.ResumeTiming();
    if (!temp->store->apply_writes(std::move(writes))) state.SkipWithError("store write failed");
    state.PauseTiming();
    temp.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSync_StoreAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 messages of the service, in channel and seq order, read over REST once.
const std::vector<model::Message>& live_messages() {
  static std::vector<model::Message> out = [] {
    std::vector<model::Message> msgs;
    asio::io_context io;
    ApiClient api = alice_api();
    std::optional<model::rest::MyChannelList> list;
    std::vector<Uuid> ids;
    auto ws = service().admin("GET", "/workspace");
    if (const auto* channels = ws.find("channels")) {
      for (const auto& c : channels->as_array()) {
        const auto* kind = c.find("kind");
        const auto* id = c.find("id");
        const auto* count = c.find("messages");
        if (!kind || !id || !count || kind->as_string() != "public" || count->as_u64() < 500) continue;
        if (auto parsed = common::parse_uuid(id->as_string())) ids.push_back(*parsed);
      }
    }
    for (const auto& id : ids) {
      std::uint64_t after = 0;
      for (;;) {
        std::optional<Result<model::rest::MessagePage>> page;
        asio::co_spawn(io, fetch_messages(api, id, 200, std::nullopt, after),
                       [&](std::exception_ptr, Result<model::rest::MessagePage> p) {
                         page.emplace(std::move(p));
                       });
        io.run();
        io.restart();
        if (!page || !*page || (*page)->messages.empty()) break;
        for (auto& m : (*page)->messages) {
          after = std::max(after, m.seq);
          if (msgs.size() < kLiveEvents) msgs.push_back(std::move(m));
        }
        if (!(*page)->has_more_after || msgs.size() >= kLiveEvents) break;
      }
      if (msgs.size() >= kLiveEvents) break;
    }
    return msgs;
  }();
  return out;
}

std::vector<store::ChannelRecord> live_channels() {
  std::vector<store::ChannelRecord> out;
  for (const auto& m : live_messages()) {
    if (!out.empty() && out.back().id == m.channel) continue;
    store::ChannelRecord r;
    r.id = m.channel;
    r.kind = model::ChannelKind::Public;
    r.member_count = 3;
    r.known = true;
    out.push_back(r);
  }
  return out;
}

// The authors of the live messages as the service describes them, read over REST once: an
// account that keeps up knows who writes in its channels (the first message of a stranger makes
// the runtime fetch them), so the runtime starts with them in its state.
const std::vector<model::User>& live_authors() {
  static std::vector<model::User> out = [] {
    std::vector<Uuid> ids;
    for (const auto& m : live_messages()) {
      if (m.author_kind == model::AuthorKind::User) ids.push_back(m.author_id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<model::User> users;
    asio::io_context io;
    ApiClient api = alice_api();
    for (const auto& id : ids) {
      asio::co_spawn(io, get_json<model::User>(api, "/users/" + common::to_string(id)),
                     [&](std::exception_ptr, Result<model::User> u) {
                       if (u) users.push_back(std::move(*u));
                     });
      io.run();
      io.restart();
    }
    return users;
  }();
  return out;
}

bool have_live_messages(benchmark::State& state) {
  if (live_messages().size() >= kLiveEvents) return true;
  state.SkipWithError("the service gave fewer than 10,000 messages");
  return false;
}

void BM_LiveEvents_Runtime(benchmark::State& state) {
  const auto& msgs = live_messages();
  if (!have_live_messages(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempStore>();
    asio::io_context io;
    EngineParts parts = fresh_parts(temp->store, std::make_shared<OnlineHooks>(), "token-alice", io);
    for (auto& c : live_channels()) parts.state->value.channels.emplace(c.id, c);
    for (const auto& u : live_authors()) parts.state->value.users.emplace(u.id, u);
    auto made = make_engine(std::move(parts));
    Engine& engine = made.first;
    std::vector<protocol::ServerFrame> frames;
    frames.reserve(msgs.size());
    for (const auto& m : msgs) {
      auto ev = std::make_unique<protocol::ChannelEvent>();
      ev->channel = m.channel;
      ev->seq = m.seq;
      ev->at = m.created_at;
      ev->actor = m.author_id;
      ev->event.value.emplace<0>(protocol::MessageNewData{m});
      frames.push_back(protocol::ServerFrame{
          protocol::ServerFrame::Payload(std::in_place_index<5>, std::move(ev))});
    }
    state.ResumeTiming();
    for (auto& f : frames) {
      perform_outputs(engine, process_server_frame(engine, f, 0, engine.now()));
    }
    state.PauseTiming();
    frames.clear();
    temp.reset();
    state.ResumeTiming();
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(msgs.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("goal: within 1.5x of the store alone");
}
BENCHMARK(BM_LiveEvents_Runtime)->Unit(benchmark::kMillisecond)->Iterations(1);

// The rows the runtime writes for each live message, one batch each: the message, the thread
// reply it notes, and its channel's record as the message leaves it (sequence bookkeeping, last
// seq and activity).
std::vector<std::vector<store::StoreWrite>> live_batches() {
  std::vector<store::ChannelRecord> records = live_channels();
  std::vector<std::vector<store::StoreWrite>> batches;
  batches.reserve(live_messages().size());
  for (const auto& m : live_messages()) {
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const store::ChannelRecord& r) { return r.id == m.channel; });
    std::vector<store::StoreWrite> one;
    if (take_channel_seq(*record, m.seq)) {
      record->last_activity = record->last_activity ? std::max(*record->last_activity, m.created_at)
                                                    : m.created_at;
      if (m.thread_root_seq) {
        one.emplace_back(store::NoteThreadReply{m.channel, *m.thread_root_seq, m.created_at});
      }
      one.push_back(store::put_message(m));
    }
    one.push_back(store::put_channel(*record));
    batches.push_back(std::move(one));
  }
  return batches;
}

void BM_LiveEvents_StoreAlone(benchmark::State& state) {
  const auto& msgs = live_messages();
  if (!have_live_messages(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto temp = std::make_unique<TempStore>();
    {
      std::vector<store::StoreWrite> writes;
      for (auto& c : live_channels()) {
        writes.push_back(store::PutChannel{std::make_unique<store::ChannelRecord>(c)});
      }
      (void)temp->store->apply_writes(std::move(writes));
    }
    auto batches = live_batches();
    state.ResumeTiming();
    // As the runtime does it: one batch for each frame.
    for (auto& one : batches) {
      if (!temp->store->apply_writes(std::move(one))) state.SkipWithError("store write failed");
    }
    state.PauseTiming();
    batches.clear();
    temp.reset();
    state.ResumeTiming();
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(msgs.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LiveEvents_StoreAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr auto kIdleSpan = 60s;

struct Usage {
  double cpu_s = 0;
  double switches = 0;  // context switches: the process's wake-ups
};
Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}
Usage usage_over(asio::io_context& io, std::chrono::seconds span) {
  const Usage before = usage_now();
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) io.run_one_until(end);
  const Usage after = usage_now();
  return {after.cpu_s - before.cpu_s, after.switches - before.switches};
}

// 3 idle TLS connections to the service, each waiting to read, on a bare io_context.
Usage bare_idle() {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(service().ca_file());
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> streams;
  std::array<char, 4096> buf{};
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, tls);
    s->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), service().port()});
    s->handshake(asio::ssl::stream_base::client);
    s->async_read_some(asio::buffer(buf), [](boost::system::error_code, std::size_t) {});
    streams.push_back(std::move(s));
  }
  Usage u = usage_over(io, kIdleSpan);
  for (auto& s : streams) s->lowest_layer().close();
  io.run_for(1s);
  return u;
}

Usage runtime_idle() {
  asio::io_context io;
  std::vector<std::unique_ptr<TempStore>> stores;
  std::vector<std::shared_ptr<OnlineHooks>> hooks;
  std::vector<RuntimeHandle> handles;
  for (const char* token : {"token-alice", "token-bob", "token-carol"}) {
    stores.push_back(std::make_unique<TempStore>());
    hooks.push_back(std::make_shared<OnlineHooks>());
    ApiClient api = alice_api();
    api.access_token = token;
    handles.push_back(start_engine(fresh_parts(stores.back()->store, hooks.back(), token, io), api));
  }
  auto all_online = [&] {
    for (const auto& h : hooks) {
      if (!h->online) return false;
    }
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!all_online() && std::chrono::steady_clock::now() < give_up) io.run_one_for(1s);
  if (!all_online()) return {-1, 0};
  io.run_for(3s);  // what the sync set going after online settles
  Usage u = usage_over(io, kIdleSpan);
  for (auto& h : handles) h.commands.reset();
  io.run_for(5s);
  return u;
}

void BM_Idle_ThreeAccounts(benchmark::State& state) {
  (void)service();
  Usage ours, bare;
  for (auto _ : state) {
    bare = bare_idle();
    ours = runtime_idle();
    if (ours.cpu_s < 0) {
      state.SkipWithError("the runtimes did not come online");
      return;
    }
  }
  const double span = std::chrono::duration<double>(kIdleSpan).count();
  state.counters["cpu_ms"] = ours.cpu_s * 1e3;
  state.counters["bare_cpu_ms"] = bare.cpu_s * 1e3;
  state.counters["core_pct"] = ours.cpu_s / span * 100;
  state.counters["wakeups_per_s"] = ours.switches / span;
  state.counters["bare_wakeups_per_s"] = bare.switches / span;
  state.counters["cpu_ratio"] = bare.cpu_s > 0 ? ours.cpu_s / bare.cpu_s : 0;
  state.SetLabel("goals: cpu_ratio <= 2, core_pct < 0.5");
}
BENCHMARK(BM_Idle_ThreeAccounts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseRealTime();

}  // namespace
}  // namespace talvenor::engine

int main(int argc, char** argv) {
  return talvenor::bench::run_with_ratios(
      argc, argv,
      {{"BM_FirstSync_Runtime/iterations:1", {"BM_FirstSync_StoreAlone/iterations:1", 0.5}},
       {"BM_LiveEvents_Runtime/iterations:1", {"BM_LiveEvents_StoreAlone/iterations:1", 1 / 1.5}}});
}
