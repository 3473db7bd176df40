/*
 * Runs one account's connection as a single coroutine, from connecting through serving to closing,
 * waiting and trying again. The reader, the writes and the timers work beside it and report
 * through the engine's doorbell; the task then polls its sources and serves them one item at a
 * time. Handlers return EngineOutputs, which go to encode_client_frame while there is a socket and
 * to perform_output otherwise. A close travels as a code: it is noted in close_request_, kept in
 * end_code_ once the connection is shut, and helps decide how soon the next attempt starts.
 */
#include "engine/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/time.hpp"
#include "engine/catch_up.hpp"
#include "engine/frames.hpp"
#include "engine/moved.hpp"
#include "engine/sequence.hpp"
#include "engine/user_events.hpp"
#include "engine/outbox.hpp"
#include "protocol/client_frames.hpp"

namespace talvenor::engine {

namespace {

using namespace std::chrono_literals;
using state::ConnectionState;

// Falls back to the wall clock in nanoseconds when the random source fails, so a draw has no
// failure for callers to handle. Its uses here are spreading waits and choosing a starting source,
// which need variety and not secrecy.
std::uint64_t draw_u64(common::RandomSource& random, const common::Clock& clock) {
  std::array<std::uint8_t, 8> bytes{};
  if (!random.fill(bytes)) {
    auto wall = clock.wall();
    return wall.before_epoch ? 0 : wall.secs * 1000000000u + wall.nanos;
  }
  std::uint64_t v = 0;
  // Byte 0 ends up lowest: bytes 1, 2 and then zeros give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes[static_cast<std::size_t>(i)];
  return v;
}

void warn(const Engine& e, std::string_view message, const std::string& error) {
  common::log_event(common::LogLevel::Warn, "engine", message,
                    {{"account", account_text(e)}, {"error", error}});
}

// A timer on the injected clock that rings the engine's doorbell at its deadline. On the real
// clock it waits in the io thread's own reactor: no timer thread wakes to hand the news on, and
// the timers of all accounts on the thread that fall due together take one wake-up.
class BellTimer {
 public:
  // Arming again replaces the earlier deadline. The callbacks hold the bell itself and not the
  // timer, so they touch nothing of a BellTimer that is already gone.
  void arm(const Engine& e, Instant deadline) {
    deadline_ = deadline;
    armed_ = true;
    if (e.env.clock != &common::system_clock()) {
      wait_ = e.env.clock->call_at(deadline, [bell = e.bell] { bell->ring(); });
      return;
    }
    if (!timer_) timer_.emplace(e.env.executor);
    // Setting a new expiry cancels a wait still pending; its handler then gets an error code and
    // does not ring.
    timer_->expires_at(deadline);
    timer_->async_wait([bell = e.bell](boost::system::error_code ec) {
      if (!ec) bell->ring();
    });
  }
  void disarm() {
    armed_ = false;
    wait_.reset();
    if (timer_) timer_->cancel();
  }
  // A ring carries no cause, so loops ask this after waking. It stays true until the timer is
  // disarmed or armed for a later time.
  bool due(const Engine& e) const { return armed_ && e.now() >= deadline_; }
  Instant deadline() const { return deadline_; }

