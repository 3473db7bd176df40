// The connection task against the reference service: the hello, the answers to close codes,
// halting session ends, the back-off and the keepalive, with a fake clock driving every wait.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "engine/fetch.hpp"
#include "engine/support/stalling_relay.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "codec/json_value.hpp"
#include "support/fakes.hpp"
#include "support/reference_service.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FixedRandom;
using testing::ReferenceService;

class Hooks final : public RuntimeHooks {
 public:
  std::vector<state::ConnectionState> states;
  std::vector<std::size_t> ends;  // SessionEnd alternatives
  int online = 0;
  std::vector<CoreEvent> events;
  std::vector<MessageNotification> notifications;
  void handle(HookMessage m) override {
    if (auto* n = std::get_if<MessageNotification>(&m)) notifications.push_back(*n);
    if (auto* e = std::get_if<CoreEvent>(&m)) {
      events.push_back(*e);
      if (auto* c = std::get_if<event::ConnectionChanged>(&e->value)) {
        states.push_back(c->state);
        if (c->state == state::ConnectionState::Online) ++online;
      }
    } else if (auto* end = std::get_if<SessionEndRequest>(&m)) {
      ends.push_back(end->reason.index());
    }
  }
};

// The one service of this program; the TLS configuration trusts its CA.
ReferenceService& service() {
  static ReferenceService s({"--seed", "small"});  // stopped when the program exits
  static bool trusted = ::setenv("SSL_CERT_FILE", s.ca_file().c_str(), 1) == 0;
  (void)trusted;
  return s;
}

// The wait a random source of all-ones bytes gives for an attempt count.
std::chrono::nanoseconds top_wait(std::uint32_t attempt) {
  std::chrono::nanoseconds d = std::min<std::chrono::nanoseconds>(
      500ms * (std::int64_t{1} << std::min<std::uint32_t>(attempt, 16)), 30s);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(~std::uint64_t{0} % (d.count() + 1)));
}

class Runtime {
 public:
  explicit Runtime(WsEndpoint endpoint, bool active = true, std::string token = "token-alice",
                   std::shared_ptr<store::Store> store = nullptr,
                   std::vector<store::OutboxRow> outbox = {}, bool from_store = false,
                   bool fetches = false) {
    EngineParts parts;
    if (from_store && store) {
      // As the account's start does: the meta and channels it keeps.
      if (auto meta = store->load_account_meta()) parts.meta = std::move(*meta);
    }
    parts.state = std::make_shared<state::SharedAccountState>();
    if (from_store && store) {
      if (auto channels = store->load_channels()) {
        for (auto& c : *channels) parts.state->value.channels.emplace(c.id, std::move(c));
      }
      parts.state->value.me = parts.meta.me;
    }
    parts.hooks = hooks;
    if (!store) {
      // Frame handling writes what it learns; a private database stands in for the account's.
      auto opened = store::open_store_memory();
      if (opened) store = std::make_shared<store::SqliteStore>(std::move(*opened));
    }
    parts.store = std::move(store);
    parts.outbox = std::move(outbox);
    parts.config.managed_guest = token == "token-gina";
    parts.config.service = std::move(endpoint);
    parts.config.session_token = token;
    parts.config.client_version = "talvenor-desktop-test 1.0";
    parts.config.active = active;
    parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {},
                           [this](WaitPoint p) {
                             last_wait = p;
                             ++waits;
                           }};
    if (fetches) {
      // REST fetches against the service, as a started account makes them.
      auto permits = std::make_shared<FetchPermits>(io.get_executor(), kFetchPermits);
      parts.env.spawn_fetch = fetch_spawner(io.get_executor(), permits);
    }
    auto made = make_engine(std::move(parts));
    if (fetches) {
      auto url = net::validate_service_url(service().base_url());
      auto client = net::build_http_client(net::default_http_options());
      if (url && client) made.first.api = ApiClient{*url, token, *client};
    }
    handle = std::move(made.second);
    asio::co_spawn(io, run_connection(std::move(made.first)),
                   [this](std::exception_ptr e) {
                     ended = true;
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         ADD_FAILURE() << "connection task threw: " << x.what();
                       }
                     }
                   });
  }
  // The last sender gone, the task closes its connection and ends.
  ~Runtime() {
    handle.commands.reset();
    (void)run_until([&] { return ended; });
  }

  bool try_send(EngineCommand c) { return try_send_command(handle.commands, std::move(c)); }

  // Runs handlers until `done` holds; the bound only stops a broken test from hanging.
  template <class F>
  bool run_until(F done) {
    while (!done()) {
      if (io.poll() > 0) continue;
      if (done()) break;
      if (io.run_one_for(10s) == 0) return false;
    }
    return true;
  }
  // Waits for the task to wait at `point`, with nothing else left to run.
  bool idle_at(WaitPoint point) {
    return run_until([&] {
      while (io.poll() > 0) {
      }
      return last_wait == point;
    });
  }
  // In a back-off wait: the wait's length, and then passes it.
  std::optional<std::chrono::nanoseconds> pass_backoff() {
    if (!idle_at(WaitPoint::Backoff)) return std::nullopt;
    auto deadline = clock.next_deadline();
    if (!deadline) return std::nullopt;
    auto wait = *deadline - clock.monotonic();
    clock.advance(std::chrono::ceil<std::chrono::microseconds>(wait));
    last_wait.reset();
    return wait;
  }

  asio::io_context io;
  FakeClock clock;
  FixedRandom random{{0xFF}};
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  RuntimeHandle handle;
  std::optional<WaitPoint> last_wait;
  int waits = 0;
  bool ended = false;
};

