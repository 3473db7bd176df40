#pragma once
// The one background task that keeps, for every account with a running runtime, the user's
// meeting status in step with the account's calendar: it publishes whether the user is in a
// meeting and until when (PUT or DELETE "/me/meeting"), keeps the next event of the coming 12
// hours for the sidebar and the published meeting end for the runtime hooks, and tells the page
// when either changes. The calendar is read at the latest every 300 s, else one second after the
// next expected change; a wake-up (preferences, calendar changes, a runtime start) checks every
// known account at once.
//
//   co_spawn(core->executor(), meeting_status_task(core, common::system_clock()), detached);
//   wake_meeting_status(*core);   // from any thread
//
// Thread rules: one coroutine on the core's executor; it checks accounts one after another and
// holds the core only during a cycle. Locks are taken for one read or write, never across a wait.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "features/calls/integrations.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::calls {

inline constexpr std::chrono::seconds kStatusFirstWait{5};
inline constexpr std::chrono::seconds kStatusLongestWait{300};
inline constexpr std::int64_t kHourMicros = 3'600'000'000;

// The user's answer to the event: organizer, else the first attendee with the address.
std::optional<EventAnswer> own_participation(const CalendarEvent& event, std::string_view address);
bool blocks_time(const CalendarEvent& event, std::string_view address);

struct StatusFindings {
  std::optional<common::Timestamp> meeting_end;  // of the block of busy events around now
  std::optional<NextEvent> next_event;
  std::optional<common::Timestamp> wake_at;
  friend bool operator==(const StatusFindings&, const StatusFindings&) = default;
};
StatusFindings find_status(const std::vector<CalendarEvent>& events, std::string_view address,
                           common::Timestamp now);
// 300 s, or the time until one second after `wake_at` when that is at most 300 s away.
std::chrono::microseconds status_wait(std::optional<common::Timestamp> wake_at,
                                      common::Timestamp now);

// Checks one account and answers how long until it is due again. Never fails: failures are
// logged and give the longest wait.
boost::asio::awaitable<std::chrono::microseconds> check_meeting_status(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account,
    std::shared_ptr<Integrations> linked, const common::Clock& clock);

boost::asio::awaitable<void> meeting_status_task(std::weak_ptr<manager::ClientCore> core,
                                                 const common::Clock& clock);
void wake_meeting_status(const manager::ClientCore& core);
// Spawns the task on the core's executor with the system's clocks.
void start_meeting_status(const std::shared_ptr<manager::ClientCore>& core);

}  // namespace talvenor::features::calls
