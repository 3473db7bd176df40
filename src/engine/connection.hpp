#pragma once
// The connection task of an account: it owns the Engine, keeps one websocket to the service while
// the account is active, and is the single place where frames, commands, fetch results and the
// one-second tick reach the Engine. It ends on Stop or when every command sender is gone.
//
// Every wait polls its sources starting from a randomly drawn one and otherwise waits on the
// engine's doorbell, which every source rings; receives are never raced against each other.
//
// Thread rules: spawn it on the account's strand (the executor of engine.env); the reader task
// it starts runs on the same strand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.hpp"
#include "engine/output_drain.hpp"
#include "protocol/server_frames.hpp"

namespace talvenor::engine {

inline constexpr auto kConnectDeadline = std::chrono::seconds(15);
inline constexpr auto kTickPeriod = std::chrono::seconds(1);
inline constexpr auto kKeepalive = std::chrono::seconds(30);
// A websocket write that has not finished by then ends the connection as abnormal (1006): a peer
// that stops reading must not hold the task, and with it the keepalive, past the keepalive period.
inline constexpr auto kWriteDeadline = kKeepalive;
inline constexpr auto kRefreshMargin = std::chrono::seconds(300);
inline constexpr auto kBackoffMax = std::chrono::seconds(30);

asio::awaitable<void> run_connection(Engine engine);

// The reconnect wait for an attempt count: uniform over 0 ..= min(base x 2^min(attempt, 16), 30 s),
// drawn from 8 random bytes (the time stands in when the source fails: jitter needs no secrecy).
std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds base, std::uint32_t attempt,
                                      common::RandomSource& random, const common::Clock& clock);

// The code a close request is answered with: codes below 4000 and 4009 as they are, others
// 1000. Nothing for 1006 (no close frame), and an empty close frame for 1005.
struct CloseFrame {
  bool send = false;
  bool empty = false;
  std::uint16_t code = 0;
};
CloseFrame close_frame_for(std::uint16_t code);

// One command: its handler, its reply, its outputs (written through `writer` when connected,
// performed without the Send items otherwise).
asio::awaitable<CloseRequest> dispatch_command(Engine& engine, EngineCommand command,
                                               OutputRuntime* writer);
std::vector<EngineOutput> apply_fetch_result(Engine& engine, FetchOutcome item);
void perform_outputs(Engine& engine, std::vector<EngineOutput> outputs);
void perform_output(Engine& engine, EngineOutput output);
// Asks for a fetch unless an equal one is in flight.
void request_fetch(Engine& engine, FetchKind kind);

void handle_moved_frame(Engine& engine, const SessionEnd& reason);
std::vector<EngineOutput> process_server_frame(Engine& engine, protocol::ServerFrame& frame,
                                               std::uint32_t request_id, Instant now);

// The per-second duties of a connected session, in their fixed order.
std::vector<EngineOutput> run_tick(Engine& engine);
// After the tick's outputs: takes a token job's answer or starts one when due.
asio::awaitable<CloseRequest> refresh_token_if_due(Engine& engine, OutputRuntime& writer);

}  // namespace talvenor::engine
