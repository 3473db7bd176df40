// The runtime's parts that need no service: the command queue and its senders, the stop waiters,
// the back-off draw, the tick's keepalive and the token refresh, driven with a fake clock.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "engine/connection.hpp"
#include "engine/engine.hpp"
#include "store/store.hpp"
#include "support/fakes.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FixedRandom;

// Reduces hook messages to short strings so that a test can compare the whole sequence at once.
// Message types not matched here leave no trace in seen.
class RecordingHooks final : public RuntimeHooks {
 public:
  std::vector<std::string> seen;
  void handle(HookMessage m) override {
    if (auto* e = std::get_if<CoreEvent>(&m)) {
      if (auto* c = std::get_if<event::ConnectionChanged>(&e->value)) {
        seen.push_back(std::string("state ") + state::connection_state_text(c->state));
      } else {
        seen.push_back("event " + std::string(views::core_event_type(*e)));
      }
    } else if (auto* end = std::get_if<SessionEndRequest>(&m)) {
      // The number is the position of the reason in its variant, so reordering that variant
      // changes the expected strings.
      seen.push_back("end " + std::to_string(end->reason.index()));
    } else if (auto* note = std::get_if<MessageNotification>(&m)) {
      seen.push_back("notify " + std::to_string(note->seq));
    }
  }
};

// Records what the drain writes.
class WriteLog final : public OutputRuntime {
 public:
  std::vector<std::string> frames;
  // Accepts each frame without suspending, so a test using it never meets a failed or delayed
  // write.
  asio::awaitable<bool> write_binary(std::span<const std::uint8_t> p) override {
    frames.emplace_back(p.begin(), p.end());
    co_return true;
  }
  void handle_moved_frame(const SessionEnd&) override {}
  void perform_output(EngineOutput) override {}
};

class EngineTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeClock clock;
  // The single byte repeats, so a 64-bit draw has all bits set, which gives tests a known value.
  FixedRandom random{{0xFF}};
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();

  // The engine gets raw pointers to the fixture's clock and random source and shares its hooks, so
  // it must not outlive the fixture. The rows passed in become the engine's outbox.
  std::pair<Engine, RuntimeHandle> make(bool active = true, std::vector<store::OutboxRow> outbox = {}) {
    EngineParts parts;
    parts.outbox = std::move(outbox);
    parts.state = std::make_shared<state::SharedAccountState>();
    parts.hooks = hooks;
    parts.config.active = active;
    parts.config.account_id = Uuid{};
    parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
    return make_engine(std::move(parts));
  }

  // Runs the io_context until it is out of work and hands back the result. The awaitable has to
  // finish by then, because out is dereferenced without a check. The type cannot be void, so
  // callers with nothing to return yield an int.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                   asio::detached);
    io.run();
    // A finished run leaves the context stopped; without the restart, the next run would return at
    // once and do nothing.
    io.restart();
    return std::move(*out);
  }

  // Names sends by frame type and closes by code; the remaining outputs collapse to "other", which
  // is enough to compare what one tick produced.
  static std::vector<std::string> kinds(const std::vector<EngineOutput>& outputs) {
    std::vector<std::string> out;
    for (const auto& o : outputs) {
      if (auto* s = std::get_if<out::Send>(&o)) {
        out.push_back(std::string("send ") + std::string(protocol::client_frame_type(s->frame)));
      } else if (auto* c = std::get_if<out::Close>(&o)) {
        out.push_back("close " + std::to_string(c->code));
      } else {
        out.push_back("other");
      }
    }
    return out;
  }
};

TEST_F(EngineTest, CommandQueueBoundsAndClosedAnswers) {
  auto [engine, handle] = make();
  // The queue holds 256 commands, so these fill it exactly and the next try fails at once instead
  // of waiting.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(try_send_command(handle.commands, cmd::Typing{std::nullopt, Uuid{}})) << i;
  }
  EXPECT_FALSE(try_send_command(handle.commands, cmd::Typing{std::nullopt, Uuid{}}));

  // A waiting send blocks until a slot is free.
  bool sent = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await send_command(handle.commands, cmd::MarkRead{Uuid{}, 7});
        sent = r.has_value();
      },
      asio::detached);
  // poll runs only what is ready and returns, so the test regains control while the send is still
  // suspended.
  io.poll();
  EXPECT_FALSE(sent);
  // Frees one slot, which the waiting MarkRead takes on the next poll. The queue is full again,
  // with 255 Typing commands and one MarkRead, hence the 256 counted below.
  auto first = engine.commands.try_receive();
  ASSERT_EQ(first.state, PollState::Item);
  io.poll();
  EXPECT_TRUE(sent);

  // Items queued before the last sender left are still taken; then the queue reports closed.
  handle.commands.reset();
  std::size_t taken = 0;
  while (engine.commands.try_receive().state == PollState::Item) ++taken;
  EXPECT_EQ(taken, 256u);
  EXPECT_EQ(engine.commands.try_receive().state, PollState::Closed);
}

