#pragma once
// The one background task per core that holds managed guest accounts to their leases: once a
// second it revokes the project channels whose grant has ended and purges the guest accounts
// whose access has ended; once a minute it starts the guest bootstrap, which restores the known
// guest identities and runs the linked sync for the accounts that are online. A revocation or
// purge that fails keeps its grant or lease (access stays refused) and is tried again each pass.
//
//   config.background_tasks.push_back(&start_guest_sync_task);   // started by start_core
//
// Thread rules: runs on the core's executor holding only a weak reference to the core between
// passes. It does not take the guest state lock; the preferences lock only for single look-ups
// and removals, never across a revocation, a purge or a file write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

inline constexpr std::chrono::seconds kGuestSyncPeriod{1};
inline constexpr std::uint32_t kBootstrapEveryTicks = 60;

// What a test replaces: the clock whose monotonic time paces the passes (the lease ends are read
// from the core's own clock, as every access check does) and the start of the bootstrap, which
// must clear the core's bootstrap-running flag when it ends.
struct GuestSyncSeams {
  const common::Clock* clock = &common::system_clock();
  std::function<void(std::shared_ptr<manager::ClientCore>)> start_bootstrap;
};

// One pass's worth of lease work (grants, then leases), on the core's executor.
boost::asio::awaitable<void> enforce_guest_leases(std::shared_ptr<manager::ClientCore> core);

boost::asio::awaitable<void> guest_sync_task(std::weak_ptr<manager::ClientCore> core,
                                             std::shared_ptr<const GuestSyncSeams> seams);
void start_guest_sync_task(const std::shared_ptr<manager::ClientCore>& core);
void start_guest_sync_task(const std::shared_ptr<manager::ClientCore>& core,
                           std::shared_ptr<const GuestSyncSeams> seams);

// The bootstrap: every identity of the index with a stored access key restored through the guest
// command's "bootstrap", then a linked sync, not waiting, for each online account; clears the
// bootstrap-running flag at its end.
boost::asio::awaitable<void> guest_bootstrap_task(std::shared_ptr<manager::ClientCore> core);

}  // namespace talvenor::features::guests