 private:
  Instant deadline_{};
  bool armed_ = false;
  common::TimerHandle wait_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

// Draws a wait evenly from zero up to base doubled once per attempt, limited by kBackoffMax, so
// that many clients cut off together do not return together. A base of 500 ms at attempt 3 gives a
// range of 0 to 4 s, unless the limit is lower.
std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds base, std::uint32_t attempt,
                                      common::RandomSource& random, const common::Clock& clock) {
  std::chrono::nanoseconds cap = kBackoffMax;
  // The limit of 16 keeps the shifts below within the width of their types, however high the
  // attempt count climbs.
  std::uint32_t shift = std::min<std::uint32_t>(attempt, 16);
  std::chrono::nanoseconds d = cap;
  // The product is computed only when it fits into 64 bits; a negative or too large base takes the
  // cap instead.
  if (base.count() >= 0 && base.count() <= (std::numeric_limits<std::int64_t>::max() >> shift)) {
    d = std::min(cap, base * (std::int64_t{1} << shift));
  }
  std::uint64_t r = draw_u64(random, clock);
  // The + 1 lets the full wait d be drawn too, and keeps the divisor above zero when d is 0.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(r % (static_cast<std::uint64_t>(d.count()) + 1)));
}

CloseFrame close_frame_for(std::uint16_t code) {
  if (code == kCloseAbnormal) return {};
  // 1005 only reports a close frame that had no code; it is never put on the wire.
  if (code == 1005) return {true, true, 0};
  // Codes below 4000 and kCloseTimeout go out as they are. Other codes from 4000 up, such as a
  // 4003 received from the service, are answered with kCloseNormal.
  if (code < 4000 || code == kCloseTimeout) return {true, false, code};
  return {true, false, kCloseNormal};
}

// ---- outputs without a socket -------------------------------------------------------------

void request_fetch(Engine& e, FetchKind kind) {
  // The comparison covers the kind with its arguments, so fetches of the latest page for two
  // channels can run side by side while a repeat for the same channel is dropped.
  if (std::find(e.fetches_in_flight.begin(), e.fetches_in_flight.end(), kind) !=
      e.fetches_in_flight.end()) {
    return;
  }
  // The list gets its copy before the next line moves the kind away.
  e.fetches_in_flight.push_back(kind);
  e.outputs.emplace_back(out::Fetch{std::move(kind)});
}

// Carries out what needs no socket: events and notifications go to the hooks, fetches are spawned,
// and a session end goes to handle_moved_frame. Missing hooks or a missing spawn function drop the
// output.
void perform_output(Engine& e, EngineOutput output) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, out::Event>) {
          if (e.hooks) e.hooks->handle(std::move(o.event));
        } else if constexpr (std::is_same_v<T, out::Notify>) {
          if (e.hooks) e.hooks->handle(std::move(o.notification));
        } else if constexpr (std::is_same_v<T, out::Fetch>) {
          if (e.env.spawn_fetch) {
            // The fetch carries the generation current at its start. guest_cache_cleanup advances
            // that number, so a result begun before the wipe can be told from a newer one.
            e.env.spawn_fetch(e.api, std::move(o.kind), e.fetch_generation->read(),
                            e.internal_sender);
          }
        } else if constexpr (std::is_same_v<T, out::End>) {
          handle_moved_frame(e, o.reason);
        }
        // Send and Close need a connection; without one they are dropped.
      },
      output);
}

void perform_outputs(Engine& e, std::vector<EngineOutput> outputs) {
  for (auto& o : outputs) perform_output(e, std::move(o));
}

// Handles every kind of session end, not just a move. A move is followed and leaves the engine
// running; the other reasons set halted, after which run() serves commands instead of
// reconnecting.
void handle_moved_frame(Engine& e, const SessionEnd& reason) {
  if (const auto* moved = std::get_if<SessionMoved>(&reason)) follow_move(e, moved->url);
  if (!std::holds_alternative<SessionMoved>(reason)) {
    e.halted = true;
    auto next = std::holds_alternative<SessionUpdateRequired>(reason)
                    ? ConnectionState::UpdateRequired
                    : ConnectionState::SignInRequired;
    {
      // The lock is released before the hooks run, so a hook may read the account state without
      // blocking on this thread's own lock.
      std::unique_lock lock(e.state->lock);
      e.state->value.connection = next;
    }
    if (e.hooks) e.hooks->handle(CoreEvent{event::ConnectionChanged{e.account_id, next}});
  }
  // Sent for a move too, and after the connection change, so a listener already sees the new state
  // when it learns the reason.
  if (e.hooks) e.hooks->handle(SessionEndRequest{e.account_id, reason});
}

// ---- tick and token refresh -------------------------------------------------------------