TEST_F(EngineTest, SendersOfAnEndedRuntimeGetRuntimeStopped) {
  auto [engine, handle] = make();
  // The sender is copied and used after the engine, and with it the receiving end of the queue, is
  // destroyed in the inner scope.
  CommandSender commands = handle.commands;
  { auto dropped = std::move(engine); }
  auto sent = run(send_command(commands, cmd::MarkRead{Uuid{}, 1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(state::fmt_core_error(sent.error()), "account runtime stopped");
  // A request waits for a reply that can no longer come, so it must fail with the same error as a
  // plain send and not hang.
  auto asked = run(request<Uuid>(commands, [](auto reply) {
    return cmd::Send{{}, {}, "hi", {}, {}, Uuid{}, std::move(reply)};
  }));
  ASSERT_FALSE(asked);
  EXPECT_EQ(state::fmt_core_error(asked.error()), "account runtime stopped");
  EXPECT_FALSE(try_send_command(commands, cmd::NetworkChanged{}));
  run([&]() -> asio::awaitable<int> {
    co_await stop_runtime(commands);  // an ended runtime counts as stopped
    co_return 0;
  }());
}

TEST_F(EngineTest, EveryStopWaiterReturnsAfterTheTaskEnded) {
  auto [engine, handle] = make(/*active=*/false);
  // Lets the test see when the engine is destroyed without keeping it alive. The handle holds a
  // reference too, so that one is dropped next; otherwise the watch could never expire.
  auto store_watch = std::weak_ptr<state::SharedAccountState>(engine.state);
  handle.state.reset();
  bool ended = false;
  std::vector<bool> engine_gone_when_released;
  asio::co_spawn(io, run_connection(std::move(engine)), [&](std::exception_ptr) { ended = true; });
  for (int i = 0; i < 2; ++i) {
    // Both waiters queue up behind the same task. Each notes whether the engine was already gone
    // when it was released, so two true values show that the stop is reported only after the state
    // is freed.
    asio::co_spawn(
        io,
        [&, commands = handle.commands]() mutable -> asio::awaitable<void> {
          co_await stop_runtime(commands);
          engine_gone_when_released.push_back(store_watch.expired());
        },
        asio::detached);
  }
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(engine_gone_when_released, (std::vector<bool>{true, true}));
}

// A row still marked InFlight goes back to Queued when the engine is made, so that it can be sent
// again. A Failed row keeps its status.
TEST_F(EngineTest, RowsLeftInFlightAreQueuedAgainAtStart) {
  store::OutboxRow row;
  row.status = store::OutboxStatus::InFlight;
  store::OutboxRow failed;
  failed.status = store::OutboxStatus::Failed;
  auto [engine, handle] = make(true, {row, failed});
  EXPECT_EQ(engine.outbox[0].status, store::OutboxStatus::Queued);
  EXPECT_EQ(engine.outbox[1].status, store::OutboxStatus::Failed);
}

// A service out of reach keeps the task in its back-off waits; a reminder falls due all the same.
TEST_F(EngineTest, AReminderDueWhileTheServiceIsOutOfReachIsShown) {
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the scope, so
    // nothing listens there and connecting fails.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto opened = store::open_store_memory();
  ASSERT_TRUE(opened);
  auto [engine, handle] = make();
  engine.store = std::make_shared<store::SqliteStore>(std::move(*opened));
  engine.config.service = WsEndpoint{"127.0.0.1", closed_port, false, ""};
  engine.config.reconnect_base = 1s;
  clock.set_wall_micros(1'800'000'000'000'000);
  // One microsecond before the fake wall clock, so the reminder is already due when the task
  // starts.
  common::Timestamp due{1'800'000'000'000'000 - 1};
  engine.state->value.saved = {{Uuid{}, 7, due, due, std::nullopt}};
  bool ended = false;
  asio::co_spawn(io, run_connection(std::move(engine)), [&](std::exception_ptr) { ended = true; });
  auto shown = [&] { return std::count(hooks->seen.begin(), hooks->seen.end(), "notify 7"); };
  // Runs handlers while they keep coming. When 200 ms of real time pass with nothing to do, the
  // fake clock moves on one second, letting back-off waits expire. Twenty quiet rounds bound the
  // test if the reminder never shows.
  for (int quiet = 0; quiet < 20 && shown() == 0;) {
    if (io.run_one_for(200ms) > 0) continue;
    ++quiet;
    clock.advance(1s);
  }
  EXPECT_EQ(shown(), 1);
  // Dropping the sender closes the command queue, after which the task is expected to end. The
  // loop gives up when five seconds pass without a handler.
  handle.commands.reset();
  while (!ended && io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(ended);
}

TEST(Backoff, WaitsStayWithinTheirBounds) {
  FakeClock clock;
  // The bound doubles from the 500 ms base, 500 ms * 2^attempt, up to a cap of 30 s. Attempt 5
  // gives 16 s; attempt 6 would give 32 s and is capped.
  const std::chrono::nanoseconds bounds[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  FixedRandom top{{0xFF}};
  FixedRandom seeded{{0x3B, 0x91, 0x07, 0xC4, 0x5E, 0xA2, 0x18, 0x6F, 0xD3}};
  for (std::uint32_t attempt = 0; attempt < 9; ++attempt) {
    auto bound = bounds[attempt];
    // The draw is reduced modulo bound + 1, so the bound itself can be drawn. For 500 ms the
    // modulus is 500000001 and the wait lies in 0..500000000 ns.
    EXPECT_EQ(backoff_wait(500ms, attempt, top, clock).count(),
              static_cast<std::int64_t>(~std::uint64_t{0} % (bound.count() + 1)))
        << attempt;
    for (int i = 0; i < 50; ++i) EXPECT_LE(backoff_wait(500ms, attempt, seeded, clock), bound);
  }
  // Extreme inputs must reach the cap without overflowing. A century is about 3.15e18 ns, which
  // fits a signed 64-bit count but no longer does after two doublings.
  EXPECT_LE(backoff_wait(500ms, 4294967295u, top, clock), 30s);
  EXPECT_LE(backoff_wait(std::chrono::hours(24 * 365 * 100), 16, top, clock), 30s);
}

// 1005 stands for a close without a status, so it is answered with an empty frame, and 1006 means
// the connection broke, so nothing is sent. Codes 4000, 4001 and 4004 are answered with a normal
// 1000, while 4009 goes out as it is.
TEST(CloseCodes, AnswerToEachCode) {
  struct Case {
    std::uint16_t code;
    bool send, empty;
    std::uint16_t answer;
  } cases[] = {{1000, true, false, 1000}, {1001, true, false, 1001}, {1005, true, true, 0},
               {1006, false, false, 0},   {1008, true, false, 1008}, {4000, true, false, 1000},
               {4001, true, false, 1000}, {4004, true, false, 1000}, {4009, true, false, 4009}};
  for (const auto& c : cases) {
    auto f = close_frame_for(c.code);
    EXPECT_EQ(f.send, c.send) << c.code;
    EXPECT_EQ(f.empty, c.empty) << c.code;
    // The code has a meaning only when a frame with a status is sent, so it is left unchecked
    // otherwise.
    if (c.send && !c.empty) {
      EXPECT_EQ(f.code, c.answer) << c.code;
    }
  }
}

TEST_F(EngineTest, KeepalivePingsAtThirtyAndSixtyAndClosesAtNinety) {
  auto [engine, handle] = make();
  engine.phase = 1;
  // Starts the keepalive interval at the current fake time, so the first ping falls due exactly 30
  // ticks later.
  engine.last_ping_at = clock.monotonic();
  std::vector<std::pair<int, std::vector<std::string>>> seen;
  for (int second = 1; second <= 90; ++second) {
    clock.advance(1s);
    auto out = kinds(run_tick(engine));
    if (!out.empty()) seen.emplace_back(second, out);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen, (std::vector<std::pair<int, V>>{
                      {30, V{"send ping"}}, {60, V{"send ping"}}, {90, V{"close 4009"}}}));
  // Pings never count as overdue requests.
  EXPECT_TRUE(engine.pending_requests.empty());
  // The two pings each took a request id although neither was entered as pending.
  EXPECT_EQ(engine.last_request_id, 2u);
}

TEST_F(EngineTest, ARequestWaitingThirtySecondsCloses) {
  auto [engine, handle] = make();
  engine.phase = 3;
  (void)send_request(engine, protocol::client::ChannelEventsSince{Uuid{}, 1, 10},
                     pending::EventsSince{Uuid{}});
  (void)take_outputs(engine);
  // The request's own frame has been taken out above, so from here kinds shows only what a tick
  // adds. At 29 s nothing is due; at exactly 30 s the request counts as overdue.
  clock.advance(29s);
  EXPECT_EQ(kinds(run_tick(engine)), std::vector<std::string>{});
  clock.advance(1s);
  EXPECT_EQ(kinds(run_tick(engine)), std::vector<std::string>{"close 4009"});
  // Without a session there is no keepalive.
  engine.phase = 0;
  EXPECT_EQ(kinds(run_tick(engine)), std::vector<std::string>{});
}

// Numbers its tokens by call, so a test can tell how many refreshes were started. Setting fail
// makes later calls return that error, still counted.
class CountingTokens final : public TokenSource {
 public:
  explicit CountingTokens(const common::Clock& c) : clock(c) {}
  const common::Clock& clock;
  int calls = 0;
  std::optional<state::CoreError> fail;
  asio::awaitable<state::Result<AccessToken>> token() override {
    ++calls;
    if (fail) co_return std::unexpected(*fail);
    auto now = common::detail::now_micros(clock);
    // The deadline lies 1000 s after the fake clock's current time, so a refresh 300 s ahead of it
    // falls 700 s from now.
    co_return AccessToken{"token-" + std::to_string(calls), {now.micros + 1000 * 1000000LL}};
  }
};

TEST_F(EngineTest, TokenRefreshStartsThreeHundredSecondsBeforeTheDeadline) {
  auto [engine, handle] = make();
  auto tokens = std::make_shared<CountingTokens>(clock);
  engine.config.token_source = tokens;
  // The refresh is due from the start, so only the phase holds it back in the first call.
  engine.refresh_at = clock.monotonic();
  engine.phase = 2;
  WriteLog writer;
  (void)run(refresh_token_if_due(engine, writer));
  EXPECT_EQ(tokens->calls, 0) << "no refresh before the session is online";
  engine.phase = 3;
  (void)run(refresh_token_if_due(engine, writer));  // starts the job
  EXPECT_EQ(tokens->calls, 1);
  (void)run(refresh_token_if_due(engine, writer));  // takes its answer
  // The job and its answer need two calls: run lets the job finish after the first, and the second
  // writes the new token to the service and sets the next refresh time.
  ASSERT_EQ(writer.frames.size(), 1u);
  EXPECT_NE(writer.frames[0].find("auth.refresh"), std::string::npos);
  ASSERT_TRUE(engine.refresh_at);
  EXPECT_EQ(*engine.refresh_at - clock.monotonic(), 700s);
  // 699 s is one second short of the 700 s wait; the next second makes the refresh due.
  clock.advance(699s);
  (void)run(refresh_token_if_due(engine, writer));
  EXPECT_EQ(tokens->calls, 1);
  clock.advance(1s);
  (void)run(refresh_token_if_due(engine, writer));
  EXPECT_EQ(tokens->calls, 2);

  // A failed refresh is retried five minutes later; an account no longer active ends revoked.
  tokens->fail = state::CoreError::network("down");
  // The job started just above left an answer that was not taken. Clearing it and the refreshing
  // flag makes the next call start a new job with the failing source.
  engine.refresh_at = clock.monotonic();
  engine.token_reply.reset();
  engine.refreshing = false;
  (void)run(refresh_token_if_due(engine, writer));
  (void)run(refresh_token_if_due(engine, writer));
  EXPECT_EQ(*engine.refresh_at - clock.monotonic(), 300s);
  net::AccountError inactive;
  inactive.kind = net::AccountError::Kind::AccountNotActive;
  tokens->fail = state::CoreError::from_account(inactive);
  engine.refresh_at = clock.monotonic();
  (void)run(refresh_token_if_due(engine, writer));
  // An inactive account is not retried: taking the answer halts the engine and asks for a normal
  // close.
  auto closed = run(refresh_token_if_due(engine, writer));
  EXPECT_EQ(closed, (CloseRequest{true, 1000}));
  EXPECT_TRUE(engine.halted);
  // The whole list is compared, so this also shows that the earlier network failure told the hooks
  // nothing.
  EXPECT_EQ(hooks->seen, (std::vector<std::string>{"state signInRequired", "end 3"}));
}

}  // namespace
}  // namespace talvenor::engine