WsEndpoint service_endpoint() { return {"127.0.0.1", service().port(), true, ""}; }

// A number field of a logged entry or a control's answer (-1 when absent).
std::int64_t number(const codec::JsonValue& v, std::string_view key) {
  const codec::JsonValue* f = v.find(key);
  if (!f) return -1;
  return f->kind() == codec::JsonValue::Kind::UInt ? static_cast<std::int64_t>(f->as_u64())
                                                   : f->as_i64();
}
std::string text(const codec::JsonValue& v, std::string_view key) {
  const codec::JsonValue* f = v.find(key);
  return f && f->kind() == codec::JsonValue::Kind::String ? f->as_string() : std::string();
}

// The newest open session of the service.
std::int64_t newest_session() {
  auto answer = service().admin("GET", "/sessions");
  std::int64_t id = -1;
  const codec::JsonValue* sessions = answer.find("sessions");
  if (!sessions) return id;
  for (const auto& s : sessions->as_array()) id = std::max(id, number(s, "id"));
  return id;
}

// The code the service saw on the close of a session (-1 when not closed yet).
std::int64_t close_code_of(std::int64_t session) {
  for (const auto& e : service().log_of("ws-close")) {
    if (number(e, "session") == session) return number(e, "code");
  }
  return -1;
}

std::vector<std::string> frames_in(std::int64_t session) {
  std::vector<std::string> out;
  for (const auto& e : service().log_of("ws")) {
    if (number(e, "session") == session && text(e, "dir") == "in" && e.find("t")) {
      out.emplace_back(text(e, "t"));
    }
  }
  return out;
}

