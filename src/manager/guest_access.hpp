#pragma once
// The checks a command makes before it acts for a managed guest account: whether the account may
// be used at all, and whether the guest's access to one channel still stands. Accounts that are
// not managed guests pass once they exist; the guest sign-in itself lives elsewhere.
//
//   if (auto ok = ensure_account_usable(core, account); !ok) return std::unexpected(ok.error());
//   if (auto ok = ensure_guest_channel_access(core, account, channel); !ok) …
//
// Thread rules: callable from any thread; each takes and releases its own locks and holds none
// on return.

#include <mutex>
#include <unordered_set>

#include "common/uuid.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

class ClientCore;

// UnknownAccount: not listed, or a managed guest whose lease has ended. SignInRequired: a managed
// guest whose runtime is not online as the account's own user with the guest role.
state::Result<void> ensure_account_usable(const ClientCore& core, const common::Uuid& account);

// With a guest lease for the account the channel must be one of its granted projects, the grant
// without end or ending later than now; otherwise Invalid "guest_access_ended". No lease: passes.
state::Result<void> ensure_guest_channel_access(const ClientCore& core, const common::Uuid& account,
                                                const common::Uuid& channel);

// The accounts whose guest connection is still being set up; read and changed under `mutex`.
struct PendingGuestConnections {
  mutable std::mutex mutex;
  std::unordered_set<common::Uuid> accounts;
};

}  // namespace talvenor::manager
