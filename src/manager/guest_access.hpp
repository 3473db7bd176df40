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

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/time.hpp"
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

// Every command looks its account up in the list, and the views, sends and uploads of a guest
// walk its granted channels too: the ids are compared as two words, where a byte-wise compare
// costs a call per entry.
inline bool same_id(const common::Uuid& a, const common::Uuid& b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), sizeof x);
  std::memcpy(y, b.bytes.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// What the checks read of an account's guest lease. The core keeps a copy beside each account
// entry, equal to the preferences' lease of that id, so that a check takes the account-list lock
// alone instead of the preferences' lock as well.
struct LeaseCopy {
  std::optional<common::Timestamp> until;
  // Each granted channel with its grant's end, in the lease's order. A guest holds a handful, so
  // a walk with same_id beats a tree comparing bytes.
  std::vector<std::pair<common::Uuid, std::optional<common::Timestamp>>> projects;
};

// The accounts whose guest connection is still being set up; read and changed under `mutex`.
struct PendingGuestConnections {
  mutable std::mutex mutex;
  std::unordered_set<common::Uuid> accounts;
};

}  // namespace talvenor::manager