TEST(ConnectionTask, HelloFirstAndEachCloseCodeAnswered) {
  Runtime rt(service_endpoint());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  auto first = newest_session();
  auto ins = frames_in(first);
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.front(), "hello");
  for (const auto& e : service().log_of("ws")) {
    if (number(e, "session") == first && text(e, "dir") == "in") {
      const codec::JsonValue* d = e.find("d");
      const codec::JsonValue* capabilities = d ? d->find("capabilities") : nullptr;
      ASSERT_TRUE(capabilities);
      std::string written;
      codec::write_json_value_tree(*capabilities, written);
      EXPECT_EQ(written, R"(["guest-v1"])");
      break;
    }
  }

  struct Case {
    int code;
    int answer;
  } cases[] = {{1001, 1001}, {4000, 1000}, {4009, 4009}, {4004, 1000}, {1012, 1012}};
  for (const auto& c : cases) {
    auto session = newest_session();
    int online = rt.hooks->online;
    service().admin("POST", "/sessions/" + std::to_string(session) + "/close",
                    R"({"code":)" + std::to_string(c.code) + "}");
    ASSERT_TRUE(rt.run_until([&] {
      if (rt.hooks->online > online) return true;
      while (rt.io.poll() > 0) {
      }
      if (rt.last_wait == WaitPoint::Backoff) (void)rt.pass_backoff();
      return false;
    })) << c.code;
    EXPECT_EQ(close_code_of(session), c.answer) << c.code;
  }
  // A dropped connection is not answered; the runtime comes back.
  int online = rt.hooks->online;
  service().admin("POST", "/sessions/" + std::to_string(newest_session()) + "/terminate");
  ASSERT_TRUE(rt.pass_backoff());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online > online; }));
}

TEST(ConnectionTask, SessionEndingCodesHaltUntilActivated) {
  struct Case {
    int code;
    state::ConnectionState state;
    std::size_t end;
  } cases[] = {{4001, state::ConnectionState::SignInRequired, 1},
               {4002, state::ConnectionState::SignInRequired, 2},
               {4003, state::ConnectionState::SignInRequired, 3},
               {4006, state::ConnectionState::UpdateRequired, 4}};
  Runtime rt(service_endpoint());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  for (const auto& c : cases) {
    int online = rt.hooks->online;
    auto session = newest_session();
    service().admin("POST", "/sessions/" + std::to_string(session) + "/close",
                    R"({"code":)" + std::to_string(c.code) + "}");
    ASSERT_TRUE(rt.idle_at(WaitPoint::Commands)) << c.code;
    // Halted: the state the session end set stays, and no attempt starts.
    EXPECT_EQ(rt.hooks->states.back(), c.state) << c.code;
    ASSERT_FALSE(rt.hooks->ends.empty());
    EXPECT_EQ(rt.hooks->ends.back(), c.end) << c.code;
    ASSERT_TRUE(rt.try_send(cmd::SetActive{true}));
    ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online > online; })) << c.code;
    EXPECT_EQ(close_code_of(session), 1000) << c.code;
  }
}

TEST(ConnectionTask, BackoffGrowsPerAttemptAndResetsAfterAMinuteWelcomed) {
  std::uint16_t closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  {
    Runtime rt({"127.0.0.1", closed_port, false, ""});
    for (std::uint32_t attempt = 0; attempt <= 6; ++attempt) {
      auto wait = rt.pass_backoff();
      ASSERT_TRUE(wait) << attempt;
      EXPECT_EQ(*wait, top_wait(attempt)) << attempt;
    }
  }
  Runtime rt(service_endpoint());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  auto presence_answers = [&] {
    return std::count_if(rt.hooks->events.begin(), rt.hooks->events.end(), [](const CoreEvent& e) {
      return std::holds_alternative<event::PresenceChanged>(e.value);
    });
  };
  std::ptrdiff_t answered = 0;
  auto drop_and_measure = [&](std::chrono::seconds connected_for) {
    int online = rt.hooks->online;
    // The channel snapshot subscribes to presence: its answer comes before the fake clock runs
    // on, or the request would time out on it. Waited for on every connection, also one that is
    // dropped at once, so that the next one waits for its own answer and not this one's.
    EXPECT_TRUE(rt.run_until([&] { return presence_answers() > answered; }));
    answered = presence_answers();
    for (auto s = 0s; s < connected_for; s += 1s) {
      EXPECT_TRUE(rt.idle_at(WaitPoint::Connected));
      rt.clock.advance(1s);
    }
    EXPECT_TRUE(rt.idle_at(WaitPoint::Connected));
    service().admin("POST", "/sessions/" + std::to_string(newest_session()) + "/terminate");
    auto wait = rt.pass_backoff();
    EXPECT_TRUE(rt.run_until([&] { return rt.hooks->online > online; }));
    return wait.value_or(-1s);
  };
  EXPECT_EQ(drop_and_measure(0s), top_wait(0));
  EXPECT_EQ(drop_and_measure(59s), top_wait(1));
  EXPECT_EQ(drop_and_measure(60s), top_wait(0));
}

