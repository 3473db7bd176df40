#include "manager/guest_access.hpp"

#include <shared_mutex>

#include "manager/client_core.hpp"

namespace talvenor::manager {

state::Result<void> ensure_account_usable(const ClientCore& core, const common::Uuid& account) {
  bool usable = false;
  const bool listed = core.visit_entry(account, [&](const AccountEntry& entry) {
    if (!entry.record.managed_guest) {
      usable = true;
      return;
    }
    if (!entry.runtime) return;
    std::shared_lock lock(entry.runtime_state->lock);
    const state::AccountState& s = entry.runtime_state->value;
    usable = s.connection == state::ConnectionState::Online && s.me &&
             s.me->user.id == entry.record.user_id && s.me->user.role == model::Role::Guest;
  });
  if (!listed) return std::unexpected(state::CoreError::unknown_account());
  if (!usable) return std::unexpected(state::CoreError::sign_in_required());
  return {};
}

state::Result<void> ensure_guest_channel_access(const ClientCore& core, const common::Uuid& account,
                                                const common::Uuid& channel) {
  // Every view, send and upload comes this way: the visit captures one pointer, which keeps it in
  // std::function's own storage (no allocation), and the clock is read only for a grant that ends.
  struct Found {
    const common::Uuid* account;
    const common::Uuid* channel;
    bool leased = false;
    bool listed = false;
    std::optional<common::Timestamp> end;
  } found{&account, &channel};
  core.with_prefs([found = &found](const LocalPrefs& prefs) {
    const auto lease = prefs.guest_leases.find(*found->account);
    if (lease == prefs.guest_leases.end()) return;
    found->leased = true;
    const auto grant = lease->second.projects.find(*found->channel);
    if (grant == lease->second.projects.end()) return;
    found->listed = true;
    found->end = grant->second;
  });
  if (!found.leased || (found.listed && (!found.end || *found.end > core.now()))) return {};
  return std::unexpected(state::CoreError::invalid("guest_access_ended"));
}

}  // namespace talvenor::manager
