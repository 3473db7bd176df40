/*
 * Checks the work-hours do-not-disturb, from minute arithmetic up to the requests it makes. Pure
 * functions come first: a UTC instant and an offset in minutes become a local minute and weekday,
 * and the account's settings then lead to a set, a clear or no change. A pass plans such changes
 * for a list of accounts, and applying them sends them to the service. The ScheduledDnd map links
 * one pass to the next: it holds the end time the schedule last set for an account, which tells
 * its own do-not-disturb from the user's.
 */
#include "manager/dnd_schedule.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "manager/status.hpp"
#include "model/rest/me.hpp"
#include "support/fakes.hpp"
#include "support/service_peer.hpp"

namespace talvenor::manager {
namespace {

const common::Uuid kA = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a1");
const common::Uuid kB = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a2");

// Both helpers dereference the parse result unchecked, so they take only well-formed literals.
std::int64_t micros(std::string_view rfc3339) { return common::parse_rfc3339(rfc3339)->micros; }
common::Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }
std::optional<common::Timestamp> none() { return std::nullopt; }

// Weekdays run from 1 for Monday to 7 for Sunday, and times before 1970 must round down, not
// towards zero. For example, -60000001 floors to -61 seconds, then to -2 minutes, which is minute
// 1438 of the day before; truncation would give -60 seconds and minute 1439.
TEST(DndSchedule, LocalMinuteAndWeekdayRoundDown) {
  struct Case {
    std::int64_t micros;
    std::int32_t offset;
    LocalMinute want;
  };
  const Case cases[] = {
      {0, 0, {0, 4}},                                    // 1970-01-01 was a Thursday
      {-1, 0, {1439, 3}},                                // a microsecond before: Wednesday 23:59
      {-60000001, 0, {1438, 3}},                         // floor of the seconds, then the minutes
      {micros("2024-01-08T23:30:00Z"), 840, {810, 2}},   // Monday 23:30Z is Tuesday 13:30
      {micros("2024-01-08T00:30:00Z"), -840, {630, 7}},  // and Monday 00:30Z is Sunday 10:30
      {micros("2024-01-07T23:59:59.999999Z"), 0, {1439, 7}},
      {micros("1969-12-29T00:00:00Z"), 0, {0, 1}},
      {common::kTimestampMin, 0, {0, 6}},  // 0000-01-01 was a Saturday
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_minute_and_weekday(c.micros, c.offset), c.want) << c.micros << " " << c.offset;
  }
}

