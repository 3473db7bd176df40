// The promise of the outbox against the reference service: every message the user sends arrives
// exactly once and in its channel's order, through lost acknowledgements, service errors,
// dropped connections and a process killed at chosen statements of its store.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio.hpp>
#include <boost/json/src.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/rest.hpp"
#include "support/reference_service.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using store::OutboxStatus;
using testing::ReferenceService;

ReferenceService& service() {
  static ReferenceService s({"--seed", "small"});  // stopped when the program exits
  static bool trusted = ::setenv("SSL_CERT_FILE", s.ca_file().c_str(), 1) == 0;
  (void)trusted;
  return s;
}

// One test control, its answer as a JSON tree.
boost::json::value admin(const std::string& method, const std::string& path,
                         const std::string& body = "") {
  auto answer = service().admin(method, path, body);
  std::string text;
  codec::write_json_value_tree(answer, text);
  return text.empty() ? boost::json::value() : boost::json::parse(text);
}

WsEndpoint service_endpoint() { return {"127.0.0.1", service().port(), true, ""}; }

Uuid parse_id(const boost::json::value& v) {
  auto id = common::parse_uuid(std::string(v.as_string()));
  return id ? *id : Uuid{};
}

struct ServiceChannel {
  Uuid id;
  model::ChannelKind kind = model::ChannelKind::Public;
  std::uint64_t last_seq = 0;
  std::int64_t messages = 0;
};

// The five conversations Alice is a member of, as the service has them now.
std::vector<ServiceChannel> alice_channels() {
  auto ws = admin("GET", "/workspace").as_object();
  Uuid alice;
  for (const auto& u : ws.at("users").as_array()) {
    if (u.as_object().at("email").as_string().starts_with("alice@")) alice = parse_id(u.at("id"));
  }
  std::vector<ServiceChannel> out;
  for (const auto& c : ws.at("channels").as_array()) {
    const auto& o = c.as_object();
    std::string name = o.at("name").is_string() ? std::string(o.at("name").as_string()) : "";
    if (name == "old-news" || name == "partners" || name == "lobby") continue;
    bool member = false;
    for (const auto& m : o.at("members").as_array()) member = member || parse_id(m) == alice;
    if (!member) continue;
    ServiceChannel ch;
    ch.id = parse_id(o.at("id"));
    std::string kind(o.at("kind").as_string());
    ch.kind = kind == "dm"        ? model::ChannelKind::Dm
              : kind == "group"   ? model::ChannelKind::Group
              : kind == "private" ? model::ChannelKind::Private
                                  : model::ChannelKind::Public;
    ch.last_seq = o.at("last_seq").to_number<std::uint64_t>();
    ch.messages = o.at("messages").to_number<std::int64_t>();
    out.push_back(ch);
    if (out.size() == 5) break;
  }
  return out;
}

std::string body_of(const std::string& run, std::size_t channel, int i) {
  return fmt::format("{} c{} m{:04}", run, channel, i);
}