std::vector<EngineOutput> run_tick(Engine& e) {
  Instant now = e.now();
  common::Timestamp now_us = wall_now(e);
  // Retention, planned messages and image news come before the keepalive checks, whose early
  // returns would otherwise skip them.
  apply_retention_if_due(e, now_us);
  if (planned_due(e)) {
    if (auto released = release_planned(e, false, Uuid{}, now); !released) {
      warn(e, "could not release planned messages", state::fmt_core_error(released.error()));
    }
  }
  // The flag gathers the image changes since the last tick into one event.
  if (e.images_changed) {
    e.images_changed = false;
    push_output(e, event::ImagesChanged{{e.account_id}});
  }
  if (e.phase != 0) {
    // One request without an answer for kKeepalive is enough to give the connection up. The rest
    // of the tick is skipped, and the Close goes out behind the outputs gathered so far.
    bool overdue = std::any_of(e.pending_requests.begin(), e.pending_requests.end(),
                               [&](const auto& p) { return now - p.second.sent_at >= kKeepalive; });
    if (overdue) {
      e.outputs.emplace_back(out::Close{kCloseTimeout});
      return take_outputs(e);
    }
    if (now - e.last_ping_at >= kKeepalive) {
      // Up to two pings may be outstanding; when a third falls due, the connection counts as dead.
      if (e.ping_outstanding >= 2) {
        e.outputs.emplace_back(out::Close{kCloseTimeout});
        return take_outputs(e);
      }
      ++e.ping_outstanding;
      (void)send_request(e, protocol::client::Ping{}, pending::Ping{});
      // Pings are judged by their count, never by the request timeout.
      std::erase_if(e.pending_requests, [](const auto& p) {
        return std::holds_alternative<pending::Ping>(p.second.request);
      });
    }
  }
  std::vector<std::pair<Uuid, std::optional<std::uint64_t>>> stopped_typing;
  {
    std::unique_lock lock(e.state->lock);
    // An entry whose expiry equals now is already over. The channels are collected under the lock
    // and announced after it, when the entries are gone from the state.
    std::erase_if(e.state->value.typing, [&](const auto& t) {
      if (t.expiry > now) return false;
      stopped_typing.emplace_back(t.channel, t.thread_root_seq);
      return true;
    });
  }
  for (const auto& [channel, root] : stopped_typing) emit_typing(e, channel, root);
  // The calls are collected first because erasing from the maps inside these loops would
  // invalidate their iterators.
  std::vector<Uuid> ended;
  for (const auto& [call, entry] : e.incoming_calls) {
    if (entry.second <= now) ended.push_back(call);
  }
  for (const auto& [call, entry] : e.outgoing_rings) {
    if (entry.second <= now) ended.push_back(call);
  }
  for (const auto& call : ended) {
    // The channel has to be looked up before the entries are erased, since the event below needs
    // it.
    Uuid channel;
    if (auto it = e.incoming_calls.find(call); it != e.incoming_calls.end()) {
      channel = it->second.first;
    } else if (auto rt = e.outgoing_rings.find(call); rt != e.outgoing_rings.end()) {
      channel = rt->second.first;
    }
    e.incoming_calls.erase(call);
    e.outgoing_rings.erase(call);
    push_output(e, event::CallEnded{e.account_id, channel, call, CallEnd::Missed, {}, {}});
  }
  // While any row is held back, each tick drops the holds that have run out and tries the outbox
  // again.
  if (!e.retry_not_before.empty()) {
    std::erase_if(e.retry_not_before, [&](const auto& r) { return r.second <= now; });
    send_outbox(e, now);
  }
  // Without an earlier run the first tick in phase 3 prunes; later ones wait out the period.
  if (e.phase == 3 && (!e.outbox_pruned_at || now - *e.outbox_pruned_at >= kOutboxPrunePeriod)) {
    e.outbox_pruned_at = now;
    prune_acknowledged(e);
  }
  send_presence_subscription(e, now);
  send_pending_reads(e, now);
  show_due_reminders(e, now_us);
  return take_outputs(e);
}

// Works across ticks: one call starts the token request in the background, and later calls poll
// its reply without waiting, so a slow token source does not stop frames from being served. A
// returned close request is noted by the caller like that of any write.
asio::awaitable<CloseRequest> refresh_token_if_due(Engine& e, OutputRuntime& writer) {
  Instant now = e.now();
  if (e.token_reply) {
    auto answer = e.token_reply->try_receive();
    if (!answer) co_return CloseRequest{};
    e.token_reply.reset();
    e.refreshing = false;
    // The sender went away without a token. refresh_at is still in the past and refreshing is
    // cleared, so a later tick starts a new request.
    if (!*answer) co_return CloseRequest{};
    auto& result = **answer;
    if (result) {
      Instant deadline = instant_from_wall(e, result->deadline);
      // If the margin is five minutes, a token with 60 minutes left is renewed after 55, and one
      // with 3 minutes left at the next chance.
      e.refresh_at = deadline - now >= kRefreshMargin ? deadline - kRefreshMargin : now;
      if (e.phase >= 2) {
        (void)send_request(e, protocol::client::AuthRefresh{result->text}, pending::AuthRefresh{});
        auto outputs = take_outputs(e);
        co_return co_await encode_client_frame(std::move(outputs), writer);
      }
      co_return CloseRequest{};
    }
    const auto& error = result.error();
    // An account that is no longer active cannot be helped by a retry, so this error ends the
    // session, while the others are tried again after the margin.
    if (error.kind == state::CoreError::Kind::Account && error.account &&
        error.account->kind == net::AccountError::Kind::AccountNotActive) {
      handle_moved_frame(e, SessionRevoked{true});
      co_return CloseRequest{true, kCloseNormal};
    }
    warn(e, "token refresh failed; retrying in five minutes", state::fmt_core_error(error));
    e.refresh_at = now + kRefreshMargin;
    co_return CloseRequest{};
  }
  if (e.refresh_at && now >= *e.refresh_at && !e.refreshing && e.phase == 3 &&
      e.config.token_source) {
    e.refreshing = true;
    auto channel = common::make_oneshot<state::Result<AccessToken>>();
    auto& tx = channel.first;
    auto& rx = channel.second;
    // The receiver is stored before the request starts, and its presence sends the next calls into
    // the polling branch above.
    e.token_reply.emplace(std::move(rx));
    asio::co_spawn(
        e.env.executor,
        [source = e.config.token_source, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          // The coroutine owns the source and the sender and refers to nothing in the engine, so
          // it may outlive the connection task.
          tx.send(co_await source->token());
        },
        asio::detached);
  }
  co_return CloseRequest{};
}