TEST(ConnectionTask, SilentServiceGetsTwoPingsThenCloses4009) {
  Runtime rt(service_endpoint());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  // The channel snapshot subscribes to presence; once answered, no request is left waiting, so
  // only the keepalive can end the silent connection, 90 s after that last traffic.
  ASSERT_TRUE(rt.run_until([&] {
    return std::any_of(rt.hooks->events.begin(), rt.hooks->events.end(), [](const CoreEvent& e) {
      return std::holds_alternative<event::PresenceChanged>(e.value);
    });
  }));
  auto session = newest_session();
  service().admin("POST", "/sessions/" + std::to_string(session) + "/silent", R"({"silent":true})");
  int seconds = 0;
  while (seconds < 120) {
    ASSERT_TRUE(rt.run_until([&] {
      while (rt.io.poll() > 0) {
      }
      return rt.last_wait == WaitPoint::Connected || rt.last_wait == WaitPoint::Backoff;
    }));
    if (rt.last_wait == WaitPoint::Backoff) break;
    rt.clock.advance(1s);
    ++seconds;
  }
  EXPECT_EQ(seconds, 90);
  ASSERT_TRUE(rt.pass_backoff());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 2; }));
  EXPECT_EQ(close_code_of(session), 4009);
  auto ins = frames_in(session);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "ping"), 2);
}

// A path that takes the client's bytes and then stalls while the service floods websocket pings:
// the pongs fill the client's send buffer and a write blocks. The write deadline, not the kernel,
// ends the connection (without a close frame, which could not go out) and the runtime reconnects.
TEST(ConnectionTask, APeerThatStopsReadingIsDroppedAtTheWriteDeadline) {
  testing::StallingRelay relay(service().port());
  Runtime rt({"127.0.0.1", relay.port(), true, ""});
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  auto session = newest_session();
  relay.stop_reading();
  // 20,000 pings of 123 bytes: ten times the pongs that fill the small send buffer.
  service().admin("POST", "/sessions/" + std::to_string(session) + "/inject",
                  R"({"ping":")" + std::string(164, 'A') + R"(","times":20000})");
  // Nothing left to run while the task waits on a write: the socket takes no more bytes.
  ASSERT_TRUE(rt.idle_at(WaitPoint::Writing));
  rt.clock.advance(kWriteDeadline - 1ms);
  ASSERT_TRUE(rt.idle_at(WaitPoint::Writing));
  EXPECT_EQ(rt.hooks->states.back(), state::ConnectionState::Online);
  rt.clock.advance(1ms);
  ASSERT_TRUE(
      rt.run_until([&] { return rt.hooks->states.back() == state::ConnectionState::Offline; }));
  ASSERT_TRUE(rt.pass_backoff());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 2; }));
  EXPECT_EQ(relay.accepted(), 2);
}

TEST(ConnectionTask, GuestConnectionEndKeepsUnsentMessages) {
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  store::OutboxRow unsent;
  unsent.order = 1;
  unsent.id = common::Uuid{{1}};
  unsent.channel = common::Uuid{{2}};
  unsent.payload = store::OutboxSend{"still here", std::nullopt, {}};
  unsent.status = store::OutboxStatus::InFlight;
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_outbox(unsent));
  ASSERT_TRUE(db->apply_writes(std::move(writes)));
  Runtime rt(service_endpoint(), true, "token-gina", db, {unsent});
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  service().admin("POST", "/sessions/" + std::to_string(newest_session()) + "/terminate");
  ASSERT_TRUE(rt.pass_backoff());
  auto rows = db->load_outbox();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<store::OutboxSend>(rows->front().payload).body, "still here");
}

