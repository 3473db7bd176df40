/*
 * Decides when do-not-disturb should follow an account's work hours and applies the result. Each
 * pass reads the clock once, turns it into a local minute and weekday, and compares each account's
 * current end with the next work start and with the end the schedule last set. That recorded end
 * is how the schedule tells its own do-not-disturb from one set elsewhere. Planning only computes;
 * applying sends the request, then queues the runtime command, and records the change only after
 * both succeed.
 */
#include "manager/dnd_schedule.hpp"

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "manager/status.hpp"

namespace talvenor::manager {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// Rounds towards negative infinity, where C++ division rounds towards zero. Times before the epoch
// or moved back by the offset need this: floor_div(-1, 60) is -1, not 0, so the moment falls in
// the previous minute.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Weekdays run from 1 to 7 and day 0 is 4. Day -3 gives 1 and day -4 gives 7, so negative days
// wrap correctly.
constexpr std::uint8_t weekday_of_day(std::int64_t day) {
  return static_cast<std::uint8_t>(floor_mod(day + 3, 7) + 1);
}

bool works_on(const WorkHours& hours, std::uint8_t weekday) {
  return std::find(hours.days.begin(), hours.days.end(), weekday) != hours.days.end();
}

// An end equal to now has already passed.
bool is_active(std::optional<common::Timestamp> end, common::Timestamp now) {
  return end && *end > now;
}

// seconds × 1e6, saturated and then held within the years 0 to 9999.
common::Timestamp timestamp_of_seconds(std::int64_t seconds) {
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) {
    micros = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
  }
  return {std::clamp(micros, common::kTimestampMin, common::kTimestampMax)};
}

}  // namespace

LocalMinute local_minute_and_weekday(std::int64_t micros, std::int32_t offset_minutes) {
  // The offset is added before splitting into day and minute, so it can move the weekday too. With
  // offset 0, -1 microsecond becomes minute -1, which is minute 1439 of day -1.
  const std::int64_t minutes = floor_div(floor_div(micros, kMicrosPerSecond), 60) + offset_minutes;
  return {static_cast<std::uint16_t>(floor_mod(minutes, 1440)),
          weekday_of_day(floor_div(minutes, 1440))};
}

bool inside_listed_day(const WorkHours& hours, LocalMinute at) {
  const std::uint32_t s = hours.start_minute;
  const std::uint32_t t = hours.end_minute;
  const std::uint32_t m = at.minute;
  // The end minute is exclusive. Hours from 1320 to 360 cross midnight, so on a listed day both
  // minute 1380 and minute 100 are inside. Equal start and end give an empty range.
  return works_on(hours, at.weekday) && (s <= t ? (s <= m && m < t) : (m >= s || m < t));
}

bool inside_work_hours(const WorkHours& hours, LocalMinute at) {
  const std::uint32_t s = hours.start_minute;
  const std::uint32_t t = hours.end_minute;
  const std::uint32_t m = at.minute;
  if (works_on(hours, at.weekday)) return inside_listed_day(hours, at);
  const std::uint8_t previous = at.weekday == 1 ? 7 : at.weekday - 1;
  // On an unlisted day only the tail of the previous day's overnight hours counts. With day 5
  // listed from 1320 to 360, day 6 at minute 300 is inside and at minute 360 is not.
  return s > t && m < t && works_on(hours, previous);
}

std::optional<common::Timestamp> next_work_start(const WorkHours& hours, common::Timestamp now,
                                                 std::int32_t offset_minutes) {
  const std::int64_t offset_seconds = std::int64_t{offset_minutes} * 60;
  const std::int64_t local = floor_div(now.micros, kMicrosPerSecond) + offset_seconds;
  const std::int64_t today = floor_div(local, 86400);
  // Eight days, not seven: if only today's weekday is listed and its start has passed, the next
  // start is the same weekday at k = 7.
  for (std::int64_t k = 0; k < 8; ++k) {
    const std::int64_t day = today + k;
    const std::int64_t start = day * 86400 + std::int64_t{hours.start_minute} * 60;
    // Starts are compared in local seconds and must lie strictly ahead; the offset is taken off
    // again for the result.
    if (works_on(hours, weekday_of_day(day)) && start > local)
      return timestamp_of_seconds(start - offset_seconds);
  }
  return std::nullopt;
}

