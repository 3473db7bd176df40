#pragma once
// Asking the chat service of one local account which guest profiles are linked to it, and
// bringing the local guest accounts in line with the answer (through the paged discovery). One
// sync runs per chat service at a time, whichever local account started it; the installation's
// own identity travels with every request.
//
//   auto done = co_await sync_linked_guests(core, account, /*wait=*/true);
//   // Invalid "guest_sync_busy": another sync of that service still ran after 10 s
//
// Thread rules: runs on the core's executor. Each attempt holds the linked sync lock from start
// to end; the set of servers in sync is changed only under its own mutex, and its key always
// leaves the set (waking every waiter) when the call ends.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

inline constexpr std::string_view kInstallationKey = "guest-installation-v1";
inline constexpr std::chrono::seconds kLinkedSyncWait{10};
inline constexpr int kLinkedSyncAttempts = 3;
inline constexpr std::size_t kKnownUsersLimit = 200;

// The installation's identity, made and stored on first use. Account for a store failure,
// Invalid "invalid installation identity" for a stored text that is no UUID.
state::Result<common::Uuid> installation_identity(manager::ClientCore& core);

// Success at once when another sync of that service runs and `wait` is false. RuntimeStopped when
// profiles were installed under three attempts in a row.
boost::asio::awaitable<state::Result<void>> sync_linked_guests(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, bool wait,
    const common::Clock& clock = common::system_clock());

// Starts a sync that does not wait and whose result is dropped.
void spawn_linked_sync(const std::shared_ptr<manager::ClientCore>& core, common::Uuid account);

}  // namespace talvenor::features::guests