// The seeded workspace synced through the real service: the states in order, every channel of
// the snapshot stored, a message another member posts shown, and a restart resuming from the
// stored sequence numbers.
TEST(FrameHandling, SyncsTheWorkspaceAndShowsAMessagePostedAfterwards) {
  auto dir = std::filesystem::temp_directory_path() /
             ("talvenor-frames-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = store::open_store_file(dir / "account.sqlite");
  ASSERT_TRUE(opened.has_value());
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));

  auto workspace = service().admin("GET", "/workspace");
  ASSERT_TRUE(workspace.find("users") && workspace.find("channels"));
  std::string alice, bob;
  for (const auto& u : workspace.find("users")->as_array()) {
    std::string email = text(u, "email");
    std::string id = text(u, "id");
    if (email.starts_with("alice@")) alice = id;
    if (email.starts_with("bob@")) bob = id;
  }
  ASSERT_FALSE(alice.empty());
  std::set<std::string> alices_channels;
  std::string shared_channel;
  for (const auto& o : workspace.find("channels")->as_array()) {
    bool has_alice = false, has_bob = false;
    for (const auto& m : o.find("members")->as_array()) {
      has_alice = has_alice || m.as_string() == alice;
      has_bob = has_bob || m.as_string() == bob;
    }
    if (!has_alice) continue;
    alices_channels.insert(text(o, "id"));
    if (has_bob && shared_channel.empty()) shared_channel = text(o, "id");
  }
  ASSERT_FALSE(shared_channel.empty());

  {
    Runtime rt(service_endpoint(), true, "token-alice", db);
    ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
    EXPECT_EQ(rt.hooks->states,
              (std::vector<state::ConnectionState>{state::ConnectionState::Connecting,
                                                   state::ConnectionState::Syncing,
                                                   state::ConnectionState::Online}));
    auto stored = db->load_channels();
    ASSERT_TRUE(stored.has_value());
    std::set<std::string> ids;
    for (const auto& r : *stored) ids.insert(common::to_string(r.id));
    EXPECT_EQ(ids, alices_channels);
    auto meta = db->load_account_meta();
    ASSERT_TRUE(meta.has_value());
    EXPECT_GT(meta->cell_epoch, 0u);
    EXPECT_TRUE(meta->synced_at.has_value());

    auto posted = service().admin(
        "POST", "/messages",
        R"({"channel":")" + shared_channel + R"(","author":")" + bob + R"(","body":"hello from bob"})");
    auto seq = static_cast<std::uint64_t>(number(posted, "seq"));
    auto channel = *common::parse_uuid(shared_channel);
    auto shown = [&] {
      for (const auto& e : rt.hooks->events) {
        const auto* changed = std::get_if<event::MessagesChanged>(&e.value);
        if (!changed || changed->channel_id != channel) continue;
        for (const auto& v : changed->upserted) {
          if (v.seq == seq) return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(rt.run_until(shown));
    auto message = db->load_message(channel, seq);
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->body, "hello from bob");
  }
  // A second run over the same store says where it stopped in its hello.
  auto meta = db->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  auto record = db->load_channel(*common::parse_uuid(shared_channel));
  ASSERT_TRUE(record && *record);
  EXPECT_GT((*record)->seqs.applied, 0u);
  {
    Runtime rt(service_endpoint(), true, "token-alice", db, {}, true);
    ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
    auto session = newest_session();
    bool saw_hello = false;
    for (const auto& e : service().log_of("ws")) {
      const auto& o = e;
      if (number(o, "session") != session || text(o, "dir") != "in" || text(o, "t") != "hello") {
        continue;
      }
      ASSERT_TRUE(o.find("d"));
      EXPECT_EQ(number(*o.find("d"), "user_seq"), static_cast<std::int64_t>(meta->user_seq));
      saw_hello = true;
    }
    EXPECT_TRUE(saw_hello);
    EXPECT_GT(meta->user_seq, 0u);
    auto again = db->load_channel(*common::parse_uuid(shared_channel));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->seqs.applied, (*record)->seqs.applied);
  }
  std::filesystem::remove_all(dir);
}

