#pragma once
// The client core's bookkeeping of its accounts' sessions that the runtime hooks, the session
// renewal and the do-not-disturb schedule share: which runtime currently speaks for an account,
// which sessions the service reported expired and which of them are being renewed, until when
// the calendar shows the user in a meeting, and the do-not-disturb end the schedule set itself.
//
//   upkeep.runtime_started(account, runtime_id);   // each start of a runtime (make_runtime_hooks)
//   if (upkeep.is_current(account, runtime_id)) …  // a replaced runtime's reports are dropped
//
// Thread rules: any thread. Each table has its own mutex, held for one test or copy only.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "manager/dnd_schedule.hpp"

namespace talvenor::manager {

class SessionUpkeep {
 public:
  // ---- runtimes ----
  void runtime_started(const common::Uuid& account, const common::Uuid& runtime);
  bool is_current(const common::Uuid& account, const common::Uuid& runtime) const;

  // ---- expired sessions and their renewal ----
  void mark_expired(const common::Uuid& account);
  void clear_expired(const common::Uuid& account);
  bool is_expired(const common::Uuid& account) const;
  // True when no renewal ran for the account yet; it then counts as renewing until end_renewal.
  bool begin_renewal(const common::Uuid& account);
  void end_renewal(const common::Uuid& account);
  bool is_renewing(const common::Uuid& account) const;

  // ---- calendar ----
  void set_meeting_until(const common::Uuid& account, std::optional<common::Timestamp> until);
  std::optional<common::Timestamp> meeting_until(const common::Uuid& account) const;

  // ---- the do-not-disturb schedule's own ends ----
  ScheduledDnd scheduled_dnd() const;
  void note_dnd_applied(const DndChange& change);

  // ---- the core's background tasks ----
  // A task's way to be woken when the core goes, rather than at its next timer.
  void add_waker(std::function<void()> wake);
  // Called by the core as it goes.
  void wake_tasks();

  // The account left the list (sign-out, removal): it is no longer expired.
  void forget(const common::Uuid& account);

 private:
  mutable std::mutex runtimes_mutex_;
  std::map<common::Uuid, common::Uuid> runtimes_;
  mutable std::mutex expired_mutex_;
  std::set<common::Uuid> expired_sessions_;
  mutable std::mutex renewing_mutex_;
  std::set<common::Uuid> renewing_accounts_;
  mutable std::mutex meeting_mutex_;
  std::map<common::Uuid, common::Timestamp> meeting_until_;
  mutable std::mutex scheduled_mutex_;
  ScheduledDnd scheduled_dnd_;
  std::mutex wakers_mutex_;
  std::vector<std::function<void()>> wakers_;
};

}  // namespace talvenor::manager
