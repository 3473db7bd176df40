#include "manager/guest_access.hpp"

#include <algorithm>
#include <shared_mutex>

#include "manager/client_core.hpp"

namespace talvenor::manager {

// Both checks read the account list and the lease copies beside its entries directly, under the
// list lock alone: they run before every view, send and upload.
state::Result<void> ensure_account_usable(const ClientCore& core, const common::Uuid& account) {
  std::lock_guard lock(core.account_list_mutex_);
  const AccountEntry* entry = core.find_entry_locked(account);
  if (!entry) return std::unexpected(state::CoreError::unknown_account());
  if (!entry->record.managed_guest) return {};
  bool usable = false;
  if (entry->runtime) {
    std::shared_lock state_lock(entry->runtime_state->lock);
    const state::AccountState& s = entry->runtime_state->value;
    usable = s.connection == state::ConnectionState::Online && s.me &&
             same_id(s.me->user.id, entry->record.user_id) && s.me->user.role == model::Role::Guest;
  }
  if (!usable) return std::unexpected(state::CoreError::sign_in_required());
  return {};
}

state::Result<void> ensure_guest_channel_access(const ClientCore& core, const common::Uuid& account,
                                                const common::Uuid& channel) {
  std::optional<common::Timestamp> end;
  {
    std::lock_guard lock(core.account_list_mutex_);
    if (const AccountEntry* entry = core.listed_entry_locked(account)) {
      if (!entry->lease) return {};
      const auto& projects = entry->lease->projects;
      const auto grant = std::find_if(projects.begin(), projects.end(), [&](const auto& g) {
        return same_id(g.first, channel);
      });
      if (grant == projects.end())
        return std::unexpected(state::CoreError::invalid("guest_access_ended"));
      end = grant->second;
    } else {
      // A lease can outlast its entry (a purge that has not finished yet).
      std::lock_guard prefs_lock(core.prefs_mutex_);
      const auto lease = core.prefs_.guest_leases.find(account);
      if (lease == core.prefs_.guest_leases.end()) return {};
      const auto grant = lease->second.projects.find(channel);
      if (grant == lease->second.projects.end())
        return std::unexpected(state::CoreError::invalid("guest_access_ended"));
      end = grant->second;
    }
  }
  // The clock is read only for a grant that ends.
  if (!end || *end > core.now()) return {};
  return std::unexpected(state::CoreError::invalid("guest_access_ended"));
}

}  // namespace talvenor::manager