// The id of a seeded user by the start of the email, and a channel that has both users.
std::string user_id(std::string_view email_start) {
  auto workspace = service().admin("GET", "/workspace");
  for (const auto& u : workspace.find("users")->as_array()) {
    if (text(u, "email").starts_with(email_start)) return text(u, "id");
  }
  return {};
}
std::string channel_of(const std::string& a, const std::string& b) {
  auto workspace = service().admin("GET", "/workspace");
  for (const auto& o : workspace.find("channels")->as_array()) {
    bool has_a = false, has_b = false;
    for (const auto& m : o.find("members")->as_array()) {
      has_a = has_a || m.as_string() == a;
      has_b = has_b || m.as_string() == b;
    }
    if (has_a && has_b) return text(o, "id");
  }
  return {};
}

// An event the session never got (the service sent nothing while silent) is fetched over the
// websocket as soon as the next one shows the gap, and the record ends without gaps.
TEST(FrameHandling, AnEventTheServiceSkippedIsCaughtUp) {
  std::string alice = user_id("alice@"), bob = user_id("bob@");
  std::string shared = channel_of(alice, bob);
  ASSERT_FALSE(shared.empty());
  auto channel = *common::parse_uuid(shared);
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  Runtime rt(service_endpoint(), true, "token-alice", db, {}, false, true);
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  // Its latest page in: from then on a small gap is repaired over the websocket.
  ASSERT_TRUE(rt.run_until([&] {
    auto record = db->load_channel(channel);
    return record && *record && ((*record)->seqs.applied != 0 || (*record)->seqs.floor != 0);
  }));
  auto session = newest_session();
  auto post = [&](std::string_view body) {
    auto posted = service().admin("POST", "/messages",
                                  R"({"channel":")" + shared + R"(","author":")" + bob +
                                      R"(","body":")" + std::string(body) + R"("})");
    return static_cast<std::uint64_t>(number(posted, "seq"));
  };
  service().admin("POST", "/sessions/" + std::to_string(session) + "/silent", R"({"silent":true})");
  auto missed = post("never sent");
  service().admin("POST", "/sessions/" + std::to_string(session) + "/silent", R"({"silent":false})");
  auto next = post("sent");
  ASSERT_EQ(next, missed + 1);
  auto stored = [&](std::uint64_t seq) {
    auto m = db->load_message(channel, seq);
    return m && *m;
  };
  ASSERT_TRUE(rt.run_until([&] { return stored(missed) && stored(next); }));
  EXPECT_EQ((*db->load_message(channel, missed))->body, "never sent");
  auto ins = frames_in(session);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "channel.events_since"), 1);
  ASSERT_TRUE(rt.run_until([&] {
    auto record = db->load_channel(channel);
    return record && *record && (*record)->seqs.gaps.empty() && (*record)->seqs.local >= next;
  }));
}