// The message views the runtime shows, in order.
class ViewHooks final : public RuntimeHooks {
 public:
  struct Shown {
    Uuid key;
    std::optional<std::uint64_t> seq;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  std::vector<Shown> shown;
  void handle(HookMessage m) override {
    auto* e = std::get_if<CoreEvent>(&m);
    if (!e) return;
    if (auto* changed = std::get_if<event::MessagesChanged>(&e->value)) {
      for (const auto& v : changed->upserted) shown.push_back({v.key, v.seq});
    }
  }
};

// A runtime on a store, driven on a fake clock that moves on only while nothing else happens,
// queueing `count` sends per channel that the outbox does not hold yet. `answered` hears the key
// of each send as soon as its answer is seen.
class Sender {
 public:
  // `synced`: the channels start caught up to the service's last seq, as after an earlier run.
  Sender(std::shared_ptr<store::Store> store, std::vector<ServiceChannel> channels, std::string run,
         int count, std::function<void(const Uuid&)> answered = {}, bool synced = false)
      : store_(std::move(store)),
        channels_(std::move(channels)),
        run_(std::move(run)),
        count_(count),
        answered_(std::move(answered)) {
    auto outbox = store_->load_outbox();
    auto meta = store_->load_account_meta();
    if (!outbox || !meta) std::abort();
    EngineParts parts;
    parts.meta = std::move(*meta);
    parts.outbox = *outbox;
    parts.store = store_;
    parts.state = std::make_shared<state::SharedAccountState>();
    parts.hooks = hooks;
    for (const auto& ch : channels_) {
      store::ChannelRecord r;
      r.id = ch.id;
      r.kind = ch.kind;
      r.member_count = 3;
      r.known = true;
      if (synced) r.last_seq = r.seqs.local = r.seqs.applied = ch.last_seq;
      parts.state->value.channels[ch.id] = r;
    }
    parts.config.service = service_endpoint();
    parts.config.session_token = "token-alice";
    parts.config.client_version = "talvenor-desktop-test 1.0";
    parts.config.reconnect_base = 1ms;
    parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
    auto made = make_engine(std::move(parts));
    handle_ = std::move(made.second);
    // What is not in the outbox was never queued (or its Send did not survive): queue it now.
    std::set<std::string> queued;
    for (const auto& row : *outbox) {
      if (auto* s = std::get_if<store::OutboxSend>(&row.payload)) queued.insert(s->body);
    }
    for (int i = 0; i < count_; ++i) {
      for (std::size_t c = 0; c < channels_.size(); ++c) {
        auto body = body_of(run_, c, i);
        if (!queued.contains(body)) to_queue_.push_back({c, body});
      }
    }
    asio::co_spawn(io, run_connection(std::move(made.first)), [this](std::exception_ptr) { ended_ = true; });
  }
  ~Sender() {
    handle_.commands.reset();
    while (!ended_ && io.run_one_for(5s) > 0) {
    }
  }

  // True once everything is queued and every row is Acked; `step` runs between handlers.
  // `done` adds a condition of the caller's to the end.
  template <class Step, class Done = bool (*)()>
  bool run(Step step, std::chrono::seconds real_limit = 120s, Done done = [] { return true; }) {
    auto give_up = std::chrono::steady_clock::now() + real_limit;
    while (std::chrono::steady_clock::now() < give_up) {
      queue_some();
      step();
      const bool ran = io.run_one_for(20ms) > 0;
      // After every handler, so that a kill soon after an answer finds it reported.
      all_answered();
      if (ran) continue;
      // Quiet: the runtime waits on time (a tick, a retry, a back-off), or on the network.
      if (to_queue_.empty() && all_answered() && all_acked() && done()) return true;
      clock.advance(1s);
    }
    return false;
  }

  // Every send has its row: a send still waiting in the command queue leaves none to check.
  // Commands are handled in order, so the oldest reply is the next one to come.
  bool all_answered() {
    while (!replies_.empty()) {
      auto reply = replies_.front().try_receive();
      if (!reply) break;
      if (*reply && **reply && answered_) answered_(***reply);
      replies_.pop_front();
    }
    return replies_.empty();
  }

  bool all_acked() {
    auto rows = store_->load_outbox();
    if (!rows) return false;
    return std::all_of(rows->begin(), rows->end(), [&](const store::OutboxRow& r) {
      return r.status == OutboxStatus::Acked ||
             (r.status == OutboxStatus::Failed && may_fail.contains(r.id));
    });
  }

  // Rows that count as settled when they failed.
  std::set<Uuid> may_fail;

  asio::io_context io;
  std::shared_ptr<ViewHooks> hooks = std::make_shared<ViewHooks>();
  testing::FakeClock clock{common::now_micros().micros};
  testing::FixedRandom random{{0x37}};

 private:
  void queue_some() {
    while (!to_queue_.empty()) {
      auto [c, body] = to_queue_.front();
      auto reply = common::make_oneshot<CoreResult<Uuid>>();
      cmd::Send send{{}, {}, body, {}, {}, channels_[c].id, std::move(reply.first)};
      if (!try_send_command(handle_.commands, std::move(send))) return;
      replies_.push_back(std::move(reply.second));
      to_queue_.erase(to_queue_.begin());
    }
  }

