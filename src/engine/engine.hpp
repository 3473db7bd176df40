#pragma once
// The Engine: everything one account runtime owns. The connection task alone holds it; every
// engine step (a command, a server frame, a fetch result, a tick) works on it and leaves what must
// happen next in `outputs`.
//
// Thread rules: used only on the account's strand; the shared AccountState and the fetch
// generation have their own locks, never held across a suspension point.

#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock.hpp"
#include "common/oneshot.hpp"
#include "engine/commands.hpp"
#include "engine/doorbell.hpp"
#include "engine/fetch.hpp"
#include "engine/hooks.hpp"
#include "engine/limits.hpp"
#include "engine/output.hpp"
#include "engine/queue.hpp"
#include "engine/websocket.hpp"
#include "protocol/sync.hpp"
#include "state/account_state.hpp"
#include "store/store.hpp"

namespace talvenor::engine {

using Instant = std::chrono::steady_clock::time_point;
inline constexpr std::size_t kInternalQueueSize = 16;

// What a frame sent with a request id was, until the answer with the same id arrives.
namespace pending {
struct MainRead {
  Uuid channel;
  std::uint64_t seq = 0;
  bool unread = false;
  Uuid read_id;  // the PendingRead it sends
};
struct ThreadRead {
  Uuid channel;
  std::uint64_t seq = 0;
  bool unread = false;
  Uuid read_id;
  std::uint64_t root_seq = 0;
};
struct EventsSince {
  Uuid channel;
};
struct OutboxSend {
  Uuid row;
  Uuid channel;
};
struct AuthRefresh {};
struct Ping {};
struct Ring {
  Uuid call;
  Uuid channel;
};
struct PresenceSub {};
}  // namespace pending
using PendingRequest =
    std::variant<pending::MainRead, pending::ThreadRead, pending::EventsSince, pending::OutboxSend,
                 pending::AuthRefresh, pending::Ping, pending::Ring, pending::PresenceSub>;

struct PendingEntry {
  PendingRequest request;
  Instant sent_at;
};

struct FetchGeneration {
  std::mutex mutex;
  std::uint64_t value = 0;
  std::uint64_t read() {
    std::lock_guard lock(mutex);
    return value;
  }
  void advance() {
    std::lock_guard lock(mutex);
    ++value;
  }
};

struct ConnectionConfig {
  WsEndpoint service;
  std::string session_token;
  std::string client_version;
  std::chrono::nanoseconds reconnect_base = std::chrono::milliseconds(500);
  std::optional<common::Timestamp> started_wall;
  Uuid account_id;
  Uuid device_id;
  std::shared_ptr<TokenSource> token_source;
  bool managed_guest = false;
  bool active = true;
};

// Where the connection task is about to wait on its doorbell (Writing: for a websocket write to
// finish or its deadline to pass).
enum class WaitPoint : std::uint8_t { Commands, Connecting, Connected, Backoff, Writing };

// The clocks, randomness and executor a runtime runs on; tests inject fakes.
struct RuntimeEnv {
  asio::any_io_executor executor;  // the account's strand
  const common::Clock* clock = &common::system_clock();
  common::RandomSource* random = &common::system_random();
  // Starts one REST fetch task that queues exactly one outcome (none while not set). It is given
  // the engine's REST client of the moment, so fetches follow a move to another service.
  FetchSpawner spawn_fetch;
  // Told each time the task is about to wait (tests advance a fake clock only then).
  std::function<void(WaitPoint)> on_wait;
};

struct Engine {
  store::AccountMeta meta;
  std::string client_version;
  Uuid account_id;
  Uuid device_id;
  bool managed_guest = false;
  std::vector<store::OutboxRow> outbox;
  std::vector<Uuid> watched_users;
  std::vector<EngineOutput> outputs;
  protocol::Limits limits = default_limits();
  Instant last_ping_at;
  std::optional<Instant> retention_run_at;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::SharedAccountState> state;
  std::map<std::uint32_t, PendingEntry> pending_requests;
  std::vector<FetchKind> fetches_in_flight;
  std::shared_ptr<FetchGeneration> fetch_generation;
  std::unordered_set<Uuid> events_since_in_flight;
  std::unordered_map<Uuid, std::pair<Uuid, Instant>> incoming_calls;  // call -> channel, expiry
  std::unordered_map<Uuid, std::pair<Uuid, Instant>> outgoing_rings;
  std::uint64_t user_seq_now = 0;
  bool resync_required = false;
  bool presence_dirty = false;
  bool images_changed = false;
  std::uint8_t phase = 0;
  std::uint8_t ping_outstanding = 0;
  // Every Stop's done signal, answered when the task has ended.
  std::vector<Done> stop_replies;
  ConnectionConfig config;
  std::optional<Instant> refresh_at;
  std::shared_ptr<RuntimeHooks> hooks;
  std::shared_ptr<Doorbell> bell;
  QueueReceiver<EngineCommand> commands;
  QueueSender<FetchOutcome> internal_sender;
  QueueReceiver<FetchOutcome> internal;
  bool refreshing = false;
  bool active = true;
  bool reconnect_now = false;
  bool halted = false;
  std::uint32_t last_request_id = 0;
  std::optional<common::OneshotReceiver<state::Result<AccessToken>>> token_reply;
  std::uint64_t hello_user_seq = 0;
  RuntimeEnv env;
  // ---- outbox sending and the command handlers ----
  std::unordered_map<Uuid, Uuid> sending_by_channel;  // channel -> row id of its frame in flight
  std::unordered_map<Uuid, Instant> retry_not_before;  // row id -> not sent before this instant
  std::optional<Instant> outbox_pruned_at;