// A stored user sequence number the service does not have gets resync.required at the hello:
// the snapshot after it fetches every channel again and takes the service's user sequence.
TEST(FrameHandling, AResyncRequiredRefetchesEveryChannel) {
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  {
    Runtime rt(service_endpoint(), true, "token-alice", db);
    ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  }
  constexpr std::uint64_t kAhead = 1'000'000'000;
  auto meta = db->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  meta->user_seq = kAhead;
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(*meta));
  ASSERT_TRUE(db->apply_writes(std::move(writes)));
  auto channels = db->load_channels();
  ASSERT_TRUE(channels && !channels->empty());
  auto requested_before = service().log_of("http").size();

  Runtime rt(service_endpoint(), true, "token-alice", db, {}, true, true);
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  auto session = newest_session();
  bool told = false;
  for (const auto& e : service().log_of("ws")) {
    told = told || (number(e, "session") == session && text(e, "dir") == "out" &&
                    text(e, "t") == "resync.required");
  }
  EXPECT_TRUE(told);
  auto refetched_all = [&] {
    auto http = service().log_of("http");
    for (std::size_t i = requested_before; i < http.size(); ++i) {
      if (text(http[i], "path") != "/api/v1/channels") continue;
      std::string query = text(http[i], "query");
      if (std::all_of(channels->begin(), channels->end(), [&](const store::ChannelRecord& c) {
            return query.find(common::to_string(c.id)) != std::string::npos;
          })) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(rt.run_until(refetched_all));
  auto after = db->load_account_meta();
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(after->user_seq, kAhead);
}


// Runs handlers until nothing has happened for a moment: the fetches a step started are answered.
template <class Rt>
void settle(Rt& rt) {
  while (rt.io.run_one_for(300ms) > 0) {
  }
}

// A restart from a store that holds the whole workspace says where it stopped and fetches over
// REST only what every snapshot refreshes: no channel, profile, directory or message page again.
TEST(FrameHandling, ARestartFromTheStoredStateRefetchesNothingItHas) {
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  auto first_from = service().log_of("http").size();
  {
    Runtime rt(service_endpoint(), true, "token-alice", db, {}, false, true);
    ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
    settle(rt);
  }
  auto paths = [](std::size_t from) {
    std::vector<std::string> out;
    auto http = service().log_of("http");
    for (std::size_t i = from; i < http.size(); ++i) {
      out.push_back(text(http[i], "path") + text(http[i], "query"));
    }
    return out;
  };
  auto first = paths(first_from);
  // The first sync looked up the channels, the profile and the directory: the restart must not
  // need them again.
  auto asked = [](const std::vector<std::string>& requests, std::string_view start) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.starts_with(start); });
  };
  EXPECT_GE(asked(first, "/api/v1/channels?ids="), 1);
  EXPECT_EQ(asked(first, "/api/v1/me"), 1);
  EXPECT_GE(asked(first, "/api/v1/users?"), 1);
  auto meta = db->load_account_meta();
  auto channels = db->load_channels();
  ASSERT_TRUE(meta && channels && !channels->empty());
  ASSERT_GT(meta->user_seq, 0u);
  for (const auto& c : *channels) ASSERT_TRUE(c.known) << common::to_string(c.id);

  auto second_from = service().log_of("http").size();
  Runtime rt(service_endpoint(), true, "token-alice", db, {}, true, true);
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  settle(rt);
  auto session = newest_session();
  int hellos = 0;
  for (const auto& e : service().log_of("ws")) {
    if (number(e, "session") != session || text(e, "dir") != "in" || text(e, "t") != "hello") {
      continue;
    }
    ASSERT_TRUE(e.find("d"));
    EXPECT_EQ(number(*e.find("d"), "user_seq"), static_cast<std::int64_t>(meta->user_seq));
    ++hellos;
  }
  EXPECT_EQ(hellos, 1);
  auto ins = frames_in(session);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "channel.events_since"), 0);
  // Only a guest project's channels are looked up at every snapshot.
  std::set<std::string> guest_projects;
  for (const auto& c : *channels) {
    if (c.guest_project) guest_projects.insert(common::to_string(c.id));
  }
  auto second = paths(second_from);
  EXPECT_EQ(asked(second, "/api/v1/me"), 0);
  EXPECT_EQ(asked(second, "/api/v1/users"), 0);
  for (const auto& request : second) {
    EXPECT_EQ(request.find("/messages"), std::string::npos) << request;
    constexpr std::string_view kLookup = "/api/v1/channels?ids=";
    if (!request.starts_with(kLookup)) continue;
    std::string ids = request.substr(kLookup.size());
    for (std::size_t at = 0; at <= ids.size();) {
      auto comma = std::min(ids.find(',', at), ids.size());
      EXPECT_TRUE(guest_projects.contains(ids.substr(at, comma - at))) << request;
      at = comma + 1;
    }
  }
  auto again = db->load_channels();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), channels->size());
  for (const auto& c : *again) {
    auto before = std::find_if(channels->begin(), channels->end(),
                               [&](const store::ChannelRecord& r) { return r.id == c.id; });
    ASSERT_NE(before, channels->end());
    EXPECT_EQ(c.seqs.applied, before->seqs.applied);
    EXPECT_EQ(c.seqs.floor, before->seqs.floor);
  }
}