  std::shared_ptr<store::Store> store_;
  std::vector<ServiceChannel> channels_;
  std::string run_;
  int count_;
  RuntimeHandle handle_;
  std::vector<std::pair<std::size_t, std::string>> to_queue_;
  std::deque<common::OneshotReceiver<CoreResult<Uuid>>> replies_;
  std::function<void(const Uuid&)> answered_;
  bool ended_ = false;
};

std::shared_ptr<net::HttpClient> http_client() {
  (void)service();
  auto client = net::build_http_client(net::default_http_options());
  return client ? *client : nullptr;
}

// The messages the service holds in a channel after `after_seq`, in seq order, read over REST.
std::vector<model::Message> service_messages(const Uuid& channel, std::uint64_t after_seq) {
  asio::io_context ioc;
  auto http = http_client();
  auto url = net::validate_service_url(service().base_url());
  EXPECT_TRUE(http && url);
  ApiClient alice{*url, "token-alice", http};
  std::vector<model::Message> out;
  std::uint64_t after = after_seq;
  for (;;) {
    std::optional<Result<model::rest::MessagePage>> page;
    asio::co_spawn(ioc, fetch_messages(alice, channel, 200, std::nullopt, after),
                   [&](std::exception_ptr, Result<model::rest::MessagePage> p) { page.emplace(std::move(p)); });
    ioc.run();
    ioc.restart();
    if (!page || !*page) {
      ADD_FAILURE() << "messages of the service not read";
      return out;
    }
    for (auto& m : (*page)->messages) {
      after = std::max(after, m.seq);
      out.push_back(std::move(m));
    }
    if (!(*page)->has_more_after || (*page)->messages.empty()) break;
  }
  return out;
}

std::vector<std::string> service_bodies(const Uuid& channel, std::uint64_t after_seq) {
  std::vector<std::string> out;
  for (auto& m : service_messages(channel, after_seq)) out.push_back(std::move(m.body));
  return out;
}

// Each message exactly once, in its channel's order, at the service and in the store.
void expect_each_once(store::Store& st, const std::vector<ServiceChannel>& before,
                      const std::string& run, int count) {
  auto now = alice_channels();
  for (std::size_t c = 0; c < before.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back(body_of(run, c, i));
    auto same = std::find_if(now.begin(), now.end(),
                             [&](const ServiceChannel& n) { return n.id == before[c].id; });
    ASSERT_NE(same, now.end());
    EXPECT_EQ(same->messages - before[c].messages, count) << "the service stored nothing twice";
    EXPECT_EQ(service_bodies(before[c].id, before[c].last_seq), expected);
    auto stored = st.load_message_window(before[c].id, store::WindowAnchor::after(before[c].last_seq),
                                         static_cast<std::uint64_t>(count) * 2);
    ASSERT_TRUE(stored);
    std::vector<std::string> bodies;
    for (const auto& m : *stored) bodies.push_back(m.body);
    EXPECT_EQ(bodies, expected);
  }
}

std::shared_ptr<store::Store> file_store(const std::filesystem::path& path) {
  auto opened = store::open_store_file(path);
  if (!opened) return nullptr;
  return std::make_shared<store::SqliteStore>(std::move(*opened));
}

struct TempDir {
  TempDir() {
    char name[] = "/tmp/talvenor-delivery-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(Delivery, ASendGoesPendingThenAcknowledgedThenStoredFromItsEvent) {
  auto before = alice_channels();
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto st = std::make_shared<store::SqliteStore>(std::move(*opened));
  Sender sender(st, {before[1]}, "one", 1);
  ASSERT_TRUE(sender.run([] {}));
  auto rows = st->load_outbox();
  ASSERT_TRUE(rows && rows->size() == 1);
  Uuid key = (*rows)[0].id;
  std::uint64_t seq = before[1].last_seq + 1;
  // One view each: pending, the acknowledgement, the message.new echo.
  using Shown = ViewHooks::Shown;
  EXPECT_EQ(sender.hooks->shown,
            (std::vector<Shown>{{key, std::nullopt}, {key, seq}, {key, seq}}));
  expect_each_once(*st, {before[1]}, "one", 1);
}

// A store in memory holding one outbox row, as a run before this one left it.
std::shared_ptr<store::SqliteStore> store_holding(const store::OutboxRow& row) {
  auto opened = store::open_store_memory();
  EXPECT_TRUE(opened);
  auto st = std::make_shared<store::SqliteStore>(std::move(*opened));
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_outbox(row));
  EXPECT_TRUE(st->apply_writes(std::move(batch)));
  return st;
}

TEST(Delivery, ARepeatAfterALostAcknowledgementStoresNothingNew) {
  auto before = alice_channels();
  // The first send reached the service, but its acknowledgement was lost with the process: the
  // row is still in flight in the store, and the service holds the message.
  store::OutboxRow lost;
  lost.id = common::new_uuid_v7();
  lost.channel = before[0].id;
  lost.payload = store::OutboxSend{body_of("lost", 0, 0), std::nullopt, {}};
  lost.status = OutboxStatus::InFlight;
  lost.attempts = 1;
  auto st = store_holding(lost);
  auto alice = admin("GET", "/workspace").as_object().at("users").as_array()[0].at("id");
  admin("POST", "/messages",
                  boost::json::serialize(boost::json::object{
                      {"channel", fmt::format("{}", lost.channel)}, {"author", alice},
                      {"body", body_of("lost", 0, 0)}, {"client_msg_id", fmt::format("{}", lost.id)}}));

  Sender sender(st, {before[0]}, "lost", 2);
  ASSERT_TRUE(sender.run([] {}));
  auto after = alice_channels();
  EXPECT_EQ(after[0].messages - before[0].messages, 2) << "the repeated send stored nothing new";
  expect_each_once(*st, {before[0]}, "lost", 2);
  auto rows = st->load_outbox();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].attempts, 2u);
  EXPECT_EQ((*rows)[0].acked_seq, before[0].last_seq + 1);
}

