// The sync fetch task and the runtime start against the reference service: chunked channel
// lookups, the permits, the media-proxy rule for pictures, and a started engine reaching online.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/fetch.hpp"
#include "engine/runtime.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"
#include "support/https_server.hpp"
#include "support/reference_service.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using testing::ReferenceService;

// The one service of this program; the TLS configuration trusts its CA.
ReferenceService& service() {
  static ReferenceService s({"--seed", "small"});
  static bool trusted = ::setenv("SSL_CERT_FILE", s.ca_file().c_str(), 1) == 0;
  (void)trusted;
  return s;
}

std::string seed_channel(std::uint32_t n) { return fmt::format("000000b0-0000-7000-8000-{:012x}", n); }

// The logged REST requests of one path, oldest first, as their query texts.
std::vector<std::string> queries_of(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : service().log_of("http")) {
    const auto* p = e.find("path");
    if (!p || p->as_string() != path) continue;
    const auto* q = e.find("query");
    out.push_back(q ? q->as_string() : "");
  }
  return out;
}

class FetchTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ok()) << service().failure();
    auto client = net::build_http_client(net::default_http_options());
    auto url = net::validate_service_url(service().base_url());
    ASSERT_TRUE(client && url);
    api = ApiClient{*url, "token-alice", *client};
    (void)service().admin("DELETE", "/log");
  }

  // Runs handlers until `done` holds; the bound only stops a broken test from hanging.
  template <class F>
  bool run_until(F done) {
    while (!done()) {
      if (io.run_one_for(10s) == 0) return false;
    }
    return true;
  }
  // Runs until nothing has happened for a while.
  void settle() {
    while (io.run_one_for(200ms) > 0) {
    }
  }

  asio::io_context io;  // outlives the client's pooled connections
  ApiClient api;
};

TEST_F(FetchTask, ChannelIdsGoOneHundredARequestAndComeBackInChunkOrder) {
  std::vector<Uuid> ids;
  for (std::uint32_t n = 250; n >= 1; --n) ids.push_back(*common::parse_uuid(seed_channel(n)));
  auto result = testing::run_awaitable(
      io, perform_fetch(api, fetch::Channels{ids}, default_rest_seams()));
  ASSERT_EQ(result.index(), 1u) << state::fmt_core_error(std::get<state::CoreError>(result));
  std::vector<std::string> got;
  for (const auto& c : std::get<1>(result)) got.push_back(common::to_string(c.channel.id));
  // Alice is in the seeded channels 1 to 7; the lists run from 250 down.
  std::vector<std::string> want;
  for (std::uint32_t n = 7; n >= 1; --n) want.push_back(seed_channel(n));
  EXPECT_EQ(got, want);

  auto queries = queries_of("/api/v1/channels");
  ASSERT_EQ(queries.size(), 3u);
  std::vector<std::size_t> counts;
  for (const auto& q : queries) counts.push_back(std::count(q.begin(), q.end(), ',') + 1);
  EXPECT_EQ(counts, (std::vector<std::size_t>{100, 100, 50}));
  // %2C is what the service's URL parser would show had the commas been escaped.
  EXPECT_EQ(queries[0].rfind("?ids=" + seed_channel(250) + "," + seed_channel(249), 0), 0u);

  auto all = testing::run_awaitable(io, perform_fetch(api, fetch::Channels{}, default_rest_seams()));
  ASSERT_EQ(all.index(), 1u);
  EXPECT_EQ(std::get<1>(all).size(), 7u);
  EXPECT_EQ(queries_of("/api/v1/channels").back(), "");
}

TEST_F(FetchTask, PicturesOnlyFromTheMediaProxy) {
  for (std::string url : {"https://127.0.0.1/media/x.png", "", "media/x.png"}) {
    auto result = testing::run_awaitable(io, perform_fetch(api, fetch::Picture{url}, default_rest_seams()));
    ASSERT_EQ(result.index(), 10u) << url;
    EXPECT_EQ(state::fmt_core_error(std::get<state::CoreError>(result)),
              "invalid: picture outside the media proxy");
  }
  EXPECT_TRUE(service().log_of("http").empty());
  // A media path is asked for, with the token.
  (void)testing::run_awaitable(
      io, perform_fetch(api, fetch::Picture{"/media/none.png"}, default_rest_seams()));
  auto logged = service().log_of("http");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("path")->as_string(), "/media/none.png");
  const auto* auth = logged[0].find("headers")->find("authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->as_string(), "Bearer (set)");
}

// A page of followed threads as the service writes it, with `n` threads from `first` on.
std::string threads_page(int first, int n, const std::string& cursor) {
  std::string body = R"({"threads":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"channel":"{}","root_seq":{},"last_read_seq":0,"reply_count":1}})",
                        seed_channel(1), first + i);
  }
  body += "]";
  if (!cursor.empty()) body += R"(,"next_cursor":")" + cursor + '"';
  return body + "}";
}