  // ---- frame handling ----
  // The rows of a channels.state snapshot, collected across its pages.
  std::vector<protocol::ChannelStateRow> channel_state_rows;
  // Read receipts not to be sent before then, by (channel, thread root); an error frame can
  // move an entry later.
  std::map<std::pair<Uuid, std::optional<std::uint64_t>>, Instant> read_not_before;
  // Set by a welcome for another user than the stored one: nothing of that session is applied.
  bool foreign_session = false;

  // ---- fetches and catch-up ----
  // The REST client the fetch tasks copy (the session token as access token) and their permits.
  // A move to another service rebuilds it.
  ApiClient api;
  std::shared_ptr<FetchPermits> fetch_permits;
  // Channels waiting for a websocket catch-up, in order; at most four are under way at once.
  std::deque<Uuid> catch_up_queue;
  std::optional<Instant> presence_sub_at;

  bool stopping() const { return !stop_replies.empty(); }
  Instant now() const { return env.clock->monotonic(); }
};

// What start_runtime hands back to the account manager.
struct RuntimeHandle {
  CommandSender commands;
  std::shared_ptr<state::SharedAccountState> state;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<FetchGeneration> fetch_generation;
};

// Builds an engine around a loaded account: outbox rows left InFlight by an earlier run are queued
// again, since nothing would ever resend them. The queues ring the engine's doorbell.
struct EngineParts {
  store::AccountMeta meta;
  std::vector<store::OutboxRow> outbox;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::SharedAccountState> state;
  std::shared_ptr<RuntimeHooks> hooks;
  ConnectionConfig config;
  RuntimeEnv env;
};
std::pair<Engine, RuntimeHandle> make_engine(EngineParts parts);

// Replaces the connection state under the write lock; a change pushes connectionChanged.
void set_connection_state(Engine& engine, state::ConnectionState next);
void push_output(Engine& engine, CoreEventValue event);
// The account id as the log field "account" shows it.
std::string account_text(const Engine& engine);
// A managed guest, or a user whose stored profile has the guest role.
bool is_guest(const Engine& engine);
// Takes the step's outputs, leaving the list empty.
std::vector<EngineOutput> take_outputs(Engine& engine);

// Queue a client frame; both count as traffic for the keepalive. send_request records the pending
// request under a fresh id (never 0) and answers the id.
void send_frame(Engine& engine, protocol::ClientFrame frame);
std::uint32_t send_request(Engine& engine, protocol::ClientFrame frame, PendingRequest request);
// The id the next send_request gives.
std::uint32_t next_request_id(const Engine& engine);

// A wall-clock time as a monotonic instant: now plus the distance; not after now gives now.
Instant instant_from_wall(const Engine& engine, common::Timestamp t);

}  // namespace talvenor::engine