std::optional<DndChange> decide_dnd(const AccountNotifyPrefs& prefs,
                                    std::optional<common::Timestamp> dnd_until,
                                    std::optional<common::Timestamp> scheduled,
                                    common::Timestamp now, std::int32_t offset_minutes) {
  const bool active = is_active(dnd_until, now);
  if (prefs.enabled && prefs.dnd_schedule && prefs.work_hours) {
    const WorkHours& hours = *prefs.work_hours;
    if (!inside_work_hours(hours, local_minute_and_weekday(now.micros, offset_minutes))) {
      if (auto start = next_work_start(hours, now, offset_minutes)) {
        // An end at or beyond the work start is kept, so a longer do-not-disturb is not shortened
        // and an account already set to this start causes no further request. An earlier end is
        // extended.
        if (active && *dnd_until >= *start) return std::nullopt;
        return DndChange{prefs.account_id, *start};
      }
      // No working day ahead: handled as inside, so only the schedule's own one is cleared.
    }
  }
  // Reached during work hours and also when the schedule is switched off. Only an end exactly
  // equal to the recorded one is cleared; any other end was not set by the schedule and stays.
  if (active && scheduled && *scheduled == *dnd_until)
    return DndChange{prefs.account_id, std::nullopt};
  return std::nullopt;
}

std::vector<DndChange> plan_dnd_pass(const DndPassInput& input, const common::Clock& clock) {
  // One reading serves the whole pass, so all accounts are judged at the same moment.
  const common::Timestamp now = common::detail::now_micros(clock);
  std::vector<DndChange> changes;
  for (const ScheduleAccount& account : input.accounts) {
    auto prefs =
        std::find_if(input.notifications.begin(), input.notifications.end(),
                     [&](const AccountNotifyPrefs& p) { return p.account_id == account.id; });
    // An account without a preferences entry is left as it is.
    if (prefs == input.notifications.end()) continue;
    auto found = input.scheduled.find(account.id);
    std::optional<common::Timestamp> scheduled;
    if (found != input.scheduled.end()) scheduled = found->second;
    auto change = decide_dnd(*prefs, account.dnd_until, scheduled, now, input.offset_minutes);
    if (change) {
      change->account = account.id;
      changes.push_back(std::move(*change));
    }
  }
  return changes;
}

void note_applied(ScheduledDnd& scheduled, const DndChange& change) {
  if (change.until) {
    scheduled[change.account] = *change.until;
  } else {
    // Once cleared, no recorded end remains that a later do-not-disturb could match by chance.
    scheduled.erase(change.account);
  }
}

boost::asio::awaitable<void> apply_dnd_changes(std::vector<DndChange> changes,
                                               const DndSeams& seams) {
  // Changes are applied one after another. The list is owned by this coroutine, but the seams are
  // a reference and must outlive it.
  for (const DndChange& change : changes) {
    // Plain statements around each co_await: GCC 12 miscompiles one inside a conditional.
    auto api = seams.rest_client(change.account);
    state::Result<void> done;
    if (api) {
      done = co_await send_dnd(*api, change.until);
    } else {
      done = std::unexpected(std::move(api).error());
    }
    // The runtime is told only after the service accepted the change; an earlier error passes
    // through to the log below.
    if (done) done = co_await seams.queue_set_dnd(change.account, change.until);
    if (!done) {
      common::log_event(common::LogLevel::Debug, "manager", "do not disturb schedule not applied",
                        {{"error", state::fmt_core_error(done.error())}});
      // One account's failure does not stop the others, and its recorded end stays unchanged.
      continue;
    }
    seams.applied(change);
  }
}

}  // namespace talvenor::manager