// A read receipt the service held back with a long wait is sent again on the next connection:
// the wait belonged to the session that asked for it.
TEST(FrameHandling, AReadReceiptHeldBackIsSentOnTheNextConnection) {
  std::string alice = user_id("alice@"), bob = user_id("bob@");
  std::string shared = channel_of(alice, bob);
  ASSERT_FALSE(shared.empty());
  auto channel = *common::parse_uuid(shared);
  Runtime rt(service_endpoint());
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  auto posted = service().admin("POST", "/messages",
                                R"({"channel":")" + shared + R"(","author":")" + bob +
                                    R"(","body":"read me"})");
  auto seq = static_cast<std::uint64_t>(number(posted, "seq"));
  ASSERT_TRUE(rt.run_until([&] {
    std::shared_lock lock(rt.handle.state->lock);
    auto it = rt.handle.state->value.channels.find(channel);
    return it != rt.handle.state->value.channels.end() && it->second.last_seq >= seq;
  }));
  auto first = newest_session();
  service().admin("POST", "/script",
                  R"({"route":"ws:read","error":{"code":"RATE_LIMITED","message":"slow"},)"
                  R"("retry_after_ms":600000})");
  ASSERT_TRUE(rt.try_send(cmd::MarkRead{channel, seq}));
  auto refused = [&] {
    for (const auto& e : service().log_of("ws")) {
      if (number(e, "session") == first && text(e, "dir") == "out" && text(e, "t") == "error") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(rt.run_until(refused));
  settle(rt);

  ASSERT_TRUE(rt.try_send(cmd::Reconnect{}));
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 2; }));
  settle(rt);
  auto second = newest_session();
  ASSERT_NE(second, first);
  auto ins = frames_in(second);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "read"), 1);
}

// Joined to a channel while connected, the user gets its member.join event before the user event
// that tells of the membership: what the channel said before the join is its history, not events
// to catch up, so no old message, not even one naming the user, comes back as a notification.
TEST(FrameHandling, JoiningAChannelDoesNotReplayItsHistory) {
  std::string alice = user_id("alice@"), carol = user_id("carol@");
  std::string lobby;
  auto workspace = service().admin("GET", "/workspace");
  for (const auto& o : workspace.find("channels")->as_array()) {
    if (text(o, "name") == "lobby") lobby = text(o, "id");
  }
  ASSERT_FALSE(lobby.empty());
  auto channel = *common::parse_uuid(lobby);
  for (int i = 0; i < 3; ++i) {
    service().admin("POST", "/messages",
                    R"({"channel":")" + lobby + R"(","author":")" + carol +
                        R"(","body":"<@)" + alice + R"(> before the join )" + std::to_string(i) +
                        R"("})");
  }
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  Runtime rt(service_endpoint(), true, "token-alice", db, {}, false, true);
  ASSERT_TRUE(rt.run_until([&] { return rt.hooks->online == 1; }));
  settle(rt);
  rt.hooks->notifications.clear();
  auto session = newest_session();
  auto joined = service().admin("POST", "/events",
                                R"({"op":"join","channel":")" + lobby + R"(","user":")" + alice +
                                    R"("})");
  auto join_seq = static_cast<std::uint64_t>(number(joined, "seq"));
  ASSERT_TRUE(rt.run_until([&] {
    auto record = db->load_channel(channel);
    return record && *record && (*record)->known;
  }));
  settle(rt);
  service().admin("POST", "/events",
                  R"({"op":"leave","channel":")" + lobby + R"(","user":")" + alice + R"("})");

  for (const auto& n : rt.hooks->notifications) {
    EXPECT_NE(n.channel_id, channel) << "notified of seq " << n.seq << ": " << n.body;
  }
  auto ins = frames_in(session);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), "channel.events_since"), 0);
  auto record = db->load_channel(channel);
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE((*record)->seqs.gaps.empty());
  EXPECT_EQ((*record)->seqs.local, join_seq);
  EXPECT_EQ((*record)->seqs.applied, join_seq);
}

}  // namespace
}  // namespace talvenor::engine