TEST_F(FetchTask, PagedListsStopPastTheirCapKeepTheLastPageAndFailWhole) {
  std::string scripts = "[";
  for (int page = 0; page < 5; ++page) {
    if (page) scripts += ',';
    scripts += fmt::format(R"({{"route":"GET /api/v1/threads","body":{}}})",
                           threads_page(page * 300, 300, page == 0 ? "a b/c" : "next"));
  }
  (void)service().admin("POST", "/script", scripts + "]");
  auto result = testing::run_awaitable(io, perform_fetch(api, fetch::Threads{}, default_rest_seams()));
  ASSERT_EQ(result.index(), 6u);
  EXPECT_EQ(std::get<6>(result).size(), 1200u);
  EXPECT_EQ(std::get<6>(result).back().root_seq, 1199u);
  auto queries = queries_of("/api/v1/threads");
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[0], "?limit=200");
  EXPECT_EQ(queries[1], "?limit=200&cursor=a%20b%2Fc");
  (void)service().admin("DELETE", "/script");

  // The third page fails: nothing of the first two is reported.
  (void)service().admin(
      "POST", "/script",
      fmt::format(R"([{{"route":"GET /api/v1/threads","body":{}}},{{"route":"GET /api/v1/threads","body":{}}},)"
                  R"({{"route":"GET /api/v1/threads","status":503,"body":""}}])",
                  threads_page(0, 2, "x"), threads_page(2, 2, "y")));
  result = testing::run_awaitable(io, perform_fetch(api, fetch::Threads{}, default_rest_seams()));
  ASSERT_EQ(result.index(), 10u);
  EXPECT_EQ(state::fmt_core_error(std::get<10>(result)), "network: HTTP 503");
  (void)service().admin("DELETE", "/script");
}

TEST_F(FetchTask, AFifthFetchWaitsForAPermit) {
  auto permits = std::make_shared<FetchPermits>(io.get_executor(), kFetchPermits);
  // Nobody takes outcomes yet, so a fetch that is done holds its permit while it waits.
  auto [tx, rx] = make_queue<FetchOutcome>(io.get_executor(), 0, nullptr);
  auto spawn = fetch_spawner(io.get_executor(), permits);
  for (std::uint64_t g = 0; g < 5; ++g) spawn(api, fetch::Me{}, g, tx);
  ASSERT_TRUE(run_until([&] { return queries_of("/api/v1/me").size() == 4; }));
  settle();
  EXPECT_EQ(queries_of("/api/v1/me").size(), 4u);

  std::vector<std::uint64_t> generations;
  auto take = [&] {
    auto polled = rx.try_receive();
    if (polled.state != PollState::Item) return false;
    EXPECT_EQ(polled.item->result.index(), 0u);
    generations.push_back(polled.item->generation);
    return true;
  };
  ASSERT_TRUE(run_until(take));
  ASSERT_TRUE(run_until([&] { return queries_of("/api/v1/me").size() == 5; }));
  while (generations.size() < 5) ASSERT_TRUE(run_until(take));
  std::sort(generations.begin(), generations.end());
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  // Closed permits: a waiting fetch ends without an outcome.
  permits->close();
  spawn(api, fetch::Me{}, 9, tx);
  settle();
  EXPECT_EQ(rx.try_receive().state, PollState::Empty);
  EXPECT_EQ(queries_of("/api/v1/me").size(), 5u);
}

class Hooks final : public RuntimeHooks {
 public:
  std::vector<state::ConnectionState> states;
  void handle(HookMessage m) override {
    if (auto* e = std::get_if<CoreEvent>(&m)) {
      if (auto* c = std::get_if<event::ConnectionChanged>(&e->value)) states.push_back(c->state);
    }
  }
};

TEST_F(FetchTask, AStartedEngineConnectsAndEndsWithItsSenders) {
  testing::FakeClock clock;
  testing::FixedRandom random{{0x11, 0x22}};
  auto hooks = std::make_shared<Hooks>();
  EngineParts parts;
  parts.state = std::make_shared<state::SharedAccountState>();
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  parts.store = std::make_shared<store::SqliteStore>(std::move(*opened));
  parts.hooks = hooks;
  parts.config.service = {"127.0.0.1", service().port(), true, ""};
  parts.config.session_token = "token-alice";
  parts.config.client_version = "talvenor-desktop-test 1.0";
  parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
  auto handle = start_engine(std::move(parts), api);
  ASSERT_TRUE(run_until([&] {
    return !hooks->states.empty() && hooks->states.back() == state::ConnectionState::Online;
  }));
  auto state = std::move(handle.state);
  handle.commands.reset();
  // The task ends and lets go of its share of the account state.
  ASSERT_TRUE(run_until([&] { return state.use_count() == 1; }));
}

}  // namespace
}  // namespace talvenor::engine