// Without the echo of its own messages, the sender learns of its message from the acknowledgement
// alone; a reaction of another member comes live before the message's own event, which the
// catch-up brings after it. The reaction stays on the stored message.
TEST(Delivery, AReactionToAMessageWhoseEventComesLaterIsKept) {
  const ServiceChannel channel = alice_channels()[1];
  // Another member of the channel, who reacts.
  auto ws = admin("GET", "/workspace").as_object();
  Uuid alice;
  for (const auto& u : ws.at("users").as_array()) {
    if (u.at("email").as_string().starts_with("alice@")) alice = parse_id(u.at("id"));
  }
  Uuid other;
  for (const auto& c : ws.at("channels").as_array()) {
    if (parse_id(c.at("id")) != channel.id) continue;
    for (const auto& m : c.at("members").as_array()) {
      if (parse_id(m) != alice) other = parse_id(m);
    }
  }
  ASSERT_NE(other, Uuid{});
  admin("PATCH", "/settings", R"({"echoToSender":false})");
  struct Echo {
    ~Echo() { admin("PATCH", "/settings", R"({"echoToSender":true})"); }
  } echo;

  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto st = std::make_shared<store::SqliteStore>(std::move(*opened));
  const std::uint64_t seq = channel.last_seq + 1;
  Sender sender(st, {channel}, "react", 1, {}, true);
  bool reacted = false;
  auto react = [&] {
    auto rows = st->load_outbox();
    if (reacted || !rows || rows->size() != 1 || (*rows)[0].status != OutboxStatus::Acked) return;
    reacted = true;
    admin("POST", "/events",
          boost::json::serialize(boost::json::object{{"op", "react"},
                                                     {"channel", fmt::format("{}", channel.id)},
                                                     {"user", fmt::format("{}", other)},
                                                     {"seq", seq},
                                                     {"emoji", "+1"}}));
  };
  auto caught_up = [&] {
    auto r = st->load_channel(channel.id);
    return reacted && r && *r && (*r)->seqs.gaps.empty() && (*r)->seqs.local >= seq + 1;
  };
  ASSERT_TRUE(sender.run(react, 60s, caught_up));
  auto stored = st->load_message(channel.id, seq);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->body, body_of("react", 0, 0));
  ASSERT_EQ((*stored)->reactions.size(), 1u);
  EXPECT_EQ((*stored)->reactions[0].emoji, "+1");
}