TEST(DndSchedule, WorkHoursAcrossMidnightAndOddDays) {
  // The hours after midnight count when either that day or the day before is a working day, so
  // Friday 03:00 and Saturday 03:00 are both inside.
  const WorkHours night{{5}, 22 * 60, 6 * 60};  // Friday 22:00 to Saturday 06:00
  const WorkHours day{{1, 1, 2, 3, 4, 5}, 540, 1020};
  // Equal start and end make an empty span, not a full day.
  const WorkHours same{{1, 2, 3, 4, 5}, 600, 600};
  // No weekday is 0 or 8, so these hours match no day although they span all 1440 minutes.
  const WorkHours odd{{0, 8}, 0, 1440};
  struct Case {
    const WorkHours* hours;
    LocalMinute at;
    bool inside;
  };
  const Case cases[] = {
      {&night, {3 * 60, 6}, true},    // Saturday 03:00: the shift began Friday
      {&night, {3 * 60, 5}, true},    // Friday 03:00: before the end on a working day
      {&night, {23 * 60, 4}, false},  // Thursday 23:00
      {&night, {6 * 60, 6}, false},   // the end is not inside
      {&night, {22 * 60, 5}, true},  {&day, {540, 1}, true},  {&day, {1019, 5}, true},
      {&day, {1020, 5}, false},      {&day, {600, 6}, false}, {&same, {600, 1}, false},
      {&same, {0, 1}, false},        {&odd, {600, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_work_hours(*c.hours, c.at), c.inside)
        << c.at.minute << " on " << int(c.at.weekday);
  }
  EXPECT_EQ(next_work_start(night, at("2024-01-04T23:00:00Z"), 0), at("2024-01-05T22:00:00Z"));
  // The start found must lie strictly after now: at exactly Monday 10:00 the answer is Tuesday
  // 10:00.
  EXPECT_EQ(next_work_start(same, at("2024-01-08T10:00:00Z"), 0), at("2024-01-09T10:00:00Z"));
  EXPECT_EQ(next_work_start(WorkHours{{}, 540, 1020}, at("2024-01-08T10:00:00Z"), 0), none());
  EXPECT_EQ(next_work_start(odd, at("2024-01-08T10:00:00Z"), 0), none());
  // Seven days on, the same weekday still counts once today's start has passed.
  EXPECT_EQ(next_work_start(WorkHours{{1}, 540, 1020}, at("2024-01-08T10:00:00Z"), 0),
            at("2024-01-15T09:00:00Z"));
  // This date is a Friday whose 00:00 start has passed, and the next Friday lies beyond the
  // largest timestamp, so the result stops at that limit.
  EXPECT_EQ(next_work_start(WorkHours{{5}, 0, 60}, at("9999-12-31T12:00:00Z"), 0),
            common::Timestamp{common::kTimestampMax});
}

// Offset +60, Monday to Friday, 09:00 to 17:00 local.
AccountNotifyPrefs office(const common::Uuid& id = kA) {
  // In UTC the day runs from 08:00 to 16:00, which is why the expected ends below are 08:00Z.
  AccountNotifyPrefs p;
  p.account_id = id;
  p.dnd_schedule = true;
  p.work_hours = WorkHours{{1, 2, 3, 4, 5}, 540, 1020};
  return p;
}

TEST(DndSchedule, SetsUntilTheNextStartAndClearsOnlyItsOwn) {
  const auto monday_start = at("2024-01-08T08:00:00Z");
  AccountNotifyPrefs off = office();
  off.dnd_schedule = false;
  AccountNotifyPrefs disabled = office();
  disabled.enabled = false;
  AccountNotifyPrefs no_days = office();
  no_days.work_hours->days.clear();
  AccountNotifyPrefs early = office();
  // Work now starts at 07:00Z, so at 07:30Z it is on while the do-not-disturb set for the old
  // start would run until 08:00Z; it has to be cleared early.
  early.work_hours->start_minute = 480;
  struct Case {
    const char* name;
    AccountNotifyPrefs prefs;
    // dnd is what the account has now and scheduled is what the schedule recorded. Only when the
    // two are equal is it the schedule's own; the same end time without a record counts as the
    // user's and stays.
    std::optional<common::Timestamp> dnd, scheduled;
    const char* now;
    // An empty want means nothing to do, while a DndChange without a time means clear.
    std::optional<DndChange> want;
  };
  // Outside work hours a user's end later than the next start is kept, and an earlier one is
  // replaced: Friday 17:00Z becomes Monday 08:00Z.
  const Case cases[] = {
      {"Friday after work", office(), none(), none(), "2024-01-05T16:00:30Z",
       DndChange{kA, monday_start}},
      {"already until the start", office(), monday_start, monday_start, "2024-01-05T16:01:30Z",
       std::nullopt},
      {"the user's longer one", office(), at("2024-01-08T11:00:00Z"), none(),
       "2024-01-05T16:01:30Z", std::nullopt},
      {"the user's shorter one", office(), at("2024-01-05T17:00:00Z"), none(),
       "2024-01-05T16:00:30Z", DndChange{kA, monday_start}},
      {"a passed one", office(), at("2024-01-05T16:00:00Z"), at("2024-01-05T16:00:00Z"),
       "2024-01-05T16:00:30Z", DndChange{kA, monday_start}},
      {"Monday 08:59 own until 09:00", office(), monday_start, monday_start, "2024-01-08T07:59:00Z",
       std::nullopt},
      {"Monday 09:00 own has ended", office(), monday_start, monday_start, "2024-01-08T08:00:00Z",
       std::nullopt},
      {"inside with the user's", office(), at("2024-01-08T11:00:00Z"), monday_start,
       "2024-01-08T08:30:00Z", std::nullopt},
      {"start moved earlier", early, monday_start, monday_start, "2024-01-08T07:30:00Z",
       DndChange{kA, none()}},
      {"schedule switched off", off, monday_start, monday_start, "2024-01-06T12:00:00Z",
       DndChange{kA, none()}},
      {"notifications off", disabled, monday_start, monday_start, "2024-01-06T12:00:00Z",
       DndChange{kA, none()}},
      {"off with the user's", off, monday_start, none(), "2024-01-06T12:00:00Z", std::nullopt},
      {"no working day", no_days, monday_start, monday_start, "2024-01-06T12:00:00Z",
       DndChange{kA, none()}},
      {"no working day, none set", no_days, none(), none(), "2024-01-06T12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_dnd(c.prefs, c.dnd, c.scheduled, at(c.now), 60), c.want) << c.name;
  }
}

TEST(DndSchedule, APassVisitsAccountsWithSettingsOnly) {
  testing::FakeClock clock(micros("2024-01-06T12:00:00Z"));
  AccountNotifyPrefs second = office(kB);
  second.dnd_schedule = false;
  const std::vector<AccountNotifyPrefs> prefs = {second, office(kA), office(kB)};
  const std::vector<ScheduleAccount> accounts = {
      {kA, none()},
      {kB, at("2024-01-08T08:00:00Z")},
      {*common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a3"), at("2024-01-08T08:00:00Z")}};
  ScheduledDnd scheduled;
  // Every account gets a record, so the third one's do-not-disturb looks like the schedule's own
  // and only its lack of settings keeps it out of the result.
  for (const auto& a : accounts) scheduled[a.id] = at("2024-01-08T08:00:00Z");
  // kB's first entry counts (schedule off): its own do-not-disturb is cleared; the account
  // without settings is left alone.
  const auto pass = plan_dnd_pass({prefs, accounts, scheduled, 60}, clock);
  EXPECT_EQ(pass, (std::vector<DndChange>{{kA, at("2024-01-08T08:00:00Z")}, {kB, none()}}));
  // Noting a clear erases the account's record, while noting a set stores the new end time.
  for (const auto& change : pass) note_applied(scheduled, change);
  EXPECT_EQ(scheduled.count(kB), 0u);
  EXPECT_EQ(scheduled.at(kA), at("2024-01-08T08:00:00Z"));
}

TEST(DndScheduleAgainstTheService, FridayEveningSetsUntilMondayOnce) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const auto alice = peer.api("token-alice");
  testing::FakeClock clock(micros("2024-01-05T16:00:30Z"));
  const std::vector<AccountNotifyPrefs> prefs = {office()};
  ScheduledDnd scheduled;

  // A pass as the task makes it, with a runtime queue that keeps what it was given.
  std::vector<std::optional<common::Timestamp>> queued;
  const DndSeams seams{
      [&](const common::Uuid&) { return state::Result<engine::ApiClient>(alice); },
      [&](const common::Uuid&,
          std::optional<common::Timestamp> until) -> boost::asio::awaitable<state::Result<void>> {
        queued.push_back(until);
        co_return state::Result<void>();
      },
      [&](const DndChange& change) { note_applied(scheduled, change); }};
  auto pass = [&] {
    // The state is read afresh from the service in each pass, so a later pass sees what an earlier
    // one sent.
    auto me = peer.run(engine::get_json<model::Me>(alice, "/me"));
    EXPECT_TRUE(me);
    const std::vector<ScheduleAccount> accounts = {{kA, me ? me->dnd_until : none()}};
    auto changes = plan_dnd_pass({prefs, accounts, scheduled, 60}, clock);
    // This runs the changes to completion, so the queue and the records are up to date when the
    // lambda returns.
    peer.run(apply_dnd_changes(changes, seams));
    return changes;
  };
  EXPECT_EQ(pass(), (std::vector<DndChange>{{kA, at("2024-01-08T08:00:00Z")}}));
  EXPECT_EQ(scheduled.at(kA), at("2024-01-08T08:00:00Z"));
  EXPECT_EQ(queued, (std::vector<std::optional<common::Timestamp>>{at("2024-01-08T08:00:00Z")}));
  // A minute later the service reports the Monday end, which matches the record, so no second
  // request goes out.
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(pass().empty());
  auto puts = peer.requests("PUT", "/api/v1/me/dnd");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"until":"2024-01-08T08:00:00Z"})");

  // The user's own do-not-disturb on Monday morning stays, inside work hours and out.
  ASSERT_TRUE(peer.run(send_dnd(alice, at("2024-01-08T11:00:00Z"))));
  // The record still says 08:00Z, because the user's 11:00Z was sent without passing through the
  // seams. At 08:30 local the longer end already covers the start, so nothing is set.
  clock.set_wall_micros(micros("2024-01-08T07:30:00Z"));
  EXPECT_TRUE(pass().empty());
  // At 09:30 local work is on, but 11:00Z differs from the recorded 08:00Z, so it is not cleared.
  clock.set_wall_micros(micros("2024-01-08T08:30:00Z"));
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(peer.requests("DELETE", "/api/v1/me/dnd").empty());
}

TEST(DndScheduleAgainstTheService, AFailureIsLoggedAndNotRecordedAndTheOthersGoOn) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  // The failures are logged at Debug level, so the level is lowered before the capture starts. Up
  // to the reset to Info there are only EXPECT checks, which do not leave the test early.
  common::set_log_level(common::LogLevel::Debug);
  common::LogCapture log;
  ScheduledDnd scheduled;
  int queued = 0;
  const DndSeams seams{
      [&](const common::Uuid& account) -> state::Result<engine::ApiClient> {
        if (account == kA) return std::unexpected(state::CoreError::unknown_account());
        return peer.api("token-bob");
      },
      [&](const common::Uuid&,
          std::optional<common::Timestamp>) -> boost::asio::awaitable<state::Result<void>> {
        ++queued;
        co_return state::Result<void>();
      },
      [&](const DndChange& change) { note_applied(scheduled, change); }};
  const auto monday = at("2024-01-08T08:00:00Z");
  // kA comes first and gets no client, which must not keep kB from being sent, queued and
  // recorded.
  peer.run(apply_dnd_changes({{kA, monday}, {kB, monday}}, seams));
  EXPECT_EQ(scheduled, (ScheduledDnd{{kB, monday}}));
  EXPECT_EQ(queued, 1);

  // The service refuses: nothing is queued or recorded.
  peer.admin(net::http::verb::post, "/script",
             R"({"route":"DELETE /api/v1/me/dnd","status":503,)"
             R"("error":{"code":"UNAVAILABLE","message":"down"}})");
  // A change without a time is sent as the DELETE scripted to fail. Keeping kB's record lets a
  // later pass still recognise the do-not-disturb as the schedule's own.
  peer.run(apply_dnd_changes({{kB, std::nullopt}}, seams));
  EXPECT_EQ(scheduled, (ScheduledDnd{{kB, monday}}));
  EXPECT_EQ(queued, 1);
  common::set_log_level(common::LogLevel::Info);

  std::vector<std::string> errors;
  for (const auto& e : log.entries()) {
    if (e.message == "do not disturb schedule not applied" && e.level == common::LogLevel::Debug)
      errors.push_back(e.field("error"));
  }
  // One entry comes from kA's missing client and one from kB's refused clear, in that order.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "unknown account");
  EXPECT_NE(errors[1].find("down"), std::string::npos) << errors[1];
}

}  // namespace
}  // namespace talvenor::manager
