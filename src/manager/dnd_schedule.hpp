#pragma once
// Do-not-disturb outside the user's work hours: what one pass of the once-a-minute schedule
// decides for each account, as plain functions of the clock, the offset and the values the core
// copied under its locks. The task that runs the passes sends each decision with send_dnd
// (status.hpp), queues SetDnd, and after both succeeded records it with note_applied.
//
//   auto pass = plan_dnd_pass({prefs, accounts, scheduled, offset}, clock);
//   co_await apply_dnd_changes(std::move(pass), seams);   // PUT or DELETE /me/dnd, then SetDnd
//
// The schedule remembers the end it set itself (`scheduled`) and clears a do-not-disturb only
// while it still ends there, so one the user set is never cleared, and never shortened: a set is
// skipped while the current end is at or after the next start of work.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "manager/local_prefs.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

struct LocalMinute {
  std::uint16_t minute = 0;  // of the local day, 0..1439
  std::uint8_t weekday = 1;  // 1 = Monday … 7 = Sunday
  friend bool operator==(const LocalMinute&, const LocalMinute&) = default;
};

// `offset_minutes` east of UTC; rounds toward minus infinity, so instants before 1970 work too.
LocalMinute local_minute_and_weekday(std::int64_t micros, std::int32_t offset_minutes);

// Whether the local minute lies in the hours; a window whose end is before its start runs past
// midnight into the next day, and a window whose start equals its end is never inside.
bool inside_work_hours(const WorkHours& hours, LocalMinute at);
// The same, but only on a listed day itself: the hours past midnight of the day before do not
// count (the notification filter's rule).
bool inside_listed_day(const WorkHours& hours, LocalMinute at);

// The first start of work strictly after now, among today and the seven days after it.
std::optional<common::Timestamp> next_work_start(const WorkHours& hours, common::Timestamp now,
                                                 std::int32_t offset_minutes);

// The end the schedule itself last set, per account.
using ScheduledDnd = std::map<common::Uuid, common::Timestamp>;

struct ScheduleAccount {
  common::Uuid id;
  // The profile's do-not-disturb end; none while the profile is not known, or the account can no
  // longer be found.
  std::optional<common::Timestamp> dnd_until;
};

// What to send for one account: PUT /me/dnd until `until`, or DELETE /me/dnd when none.
struct DndChange {
  common::Uuid account;
  std::optional<common::Timestamp> until;
  friend bool operator==(const DndChange&, const DndChange&) = default;
};

// One account's decision (none: nothing to send).
std::optional<DndChange> decide_dnd(const AccountNotifyPrefs& prefs,
                                    std::optional<common::Timestamp> dnd_until,
                                    std::optional<common::Timestamp> scheduled,
                                    common::Timestamp now, std::int32_t offset_minutes);

struct DndPassInput {
  std::span<const AccountNotifyPrefs> notifications;  // the first entry of an account counts
  std::span<const ScheduleAccount> accounts;          // running accounts, in list order
  const ScheduledDnd& scheduled;
  std::int32_t offset_minutes = 0;
};

// The changes of one pass, in account order; now is read once from the clock.
std::vector<DndChange> plan_dnd_pass(const DndPassInput& input, const common::Clock& clock);

// After the change was sent and handed to the runtime: a set is remembered, a clear forgotten.
void note_applied(ScheduledDnd& scheduled, const DndChange& change);

// What carrying a change out needs of the core.
struct DndSeams {
  std::function<state::Result<engine::ApiClient>(const common::Uuid&)> rest_client;
  // Queues SetDnd to the account's runtime (waits for room, not for the runtime to act).
  std::function<boost::asio::awaitable<state::Result<void>>(const common::Uuid&,
                                                            std::optional<common::Timestamp>)>
      queue_set_dnd;
  // Called once the service and the runtime both took the change (note_applied under the lock).
  std::function<void(const DndChange&)> applied;
};

// Each change in turn: the request, then SetDnd, then `applied`. A failure is logged at debug
// level, is not recorded (so the next pass tries again) and does not stop the others.
boost::asio::awaitable<void> apply_dnd_changes(std::vector<DndChange> changes,
                                               const DndSeams& seams);

}  // namespace talvenor::manager
