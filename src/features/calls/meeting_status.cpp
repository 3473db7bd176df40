/*
 * A background task visits the running accounts, checks those that are due and sleeps until the
 * earliest next due time or until its doorbell rings. A check reads the calendar, works out when
 * the current run of meetings ends and which meeting comes next, stores both in the account's
 * record, sends a changed end to the service and emits change events. The time calculations are
 * kept in functions without I/O. Between passes the task holds the core weakly, so waiting does
 * not keep it alive.
 */
#include "features/calls/meeting_status.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "engine/doorbell.hpp"
#include "engine/rest.hpp"
#include "features/calls/calls.hpp"
#include "features/calls/people.hpp"
#include "manager/accounts.hpp"

namespace talvenor::features::calls {

using common::Timestamp;
using std::chrono::microseconds;

namespace {

// Folds A to Z and compares other bytes exactly. The length test comes first because the loop
// indexes both strings by a's size.
bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Saturates instead of wrapping: on overflow the sign of the offset picks the bound, and the clamp
// catches sums that fit the integer but lie outside the timestamp range.
Timestamp shifted(Timestamp t, std::int64_t micros) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.micros, micros, &out)) out = micros < 0 ? common::kTimestampMin
                                                                        : common::kTimestampMax;
  return Timestamp{std::clamp(out, common::kTimestampMin, common::kTimestampMax)};
}

// None means "no such instant", so it loses to a real one; two nones give none.
std::optional<Timestamp> earlier(std::optional<Timestamp> a, std::optional<Timestamp> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A waiter's doorbell, rung by the timer, by the wake-up and by the core as it goes.
asio::awaitable<void> wait_until(const common::Clock& clock,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::shared_ptr<engine::Doorbell>& bell) {
  // The callback owns a share of the bell, so a late timer still has something to ring. The wait
  // may end before the deadline, and the caller has to look again at what is due.
  common::TimerHandle timer = clock.call_at(deadline, [bell] { bell->ring(); });
  co_await bell->wait();
}

// An account without a preferences entry publishes by default.
bool publishes(const manager::ClientCore& core, const common::Uuid& account) {
  const manager::LocalPrefs prefs = core.local_prefs();
  for (const auto& n : prefs.notifications)
    if (n.account_id == account) return n.calendar_status;
  return true;
}

}  // namespace

// The organizer counts as accepted even if also listed as an attendee with another answer. None
// means the address is not in the event.
std::optional<EventAnswer> own_participation(const CalendarEvent& event, std::string_view address) {
  if (event.organizer && same_address(*event.organizer, address)) return EventAnswer::Accepted;
  for (const auto& a : event.attendees)
    if (same_address(a.address, address)) return a.partstat;
  return std::nullopt;
}

// Only an explicit decline frees the time: an event that doesn't list the address, or has another
// answer, still blocks. Zero-length and reversed events do not.
bool blocks_time(const CalendarEvent& event, std::string_view address) {
  if (event.all_day || event.transparent) return false;
  if (own_participation(event, address) == EventAnswer::Declined) return false;
  return event.start < event.end;
}

// With now at 10:15 and meetings 10:00-11:00, 10:30-11:30, 11:30-12:00 and 13:00-14:00, the end
// starts at 11:00 and grows to 11:30, then 12:00. The next event is the one at 10:30, although it
// lies inside the block, and wake_at is 10:30, the earlier of the two.
StatusFindings find_status(const std::vector<CalendarEvent>& events, std::string_view address,
                           Timestamp now) {
  // These point into events, which must stay unchanged while they are used; the result copies what
  // it needs.
  std::vector<const CalendarEvent*> busy;
  for (const auto& e : events)
    if (blocks_time(e, address)) busy.push_back(&e);
  StatusFindings out;
  for (const CalendarEvent* e : busy)
    if (e->start <= now && now < e->end) out.meeting_end = std::max(out.meeting_end.value_or(e->end), e->end);
  // Touching and overlapping meetings form one block.
  while (out.meeting_end) {
    std::optional<Timestamp> further;
    for (const CalendarEvent* e : busy)
      if (e->start <= *out.meeting_end && *out.meeting_end < e->end)
        further = std::max(further.value_or(e->end), e->end);
    // Each pass moves the end strictly later, to the end of some listed event, so the loop
    // finishes.
    if (!further) break;
    out.meeting_end = further;
  }
  const Timestamp horizon = shifted(now, 12 * kHourMicros);
  // A meeting starting exactly at the horizon still counts, and of equal starts the first listed
  // wins.
  const CalendarEvent* next = nullptr;
  for (const CalendarEvent* e : busy)
    if (now < e->start && e->start <= horizon && (!next || e->start < next->start)) next = e;
  if (next) out.next_event = NextEvent{next->summary, next->meet_url, next->start};
  out.wake_at = earlier(out.meeting_end,
                        next ? std::optional<Timestamp>(next->start) : std::nullopt);
  return out;
}