TEST(Delivery, ServiceFaultsLoseAndRepeatNothing) {
  constexpr int kPerChannel = 200;
  auto before = alice_channels();
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto st = std::make_shared<store::SqliteStore>(std::move(*opened));
  Sender sender(st, before, "fault", kPerChannel);

  // A seeded script of faults, one after every stretch of handlers.
  std::mt19937 rng(1907);
  std::uniform_int_distribution<int> stretch(150, 900);
  std::uniform_int_distribution<int> kind(0, 5);
  int handlers_left = stretch(rng);
  int faults = 0;
  std::map<int, int> seen;
  auto inject = [&] {
    if (--handlers_left > 0 || faults >= 24) return;
    handlers_left = stretch(rng);
    ++faults;
    int k = kind(rng);
    ++seen[k];
    auto sessions = admin("GET", "/sessions").as_object().at("sessions").as_array();
    std::string session = sessions.empty() ? "" : std::to_string(sessions.back().at("id").to_number<std::int64_t>());
    switch (k) {
      case 0:  // rate limited, with the service's own wait
        admin("POST", "/script",
                        R"({"route":"ws:msg.send","error":{"code":"RATE_LIMITED","message":"slow down"},"retry_after_ms":2500})");
        break;
      case 1:  // rate limited without a wait: one second
        admin("POST", "/script", R"({"route":"ws:msg.send","error":{"code":"RATE_LIMITED","message":"slow"}})");
        break;
      case 2:
        admin("POST", "/script", R"({"route":"ws:msg.send","times":3,"error":{"code":"INTERNAL","message":"oops"}})");
        break;
      case 3:  // the frame is lost: no answer until the request times out
        admin("POST", "/script", R"({"route":"ws:msg.send","drop":true})");
        break;
      case 4:  // the connection drops without a close frame (1006)
        if (!session.empty()) admin("POST", "/sessions/" + session + "/terminate");
        break;
      default:
        if (!session.empty()) admin("POST", "/sessions/" + session + "/close", R"({"code":1012})");
        break;
    }
  };
  ASSERT_TRUE(sender.run(inject, 240s)) << faults << " faults";
  admin("DELETE", "/script");
  EXPECT_GE(faults, 10);
  EXPECT_GE(seen.size(), 4u);
  expect_each_once(*st, before, "fault", kPerChannel);
}

// The msg.send frames a session sent after `session`, as the ids of their messages.
std::vector<std::string> sends_after(std::int64_t session) {
  std::vector<std::string> ids;
  auto log = admin("GET", "/log?kind=ws");
  for (const auto& v : log.as_object().at("entries").as_array()) {
    const auto& e = v.as_object();
    if (e.at("session").to_number<std::int64_t>() <= session || e.at("dir").as_string() != "in") continue;
    if (!e.contains("t") || e.at("t").as_string() != "msg.send") continue;
    ids.emplace_back(e.at("d").at("client_msg_id").at("$uuid").as_string());
  }
  return ids;
}

// The newest session the service has logged, open or closed.
std::int64_t newest_session() {
  std::int64_t newest = 0;
  auto log = admin("GET", "/log?kind=ws");
  for (const auto& v : log.as_object().at("entries").as_array()) {
    newest = std::max(newest, v.at("session").to_number<std::int64_t>());
  }
  return newest;
}

// The acknowledgement of a message that cannot be written (here a stored row of the same seq that
// does not read back) closes the connection; the message is acknowledged all the same, and its row
// says so in the store by the time the connection has ended, so that a later start does not send
// it again.
TEST(Delivery, AnAcknowledgementWhoseWriteFailedIsStoredAfterTheConnection) {
  const ServiceChannel channel = alice_channels()[3];
  const std::uint64_t seq = channel.last_seq + 1;
  TempDir dir;
  const auto path = dir.path / "account.sqlite";
  auto st = file_store(path);
  ASSERT_TRUE(st);
  model::Message squatter;
  squatter.channel = channel.id;
  squatter.seq = seq;
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_message(squatter));
  ASSERT_TRUE(st->apply_writes(std::move(batch)));
  {
    auto raw = store::detail::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->exec(fmt::format("UPDATE messages SET data = x'c1' WHERE seq = {}", seq)));
  }
  {
    Sender sender(st, {channel}, "unstored", 1);
    ASSERT_TRUE(sender.run([] {}, 30s)) << "the acknowledged row was never stored as such";
  }
  EXPECT_EQ(service_bodies(channel.id, channel.last_seq),
            std::vector<std::string>{body_of("unstored", 0, 0)});

  // Started again on the same store, nothing goes out again.
  auto session = newest_session();
  {
    Sender sender(st, {channel}, "unstored", 1);
    ASSERT_TRUE(sender.run([] {}, 30s, [&] { return newest_session() > session; }));
  }
  EXPECT_TRUE(sends_after(session).empty());
}

