#pragma once
// The client core's bookkeeping that the runtime hooks, the session renewal and the
// do-not-disturb schedule share: which expired sessions are being renewed, until when the calendar
// shows the user in a meeting, and the do-not-disturb end the schedule set itself. (The expired
// sessions themselves and each account's current runtime are the core's own.)
//
//   if (upkeep.begin_renewal(id)) start the renewal;   // at most one per account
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
  // ---- renewals of expired sessions ----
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

 private:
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