// One second is added so that the check falls after the change: a wake-up 90 s ahead gives 91 s,
// if the longest wait allows it. No instant, overflow, a result still negative after that second,
// or one over the limit gives the longest wait.
microseconds status_wait(std::optional<Timestamp> wake_at, Timestamp now) {
  const microseconds longest = kStatusLongestWait;
  if (!wake_at) return longest;
  std::int64_t d = 0;
  if (__builtin_sub_overflow(wake_at->micros, now.micros, &d) ||
      __builtin_add_overflow(d, std::int64_t{1'000'000}, &d))
    return longest;
  if (d < 0 || d > longest.count()) return longest;
  return microseconds(d);
}

asio::awaitable<microseconds> check_meeting_status(std::shared_ptr<manager::ClientCore> core,
                                                   common::Uuid account,
                                                   std::shared_ptr<Integrations> linked,
                                                   const common::Clock& clock) {
  // A failed read leaves the stored and published status as they were and tries again after the
  // longest wait.
  auto not_read = [](const state::CoreError& e) {
    common::log_event(common::LogLevel::Debug, "calls", "calendar not read",
                      {{"error", state::fmt_core_error(e)}});
    return microseconds(kStatusLongestWait);
  };
  auto record = core->find_active_account(account);
  if (!record) co_return not_read(record.error());
  const std::string address = own_address(record->email);
  auto token = co_await linked_access_token(*core, account);
  if (!token) co_return not_read(token.error());
  // One clock reading serves the query window, the findings and the returned wait, so they agree
  // with each other.
  const Timestamp now = common::system_time_to_micros(clock.wall());
  // Reaches beyond find_status's 12-hour horizon, so a run of meetings that crosses it can be
  // followed further.
  auto listing = linked->calendar->list_events(std::move(*token), shifted(now, -12 * kHourMicros),
                                               shifted(now, 24 * kHourMicros));
  auto events = co_await std::move(listing);
  if (!events) co_return not_read(events.error());

  const StatusFindings found = find_status(*events, address, now);
  // With publishing turned off the end becomes none, which also withdraws one sent earlier. The
  // next event is kept either way.
  const std::optional<Timestamp> value =
      publishes(*core, account) ? found.meeting_end : std::nullopt;
  core->upkeep().set_meeting_until(account, value);
  // Must be read before set_meeting_state, or both comparisons would find no change.
  const MeetingState old = linked->meeting_state();
  const bool event_changed = old.next_event != found.next_event;
  const bool end_changed = old.meeting_until != value;
  linked->set_meeting_state(MeetingState{value, found.wake_at, found.next_event});

  const PublishedUntil published = linked->published_until();
  // Null while nothing has been accepted yet. The first check therefore sends even a none, as a
  // DELETE, clearing an end the service may still hold.
  const auto* sent = std::get_if<std::optional<Timestamp>>(&published);
  if (!sent || *sent != value) {
    auto publish_failed = [](const state::CoreError& e) {
      common::log_event(common::LogLevel::Info, "calls", "meeting status not published",
                        {{"error", state::fmt_core_error(e)}});
    };
    auto api = manager::account_rest_client(*core, account);
    if (!api) {
      publish_failed(api.error());
    } else {
      std::optional<std::string> body;
      if (value) body = fmt::format(R"({{"until":"{}"}})", common::rfc3339_text_as_str(common::format_rfc3339(*value)));
      auto sending = engine::send_json_request(
          *api, value ? net::http::verb::put : net::http::verb::delete_, "/me/meeting",
          std::move(body));
      auto done = co_await std::move(sending);
      if (done) {
        // Recorded on success alone, so after a failure the next check sees a difference and sends
        // again.
        linked->set_published_until(value);
      } else {
        publish_failed(done.error());
      }
    }
  }
  // Emitted after the record is updated, so a listener reads the new state, and also when
  // publishing failed.
  if (event_changed) core->emit(views::CoreEvent{views::event::SidebarChanged{account}});
  if (end_changed) core->emit(views::CoreEvent{views::event::ProfileChanged{account}});
  // Uses the calendar's own wake-up instant, not the published value, so the next event stays
  // current with publishing off.
  co_return status_wait(found.wake_at, now);
}

