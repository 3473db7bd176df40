#pragma once
// The sync fetch task: the connection task never waits for the REST interface. Each `Fetch`
// output becomes one detached task that waits for one of the account's four permits, makes its
// REST calls on a copy of the engine's ApiClient as it is when the task is spawned and queues exactly one FetchOutcome on the
// engine's internal queue (none when the permits were closed, dropped when the queue is).
//
//   auto permits = std::make_shared<FetchPermits>(executor, kFetchPermits);
//   env.spawn_fetch = fetch_spawner(executor, permits);
//   env.spawn_fetch(engine.api, fetch::Me{}, generation, internal_sender);
//
// Thread rules: the permits and the queue sender may be used from any thread; a task shares
// nothing mutable with the engine.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "engine/output.hpp"
#include "engine/queue.hpp"
#include "engine/rest.hpp"

namespace talvenor::engine {

inline constexpr std::size_t kFetchPermits = 4;
inline constexpr std::size_t kChannelIdChunk = 100;
inline constexpr std::size_t kPagedListCap = 999;  // another page only while at most this many
inline constexpr std::size_t kDirectoryCap = 20000;
inline constexpr std::uint32_t kMessagePageSize = 50;
inline constexpr std::uint64_t kAvatarLimit = 65536;
inline constexpr std::uint64_t kLogoLimit = 131072;
inline constexpr std::uint64_t kPictureLimit = 524288;

// A counting semaphore, first come first served. A permit is a slot of a bounded channel:
// acquiring sends into it (waiting while every slot is taken), releasing takes one out.
class FetchPermits {
 public:
  FetchPermits(asio::any_io_executor executor, std::size_t count) : slots_(std::move(executor), count) {}
  // False when the permits were closed: the caller ends without a permit.
  asio::awaitable<bool> acquire();
  void release();
  // Wakes every waiter with a refusal; later acquires are refused at once.
  void close() { slots_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// The REST calls of one request and their result (Failed for any error); no permit involved.
asio::awaitable<FetchResult> perform_fetch(const ApiClient& api, const FetchKind& kind,
                                           const RestSeams& seams);

// The body of a fetch task: permit, requests, one outcome, permit back.
// Owns copies of everything it uses: a task may outlive the engine that spawned it.
asio::awaitable<void> sync_fetch(ApiClient api, FetchKind kind, std::uint64_t generation,
                                 QueueSender<FetchOutcome> internal,
                                 std::shared_ptr<FetchPermits> permits, RestSeams seams);

using FetchSpawner =
    std::function<void(const ApiClient&, FetchKind, std::uint64_t, QueueSender<FetchOutcome>)>;
// Spawns detached sync_fetch tasks on `executor`, all sharing `permits`, each on a copy of the
// client it is given.
FetchSpawner fetch_spawner(asio::any_io_executor executor, std::shared_ptr<FetchPermits> permits,
                           RestSeams seams = default_rest_seams());

}  // namespace talvenor::engine
