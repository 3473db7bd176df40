/*
 * Builds an engine together with the handle that talks to it, and holds the small helpers its
 * steps use to queue work. Engine and handle share one state, store and fetch generation, and both
 * queues ring one doorbell. The helpers append events and frames to `outputs` without sending
 * anything; take_outputs then hands the list over.
 */
#include "engine/engine.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/time.hpp"

namespace talvenor::engine {

std::pair<Engine, RuntimeHandle> make_engine(EngineParts parts) {
  Engine e;
  e.meta = std::move(parts.meta);
  // These fields are copied out while `parts.config` is still whole; the config itself is moved
  // into the engine only after the last of them has been read.
  e.client_version = parts.config.client_version;
  e.account_id = parts.config.account_id;
  e.device_id = parts.config.device_id;
  e.managed_guest = parts.config.managed_guest;
  e.outbox = std::move(parts.outbox);
  // A row InFlight when the last run ended was never answered; left so, it would stall its
  // channel's outbox for the whole first connection.
  for (auto& row : e.outbox) {
    if (row.status == store::OutboxStatus::InFlight) row.status = store::OutboxStatus::Queued;
  }
  // The clock comes with the environment, so this must precede the first now() and the
  // instant_from_wall call below.
  e.env = parts.env;
  e.last_ping_at = e.now();
  e.store = std::move(parts.store);
  e.state = std::move(parts.state);
  e.fetch_generation = std::make_shared<FetchGeneration>();
  e.hooks = std::move(parts.hooks);
  e.active = parts.config.active;
  e.config = std::move(parts.config);
  if (e.config.started_wall) e.refresh_at = instant_from_wall(e, *e.config.started_wall);
  // The bell must exist before the queues, which are both built on it. It is shared, so moving the
  // engine out at the end leaves the queues on the same bell.
  e.bell = std::make_shared<Doorbell>(e.env.executor);
  auto [cmd_tx, cmd_rx] = make_queue<EngineCommand>(e.env.executor, kCommandQueueSize, e.bell);
  auto [int_tx, int_rx] = make_queue<FetchOutcome>(e.env.executor, kInternalQueueSize, e.bell);
  e.commands = std::move(cmd_rx);
  e.internal_sender = std::move(int_tx);
  e.internal = std::move(int_rx);
  RuntimeHandle handle{std::move(cmd_tx), e.state, e.store, e.fetch_generation};
  return {std::move(e), std::move(handle)};
}

void set_connection_state(Engine& engine, state::ConnectionState next) {
  bool changed = false;
  {
    // The comparison and the store happen under one lock, and the event is pushed after its
    // release. Setting the state that already holds pushes nothing.
    std::unique_lock lock(engine.state->lock);
    changed = engine.state->value.connection != next;
    engine.state->value.connection = next;
  }
  if (changed) push_output(engine, event::ConnectionChanged{engine.account_id, next});
}

void push_output(Engine& engine, CoreEventValue event) {
  engine.outputs.emplace_back(out::Event{CoreEvent{std::move(event)}});
}

std::string account_text(const Engine& engine) { return fmt::format("{}", engine.account_id); }

bool is_guest(const Engine& engine) {
  return engine.managed_guest ||
         (engine.meta.me && engine.meta.me->user.role == model::Role::Guest);
}

std::vector<EngineOutput> take_outputs(Engine& engine) { return std::exchange(engine.outputs, {}); }

void send_frame(Engine& engine, protocol::ClientFrame frame) {
  engine.last_ping_at = engine.now();
  engine.outputs.emplace_back(out::Send{std::move(frame), 0});
}

// Ids wrap from 4294967295 to 1 and skip 0, which send_frame uses for a frame without a request
// id.
std::uint32_t next_request_id(const Engine& engine) {
  return engine.last_request_id == std::numeric_limits<std::uint32_t>::max()
             ? 1
             : engine.last_request_id + 1;
}

std::uint32_t send_request(Engine& engine, protocol::ClientFrame frame, PendingRequest request) {
  std::uint32_t id = next_request_id(engine);
  engine.last_request_id = id;
  engine.last_ping_at = engine.now();
  engine.pending_requests[id] = PendingEntry{std::move(request), engine.last_ping_at};
  engine.outputs.emplace_back(out::Send{std::move(frame), id});
  return id;
}

// Only the distance is carried over, since the two clocks have unrelated origins. With the wall
// clock at 1,000,000 µs and t at 3,500,000 µs, the answer is now plus 2.5 s.
Instant instant_from_wall(const Engine& engine, common::Timestamp t) {
  Instant now = engine.now();
  common::Timestamp wall = common::detail::now_micros(*engine.env.clock);
  if (t <= wall) return now;
  return now + std::chrono::microseconds(t.micros - wall.micros);
}

}  // namespace talvenor::engine