// ---- the task ---------------------------------------------------------------------------

namespace {

// Owns the engine and all state of the connection, and is itself the writer that command handlers
// and encode_client_frame use. One run() loop drives it, so its fields need no lock; the helper
// coroutines share with it only the race objects, the reader queue, the stream and the bell.
class ConnectionTask final : public OutputRuntime {
 public:
  explicit ConnectionTask(Engine engine) : e_(std::move(engine)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (e_.stopping()) break;
      // Awaited results go to locals first: GCC 12 miscompiles a co_await inside a condition.
      if (!e_.active || e_.halted) {
        bool go_on = co_await wait_for_commands();
        if (!go_on) break;
        continue;
      }
      co_await connect_and_serve();
      bool ended = co_await end_of_connection();
      if (ended) break;
      bool go_on = co_await reconnect_decision();
      if (!go_on) break;
    }
    finish();
  }

  asio::awaitable<bool> write_binary(std::span<const std::uint8_t> payload) override {
    co_return co_await write_frame(kWsOpBinary, payload);
  }
  void handle_moved_frame(const SessionEnd& reason) override {
    // The namespace is needed: the plain name would find this class's own member first.
    engine::handle_moved_frame(e_, reason);
  }
  void perform_output(EngineOutput output) override {
    engine::perform_output(e_, std::move(output));
  }

 private:
  // A random first source for each round keeps a busy one, such as the reader, from starving the
  // others.
  std::size_t draw_start(std::size_t sources) {
    return static_cast<std::size_t>(draw_u64(*e_.env.random, *e_.env.clock) % sources);
  }
  void about_to_wait(WaitPoint point) {
    if (e_.env.on_wait) e_.env.on_wait(point);
  }

  // Serves one command or fetch result while there is no connection; false when the task ends.
  // Answers whether anything was served through `served`.
  asio::awaitable<bool> serve_offline(std::size_t source, bool& served) {
    served = false;
    // Source 0 is the fetch results, any other number the commands. A closed result queue counts
    // as nothing to do, whereas a closed command queue ends the task.
    if (source == 0) {
      auto polled = e_.internal.try_receive();
      if (polled.state != PollState::Item) co_return true;
      served = true;
      perform_outputs(e_, apply_fetch_result(e_, std::move(*polled.item)));
      co_return true;
    }
    auto polled = e_.commands.try_receive();
    if (polled.state == PollState::Closed) co_return false;
    if (polled.state == PollState::Empty) co_return true;
    served = true;
    (void)co_await dispatch_command(e_, std::move(*polled.item), nullptr);
    co_return true;
  }

  asio::awaitable<bool> wait_for_commands() {
    for (;;) {
      std::size_t start = draw_start(2);
      for (std::size_t i = 0; i < 2; ++i) {
        bool served = false;
        bool go_on = co_await serve_offline((start + i) % 2, served);
        if (!go_on) co_return false;
        // Returns after a single item, so that run() can look at active and halted again.
        if (served) co_return !e_.stopping();
      }
      about_to_wait(WaitPoint::Commands);
      co_await e_.bell->wait();
    }
  }

  // ---- writes ----------------------------------------------------------------------------
  struct WriteRace {
    explicit WriteRace(WsWriteHalf w) : writer(std::move(w)) {}
    WsWriteHalf writer;
    // Empty while the write is running; filled just before the bell rings.
    std::optional<std::expected<void, TransportError>> result;
  };