void wake_meeting_status(const manager::ClientCore& core) { core.calendar_wake().raise(); }

void start_meeting_status(const std::shared_ptr<manager::ClientCore>& core) {
  // The shared pointer becomes a weak one in the task's parameter, so the detached task does not
  // own the core.
  asio::co_spawn(core->executor(), meeting_status_task(core, common::system_clock()),
                 asio::detached);
}

asio::awaitable<void> meeting_status_task(std::weak_ptr<manager::ClientCore> weak,
                                          const common::Clock& clock) {
  auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
  {
    auto core = weak.lock();
    if (!core) co_return;
    // The callbacks hold the bell, not the core, which avoids an ownership cycle. They are set
    // before the first wait so that a ring can cut it short.
    core->calendar_wake().set_listener([bell] { bell->ring(); });
    core->upkeep().add_waker([bell] { bell->ring(); });
  }
  {
    auto first = wait_until(clock, clock.monotonic() + kStatusFirstWait, bell);
    co_await std::move(first);
  }
  // Remembers accounts seen in earlier passes, so a wake-up also resets the records of those not
  // running at the moment, as long as they are still registered.
  std::map<common::Uuid, std::chrono::steady_clock::time_point> known;
  for (;;) {
    std::vector<std::shared_ptr<Integrations>> records;
    std::chrono::steady_clock::time_point deadline;
    {
      auto core = weak.lock();
      if (!core) co_return;
      const auto start = clock.monotonic();
      deadline = start + kStatusLongestWait;
      for (const manager::ScheduleAccount& a : core->running_accounts()) {
        auto linked = integrations_for_account(*core, a.id);
        if (!linked) continue;
        std::shared_ptr<Integrations> record = std::move(*linked);
        auto due = record->next_check();
        // An account that is not due keeps its stored time, so an early ring does not by itself
        // cause another calendar request.
        if (!due || *due <= start) {
          auto checking = check_meeting_status(core, a.id, record, clock);
          const microseconds wait = co_await std::move(checking);
          // The clock is read again because the check itself takes time; the wait counts from its
          // end.
          due = clock.monotonic() + wait;
          record->set_next_check(due);
        }
        known[a.id] = *due;
        deadline = std::min(deadline, *due);
      }
      for (const auto& [id, at] : known)
        if (auto r = cached_integrations(*core, id)) records.push_back(std::move(r));
    }
    // The strong core pointer went out of scope with the block above, so the core can be destroyed
    // during this wait; the lock afterwards detects that and ends the task.
    auto waiting = wait_until(clock, deadline, bell);
    co_await std::move(waiting);
    auto core = weak.lock();
    if (!core) co_return;
    // A raised wake-up clears the due times, making the next pass check the running accounts
    // again. A ring from the timer or the upkeep waker merely starts another pass over the due
    // times.
    if (core->calendar_wake().take()) {
      for (const auto& r : records) r->set_next_check(std::nullopt);
    }
  }
}

}  // namespace talvenor::features::calls