// A new cell epoch may have lost what the old one acknowledged: the messages acknowledged within
// the resend window go again, under their own ids, and the service keeps each one once.
TEST(Delivery, ANewCellEpochResendsWhatItAcknowledgedRecently) {
  auto before = alice_channels();
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto st = std::make_shared<store::SqliteStore>(std::move(*opened));
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = st->load_outbox();
    if (rows) {
      for (const auto& row : *rows) out.push_back(fmt::format("{}", row.id));
    }
    return out;
  };
  std::vector<std::string> acked;
  {
    Sender sender(st, {before[2]}, "epoch", 3);
    ASSERT_TRUE(sender.run([] {}));
    acked = ids();
    ASSERT_EQ(acked.size(), 3u);
    // While connected: the service moves to a new epoch and restarts its connections.
    auto session = newest_session();
    admin("POST", "/cell-epoch", R"({"close":true})");
    ASSERT_TRUE(sender.run([] {}, 120s, [&] { return sends_after(session).size() >= 3; }));
    EXPECT_EQ(sends_after(session), acked);
  }
  expect_each_once(*st, {before[2]}, "epoch", 3);

  // Between two runs: the oldest row was acknowledged longer ago than the window keeps.
  auto rows = st->load_outbox();
  ASSERT_TRUE(rows && rows->size() == 3);
  auto old = (*rows)[0];
  ASSERT_EQ(old.status, OutboxStatus::Acked);
  old.acked_at = common::Timestamp{common::now_micros().micros - 20 * 60 * 1'000'000LL};
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_outbox(old));
  ASSERT_TRUE(st->apply_writes(std::move(batch)));
  auto session = newest_session();
  admin("POST", "/cell-epoch");
  {
    Sender sender(st, {before[2]}, "epoch", 3);
    ASSERT_TRUE(sender.run([] {}, 120s, [&] { return sends_after(session).size() >= 2; }));
    EXPECT_EQ(sends_after(session), (std::vector<std::string>{acked[1], acked[2]}));
  }
  expect_each_once(*st, {before[2]}, "epoch", 3);
}

// A message whose frame would pass the service's frame limit is never written: it fails as too
// large, and the next message of its channel goes out on the same connection.
TEST(Delivery, AMessageTooLargeForAFrameFailsAndHoldsNothingBack) {
  auto before = alice_channels();
  // Within the body limit, with a card that takes the frame past its limit.
  store::OutboxRow big;
  big.id = common::new_uuid_v7();
  big.channel = before[3].id;
  model::EventCard card;
  card.uid = "big";
  card.title = std::string(30000, 't');
  big.payload = store::OutboxSend{
      std::string(40000, 'b'), std::nullopt, {model::Attachment{card, std::nullopt}}};
  auto st = store_holding(big);

  auto session = newest_session();
  {
    Sender sender(st, {before[3]}, "big", 1);
    sender.may_fail.insert(big.id);
    EXPECT_TRUE(sender.run([] {}, 30s));
  }
  auto rows = st->load_outbox();
  ASSERT_TRUE(rows && rows->size() == 2);
  EXPECT_EQ((*rows)[0].status, OutboxStatus::Failed);
  EXPECT_EQ((*rows)[0].failure, "message_too_large");
  EXPECT_EQ((*rows)[1].status, OutboxStatus::Acked);
  EXPECT_EQ(newest_session(), session + 1) << "one connection served both";
  EXPECT_EQ(service_bodies(before[3].id, before[3].last_seq),
            (std::vector<std::string>{body_of("big", 0, 0)}));
}

// ---- the crash test ------------------------------------------------------------------------

constexpr int kCrashPerChannel = 200;