  // Writes one frame, raced against the write deadline like the connect against its own: the
  // write runs as its own coroutine, which owns the write half until it finishes. False when the
  // write failed or timed out; after a time-out the stream is closed (a frame is cut on the wire)
  // and the write half stays with the abandoned write, so nothing more is written.
  asio::awaitable<bool> write_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    // Empty after a write that timed out, which still owns the write half.
    if (!writer_) co_return false;
    if (!encode_ws_frame(*writer_, *e_.env.random, opcode, payload)) co_return false;
    // Both sides share the race object, so an abandoned write can still store its result after
    // this coroutine has returned.
    auto race = std::make_shared<WriteRace>(std::move(*writer_));
    writer_.reset();
    asio::co_spawn(
        e_.env.executor,
        [race, bell = e_.bell]() -> asio::awaitable<void> {
          auto result = co_await flush_ws_frame(race->writer);
          race->result.emplace(std::move(result));
          bell->ring();
        },
        asio::detached);
    write_deadline_.arm(e_, e_.now() + kWriteDeadline);
    for (;;) {
      // The result is looked at before the deadline, so a write that finished just in time counts
      // even if both are ready.
      if (race->result) break;
      if (write_deadline_.due(e_)) {
        write_deadline_.disarm();
        warn(e_, "connection lost",
             fmt_transport_error(network_error("websocket: write timed out")));
        if (stream_) stream_->close();
        co_return false;
      }
      about_to_wait(WaitPoint::Writing);
      // Rings meant for other sources may be used up here. Nothing is lost, because each serving
      // loop polls its sources before it sleeps.
      co_await e_.bell->wait();
    }
    write_deadline_.disarm();
    // The write half comes back even after an error; the return value alone tells whether the
    // frame went out.
    writer_.emplace(std::move(race->writer));
    co_return race->result->has_value();
  }

  // ---- A and B --------------------------------------------------------------------------
  struct ConnectRace {
    std::optional<std::expected<WsConnection, TransportError>> result;
    // Reaches the connecting coroutine through the slot bound at its spawn; it lives in the shared
    // object because that coroutine may end after connect() has returned.
    asio::cancellation_signal cancel;
  };

  // Announces the attempt, then races the connect against kConnectDeadline. An empty result covers
  // both an error and a time-out, and leaves stream_ and writer_ unset.
  asio::awaitable<std::optional<WsConnection>> connect() {
    // The 60 seconds in reconnect_decision count from here, so they include the time spent
    // connecting.
    connection_started_at_ = e_.now();
    {
      std::unique_lock lock(e_.state->lock);
      e_.state->value.connection = ConnectionState::Connecting;
    }
    if (e_.hooks) {
      e_.hooks->handle(
          CoreEvent{event::ConnectionChanged{e_.account_id, ConnectionState::Connecting}});
    }
    auto race = std::make_shared<ConnectRace>();
    BellTimer deadline;
    deadline.arm(e_, e_.now() + kConnectDeadline);
    asio::co_spawn(
        e_.env.executor,
        [race, endpoint = e_.config.service, random = e_.env.random,
         bell = e_.bell]() -> asio::awaitable<void> {
          auto result = co_await connect_websocket(endpoint, *random);
          race->result.emplace(std::move(result));
          bell->ring();
        },
        asio::bind_cancellation_slot(race->cancel.slot(), asio::detached));
    for (;;) {
      if (race->result) break;
      if (deadline.due(e_)) {
        // Dropped where it stands; the cancelled operation releases the socket.
        race->cancel.emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
      }
      about_to_wait(WaitPoint::Connecting);
      co_await e_.bell->wait();
    }
    if (!*race->result) {
      warn(e_, "connect failed", fmt_transport_error(race->result->error()));
      co_return std::nullopt;
    }
    co_return std::move(**race->result);
  }

  asio::awaitable<void> connect_and_serve() {
    welcomed_ = false;
    // A code left over from the last connection would close the new one in the first round of
    // select_loop.
    close_request_.reset();
    auto conn = co_await connect();
    // No end code is set on this path, so reconnect_decision treats it as an abnormal close.
    if (!conn) co_return;

    auto queue = make_queue<ReaderItem>(e_.env.executor, kReaderQueueSize, e_.bell);
    auto& tx = queue.sender;
    auto& rx = queue.receiver;
    reader_.emplace(std::move(rx));
    // The shared stream is copied before the reader half is moved into its coroutine, so this task
    // can still close the socket that both halves use.
    stream_ = conn->reader.stream;
    writer_.emplace(std::move(conn->writer));
    asio::co_spawn(e_.env.executor, read_ws_frames(std::move(conn->reader), std::move(tx)),
                   asio::detached);

    e_.phase = 1;
    // Answers to the last connection's requests cannot arrive on this one, and their old send
    // times would make run_tick close it as timed out.
    e_.pending_requests.clear();
    // A wait the last session's service asked for belongs to that session.
    e_.read_not_before.clear();
    e_.ping_outstanding = 0;
    e_.channel_state_rows.clear();
    e_.resync_required = false;
    e_.hello_user_seq = e_.meta.user_seq;
    set_connection_state(e_, ConnectionState::Connecting);
    send_frame(e_, protocol::client::Hello{e_.config.session_token, e_.device_id,
                                           e_.meta.user_seq, e_.client_version, {"guest-v1"}});
    auto hello = take_outputs(e_);
    {
      auto closing = co_await encode_client_frame(std::move(hello), *this);
      // A failed hello needs no branch of its own: the noted code makes select_loop close the
      // connection before it serves anything.
      note(closing);
    }

    // The first tick at once, the next ones on whole seconds of the monotonic clock, which every
    // account shares: their ticks fall due together and wake the thread once.
    tick_next_ = Instant(std::chrono::floor<std::chrono::seconds>(e_.now().time_since_epoch()));
    // At 12.7 s the floor gives 12 s, already past, so the first tick is due at once and later
    // ones are counted from 12 s.
    tick_.arm(e_, tick_next_);
    co_await select_loop();
    tick_.disarm();
  }

  void note(CloseRequest r) {
    // A result without a close leaves an earlier request standing.
    if (r.close) close_request_ = r.code;
  }

  // ---- C ---------------------------------------------------------------------------------
  asio::awaitable<void> select_loop() {
    for (;;) {
      // Checked ahead of the sources, so nothing more is served once a close has been asked for.
      if (close_request_) {
        co_await close_connection(*close_request_);
        co_return;
      }
      bool served = false;
      std::size_t start = draw_start(4);
      for (std::size_t i = 0; i < 4 && !served; ++i) {
        served = co_await serve_connected((start + i) % 4);
      }
      if (!served) {
        about_to_wait(WaitPoint::Connected);
        co_await e_.bell->wait();
        continue;
      }
      // The item just served may have stopped, deactivated or halted the engine. A code already
      // noted is kept, since it says more about the reason than a normal close.
      if ((e_.stopping() || !e_.active || e_.halted) && !close_request_) {
        close_request_ = kCloseNormal;
      }
    }
  }

  // Polls one source without waiting for new items: 0 is the reader, 1 the commands, 2 the fetch
  // results, and the rest the tick. True means something was done, including noting a close, and
  // makes the loop start a new round instead of sleeping.
  asio::awaitable<bool> serve_connected(std::size_t source) {
    switch (source) {
      case 0:
        co_return co_await serve_reader();
      case 1: {
        auto polled = e_.commands.try_receive();
        if (polled.state == PollState::Empty) co_return false;
        if (polled.state == PollState::Closed) {
          // Closes in good order first; serve_offline is where a closed command queue ends the
          // task.
          close_request_ = kCloseNormal;
          co_return true;
        }
        {
      auto closing = co_await dispatch_command(e_, std::move(*polled.item), this);
      note(closing);
    }
        co_return true;
      }
      case 2: {
        auto polled = e_.internal.try_receive();
        if (polled.state != PollState::Item) co_return false;
        auto outputs = apply_fetch_result(e_, std::move(*polled.item));
        {
      auto closing = co_await encode_client_frame(std::move(outputs), *this);
      note(closing);
    }
        co_return true;
      }
      default: {
        if (!tick_.due(e_)) co_return false;
        // Missed ticks come back to back, one per wake-up.
        tick_next_ += kTickPeriod;
        tick_.arm(e_, tick_next_);
        auto outputs = run_tick(e_);
        auto r = co_await encode_client_frame(std::move(outputs), *this);
        note(r);
        // A token refresh after a failed write or a requested close would only try to write again.
        if (!r.close) {
          auto refreshed = co_await refresh_token_if_due(e_, *this);
          note(refreshed);
        }
        co_return true;
      }
    }
  }

  asio::awaitable<bool> serve_reader() {
    auto polled = reader_->try_receive();
    if (polled.state == PollState::Empty) co_return false;
    if (polled.state == PollState::Closed) {
      // The reader stopped without reporting a close or an error, which is handled like a lost
      // connection.
      close_request_ = kCloseAbnormal;
      co_return true;
    }
    auto& item = *polled.item;
    if (auto* failure = std::get_if<TransportError>(&item)) {
      warn(e_, "connection lost", fmt_transport_error(*failure));
      close_request_ = kCloseAbnormal;
    } else if (auto* ping = std::get_if<WsPing>(&item)) {
      // A WebSocket pong has to repeat the data of its ping.
      bool written = co_await write_frame(kWsOpPong, ping->data);
      if (!written) close_request_ = kCloseAbnormal;
    } else if (auto* close = std::get_if<WsClose>(&item)) {
      // Once halted, the session's end has been announced, and a second reason must not replace
      // the first.
      if (!e_.halted) {
        switch (close->code) {
          // These four codes end the session and halt the engine. Any other code just ends the
          // connection, and reconnect_decision chooses the wait.
          case 4001:
            engine::handle_moved_frame(e_, SessionUnauthorized{});
            break;
          case 4002:
            engine::handle_moved_frame(e_, SessionExpired{});
            break;
          case 4003:
            engine::handle_moved_frame(e_, SessionRevoked{false});
            break;
          case 4006:
            engine::handle_moved_frame(e_, SessionUpdateRequired{});
            break;
          default:
            break;
        }
      }
      close_request_ = close->code;
    } else {
      auto& binary = std::get<WsBinary>(item).data;
      auto decoded = protocol::decode_server_frame(
          {reinterpret_cast<const char*>(binary.data()), binary.size()});
      if (!decoded) {
        common::log_event(common::LogLevel::Warn, "engine", "undecodable frame",
                          {{"error", codec::fmt_codec_error(decoded.error())}});
        // The connection is closed instead of skipping the frame, as an unread frame could leave
        // an unnoticed hole in the account's state.
        close_request_ = kCloseUndecodable;
        co_return true;
      }
      // Lets reconnect_decision tell a session the service accepted from one that merely opened a
      // socket.
      if (decoded->frame.kind() == protocol::ServerFrameKind::Welcome) welcomed_ = true;
      auto outputs = process_server_frame(e_, decoded->frame, decoded->request_id, e_.now());
      {
      auto closing = co_await encode_client_frame(std::move(outputs), *this);
      note(closing);
    }
    }
    co_return true;
  }

  // ---- D ---------------------------------------------------------------------------------
  asio::awaitable<void> close_connection(std::uint16_t code) {
    // Kept for reconnect_decision, which runs after the connection's other fields have been
    // cleared.
    end_code_ = code;
    auto frame = close_frame_for(code);
    if (frame.send && writer_) {
      // The code goes out with its high byte first: 1000 becomes 3 and 232, as 3 * 256 + 232 =
      // 1000.
      std::array<std::uint8_t, 2> payload = {static_cast<std::uint8_t>(frame.code >> 8),
                                             static_cast<std::uint8_t>(frame.code)};
      std::span<const std::uint8_t> bytes = frame.empty ? std::span<const std::uint8_t>{}
                                                        : std::span<const std::uint8_t>(payload);
      // The code stays the requested one even when this write times out: the reconnect follows
      // why the connection was closed, not how the close went.
      (void)co_await write_frame(kWsOpClose, bytes);
      // Checked again because a write that timed out does not give the write half back.
      if (writer_) writer_->stream->shutdown_send();
    }
    drop_connection();
  }

  void drop_connection() {
    // The reader's next send fails once its queue is gone; closing the socket ends its read.
    reader_.reset();
    if (stream_) stream_->close();
    stream_.reset();
    writer_.reset();
  }

  // ---- E ---------------------------------------------------------------------------------
  // True when the task is to end.
  asio::awaitable<bool> end_of_connection() {
    drop_connection();
    // Comes before the returns below, so acknowledged rows are handed over even when the task is
    // about to end.
    store_acknowledged(e_);
    if (e_.stopping()) co_return true;
    // Returns before the state is set below; otherwise Offline would overwrite the sign-in or
    // update state that handle_moved_frame has shown.
    if (e_.halted) co_return false;
    e_.phase = 0;
    if (is_guest(e_)) guest_cache_cleanup();
    e_.pending_requests.clear();
    e_.events_since_in_flight.clear();
    e_.catch_up_queue.clear();
    e_.sending_by_channel.clear();
    for (auto& row : e_.outbox) {
      // The answer to a row in flight can no longer arrive, so the row goes back in the queue for
      // the next connection.
      if (row.status == store::OutboxStatus::InFlight) row.status = store::OutboxStatus::Queued;
    }
    set_connection_state(e_, e_.active ? ConnectionState::Offline : ConnectionState::Idle);
    // With no socket left, events and fetches are still carried out while frames are dropped.
    perform_outputs(e_, take_outputs(e_));
    co_return false;
  }

  void guest_cache_cleanup() {
    // Advanced before anything is cleared, so fetches still running belong to the old generation.
    // Their entries are removed too, or request_fetch would refuse the same kinds on the next
    // connection.
    e_.fetch_generation->advance();
    e_.fetches_in_flight.clear();
    // Unsent rows survive the wipe: a network blip must not lose a guest's messages.
    std::erase_if(e_.outbox, [](const store::OutboxRow& row) {
      return row.status == store::OutboxStatus::Acked;
    });
    std::vector<Uuid> channels;
    {
      std::unique_lock lock(e_.state->lock);
      // The ids are noted before the state is replaced, because each of these timelines needs a
      // reset event afterwards.
      for (const auto& [id, record] : e_.state->value.channels) channels.push_back(id);
      state::AccountState fresh;
      // Only me and the connection state cross over: is_guest and the display still need them
      // while the account is offline.
      fresh.me = std::move(e_.state->value.me);
      fresh.connection = e_.state->value.connection;
      e_.state->value = std::move(fresh);
    }
    for (const auto& id : channels) push_output(e_, event::TimelineReset{{e_.account_id, id}});
    e_.meta.saved.clear();
    e_.meta.threads.clear();
    e_.meta.reminded.clear();
    e_.meta.pending_reads.clear();
    // The next hello sends this number, so it must not claim events whose results have just been
    // wiped.
    e_.meta.user_seq = 0;
    e_.meta.directory_at.reset();
    if (!e_.store) return;
    std::vector<store::StoreWrite> writes;
    // The wipe leads the batch, and the meta and the kept outbox rows follow; placed before it
    // they would be erased again.
    writes.push_back(store::StoreWrite(store::WipeAll{}));
    writes.push_back(store::put_account_meta(e_.meta));
    for (const auto& row : e_.outbox) writes.push_back(store::put_outbox(row));
    if (auto done = e_.store->apply_writes(std::move(writes)); !done) {
      common::log_event(common::LogLevel::Warn, "engine", "guest cache cleanup failed",
                        {{"error", store::store_error_text(done.error())}});
    }
  }

  // ---- F and G ---------------------------------------------------------------------------
  // False when the task is to end.
  asio::awaitable<bool> reconnect_decision() {
    // The code is missing when the connect itself failed.
    std::uint16_t code = end_code_.value_or(kCloseAbnormal);
    end_code_.reset();
    // Only a welcomed session may skip or reset the backoff; otherwise a service that accepts
    // sockets and drops them would be called without a pause. With attempt_ at 5, a welcomed
    // session of two minutes starts again from 0, while one of 20 seconds goes on from 5.
    if (welcomed_) {
      if (code == kCloseMoved) {
        attempt_ = 0;
        co_return true;
      }
      if (e_.now() - connection_started_at_ >= 60s) attempt_ = 0;
    }
    if (e_.halted || !e_.active) co_return true;
    // Cleared as it is used, so one request skips one wait.
    if (e_.reconnect_now) {
      e_.reconnect_now = false;
      attempt_ = 0;
      co_return true;
    }
    auto wait = backoff_wait(e_.config.reconnect_base, attempt_, *e_.env.random, *e_.env.clock);
    // The wait above used the old count. Stopping at the maximum keeps the counter from wrapping
    // to 0 and its short waits.
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
    // Only a connected tick shows reminders otherwise: a service out of reach must not hold them.
    show_due_reminders(e_, wall_now(e_));
    perform_outputs(e_, take_outputs(e_));
    BellTimer deadline;
    deadline.arm(e_, e_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    for (;;) {
      bool served = false;
      std::size_t start = draw_start(3);
      for (std::size_t i = 0; i < 3 && !served; ++i) {
        std::size_t source = (start + i) % 3;
        if (source == 0) {
          if (deadline.due(e_)) co_return true;
          // A deadline not yet due serves nothing, so the round goes on to the other two sources.
          continue;
        }
        // Source 1 stays the commands, and source 2 becomes 0, the number serve_offline gives the
        // fetch results.
        bool go_on = co_await serve_offline(source == 1 ? 1 : 0, served);
        if (!go_on) co_return false;
      }
      if (served) {
        if (e_.stopping()) co_return false;
        if (e_.reconnect_now) co_return true;
        continue;
      }
      about_to_wait(WaitPoint::Backoff);
      co_await e_.bell->wait();
    }
  }

  void finish() {}

 public:
  // Moves the stop replies out, so they survive the destruction of the engine in run_connection.
  std::vector<Done> take_stop_replies() { return std::exchange(e_.stop_replies, {}); }

 private:

  Engine e_;
  // Empty without a connection and while a write is running, which keeps two frames from mixing on
  // the wire.
  std::optional<WsWriteHalf> writer_;
  // Held apart from the two halves, so the socket can be closed while a running write owns the
  // write half.
  std::shared_ptr<WsStream> stream_;
  std::optional<QueueReceiver<ReaderItem>> reader_;
  // Number of waits drawn since the last reset; it sets the range of the next one.
  std::uint32_t attempt_ = 0;
  Instant connection_started_at_{};
  bool welcomed_ = false;
  std::optional<std::uint16_t> close_request_;
  std::optional<std::uint16_t> end_code_;
  BellTimer tick_;
  BellTimer write_deadline_;
  Instant tick_next_{};

 public:
  std::uint32_t attempt() const { return attempt_; }
};

}  // namespace

asio::awaitable<void> run_connection(Engine engine) {
  // Held by pointer so that the task, and the engine inside it, can be destroyed before this
  // coroutine ends.
  auto task = std::make_unique<ConnectionTask>(std::move(engine));
  co_await task->run();
  // Stop waiters are released only once the engine, with its store, is gone: a caller may go
  // on to remove the account's database.
  auto replies = task->take_stop_replies();
  task.reset();
  for (auto& done : replies) done.send(std::monostate{});
}

const char* fetch_kind_name(const FetchKind& kind) {
  static constexpr const char* kNames[] = {"Me",      "Channels", "Latest", "Before", "Thread",
                                           "User",    "Saved",    "Threads", "Avatar", "Logo",
                                           "Picture", "Groups",   "Directory"};
  // The name is found by position, so the table must keep the order of FetchKind's alternatives
  // and grow with them.
  return kNames[kind.index()];
}

}  // namespace talvenor::engine
