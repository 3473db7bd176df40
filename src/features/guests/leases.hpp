#pragma once
// Holding managed guest accounts to their leases: revoking a project the service no longer grants
// (everything the account keeps of it, in memory and in its store, goes), revoking a project with
// the conversations held through it, storing a lease, waiting for a newly granted channel, and the
// guest side of the runtime hooks.
//
//   if (auto gone = revoke_guest_channel(*core, account, channel); !gone) …
//
// Thread rules: revoke_guest_channel and store_guest_lease are synchronous and may run on any
// thread; they take the account-list lock only to copy the account's handles, never across a store
// call, then the account state's write lock across the store work. A ForgetChannel that finds the
// runtime's queue full is sent by a task of its own once every lock is released.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "manager/guest_hooks.hpp"
#include "manager/local_prefs.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

// UnknownAccount for an unknown account or an ended lease; an ordinary account is left as it is.
state::Result<void> revoke_guest_channel(manager::ClientCore& core, const common::Uuid& account,
                                         const common::Uuid& channel);

// Revokes the conversations held through the project `channel` (in table order), then the project
// itself; emits channelRemoved for each conversation once all succeeded (the project's own event is
// the caller's). The result names those conversations: a lease lists them beside their project,
// and a caller walking it revokes each of them once, with the project.
state::Result<std::vector<common::Uuid>> collect_matching_channel_ids(manager::ClientCore& core,
                                                                      const common::Uuid& account,
                                                                      const common::Uuid& channel);

// Puts or replaces the account's lease, then writes prefs.json (its failure is the result).
state::Result<void> store_guest_lease(manager::ClientCore& core, const common::Uuid& account,
                                      manager::GuestLease lease);

inline constexpr std::chrono::seconds kGuestChannelWait{10};
inline constexpr std::chrono::milliseconds kGuestChannelRetry{50};

// {"account_id":…,"channel_id":… or null}: the channel once the account's runtime knows it (tried
// every 50 ms for 10 s of the clock's monotonic time, then Invalid "guest_connection_pending"); a
// channel the lease does not grant is dropped at once, one whose grant ends meanwhile fails with
// "guest_access_ended".
boost::asio::awaitable<state::Result<std::string>> await_guest_channel(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account,
    std::optional<common::Uuid> channel, const common::Clock& clock = common::system_clock());

// GET /channels/{id} (throttled answers waited out as every guest request does), then the channel
// handed to the account's runtime, which applies it before this returns.
boost::asio::awaitable<state::Result<void>> refresh_guest_channel(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel);

// The guest feature's part in the runtime hooks.
class CoreGuestHooks final : public manager::GuestHooks {
 public:
  void channel_removed(const std::shared_ptr<manager::ClientCore>& core, common::Uuid account,
                       common::Uuid channel) override;
  void linked_sync(const std::shared_ptr<manager::ClientCore>& core,
                   common::Uuid account) override;
};

}  // namespace talvenor::features::guests