// Tells the parent through `answers` the key of each send the user was answered, so that the
// parent can hold the outbox to it whatever the kill leaves.
[[noreturn]] void run_sender_child(const std::filesystem::path& path,
                                   const std::vector<ServiceChannel>& channels,
                                   std::int64_t kill_after, int answers) {
  auto st = file_store(path);
  if (!st) ::_exit(2);
  store::detail::set_kill_after_statements(kill_after);
  auto report = [answers](const Uuid& key) {
    // Sixteen bytes, fewer than PIPE_BUF: each key goes into the pipe whole or not at all.
    while (::write(answers, key.bytes.data(), key.bytes.size()) < 0) {
      if (errno != EINTR) ::_exit(4);
    }
  };
  bool done = false;
  {
    Sender sender(st, channels, "crash", kCrashPerChannel, report);
    done = sender.run([] {}, 200s);
  }
  ::_exit(done ? 0 : 3);
}

// Runs a sender child to its end, adding the keys it reported to `answered`; its wait status.
int run_child(const std::filesystem::path& path, const std::vector<ServiceChannel>& channels,
              std::int64_t kill_after, std::set<Uuid>& answered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_sender_child(path, channels, kill_after, fds[1]);
  }
  ::close(fds[1]);
  // Read while the child runs (the pipe holds less than all the keys), to the end it leaves.
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fds[0]);
  EXPECT_EQ(bytes.size() % 16, 0u);
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    Uuid key;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, key.bytes.begin());
    answered.insert(key);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The answered keys that are neither in the outbox nor at the service: sends the user was told
// were queued, and that are lost.
std::vector<std::string> lost_answers(const std::set<Uuid>& answered,
                                      const std::vector<store::OutboxRow>& rows,
                                      const std::vector<ServiceChannel>& before) {
  std::set<Uuid> missing = answered;
  for (const auto& row : rows) missing.erase(row.id);
  if (!missing.empty()) {
    for (const auto& ch : before) {
      for (const auto& m : service_messages(ch.id, ch.last_seq)) {
        if (m.client_msg_id) missing.erase(*m.client_msg_id);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& key : missing) out.push_back(fmt::format("{}", key));
  return out;
}

TEST(Delivery, KilledAtChosenStatementsEveryMessageArrivesOnce) {
  TempDir dir;
  auto path = dir.path / "accounts" / "a.sqlite";
  { ASSERT_TRUE(file_store(path)); }
  auto before = alice_channels();
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::int64_t> statements(20, 600);
  int kills = 0;
  int restarts_with_rows_in_flight = 0;
  int restarts_with_answered_rows_queued = 0;
  // Every send key the children were answered, over all runs.
  std::set<Uuid> answered;
  int runs = 0;
  for (;; ++runs) {
    ASSERT_LT(runs, 80) << "no end after " << kills << " kills";
    bool last = kills >= 24;
    std::int64_t kill_after = last ? -1 : statements(rng);
    const int status = run_child(path, before, kill_after, answered);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!finished) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "child ended with " << status;
      ++kills;
    }
    auto st = file_store(path);
    ASSERT_TRUE(st) << "the store opens after a kill";
    auto rows = st->load_outbox();
    ASSERT_TRUE(rows);
    SCOPED_TRACE(fmt::format("run {}, kill_after {}", runs, kill_after));
    const auto lost = lost_answers(answered, *rows, before);
    ASSERT_TRUE(lost.empty()) << lost.size() << " of " << answered.size()
                              << " sends answered to the user are lost, " << lost.front()
                              << " the first";
    if (std::any_of(rows->begin(), rows->end(),
                    [](const store::OutboxRow& r) { return r.status == OutboxStatus::InFlight; })) {
      ++restarts_with_rows_in_flight;
    }
    if (std::any_of(rows->begin(), rows->end(), [&](const store::OutboxRow& r) {
          return r.status == OutboxStatus::Queued && answered.contains(r.id);
        })) {
      ++restarts_with_answered_rows_queued;
    }
    if (finished) break;
  }
  EXPECT_GE(kills, 20);
  EXPECT_GE(restarts_with_rows_in_flight, 1) << "some kill fell between a frame and its answer";
  EXPECT_GE(restarts_with_answered_rows_queued, 1)
      << "some kill fell between the answer to a send and its frame";
  auto st = file_store(path);
  ASSERT_TRUE(st);
  auto rows = st->load_outbox();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), before.size() * kCrashPerChannel);
  expect_each_once(*st, before, "crash", kCrashPerChannel);
}

}  // namespace
}  // namespace talvenor::engine
