// The meeting-status rules on fixed event lists, and the checks and the task over Alice's online
// core with a calendar double that returns fixed events, against the reference service's
// "/me/meeting" (what it logged) and with fake clocks for the task's waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "client_fixture.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "features/calls/meeting_status.hpp"
#include "support/fakes.hpp"

namespace talvenor::features::calls {
namespace {

using namespace std::chrono_literals;
using common::Timestamp;
using testing::Client;
using testing::Service;

constexpr std::int64_t kMinute = 60'000'000;
// 2026-03-02T10:00:00Z.
constexpr std::int64_t kTen = 1772445600'000'000;
// Counts from 10:00, and earlier times come out negative: at(9, 30) is (9 - 10) * 60 + 30 = -30
// minutes.
Timestamp at(int hour, int minute) { return Timestamp{kTen + ((hour - 10) * 60 + minute) * kMinute}; }

CalendarEvent busy(Timestamp start, Timestamp end, std::string title = "Meeting") {
  CalendarEvent e;
  // Copied before the next line moves the title away. Events with the same title therefore share a
  // uid, as the two default ones in the first rule test do.
  e.uid = title;
  e.summary = std::move(title);
  e.start = start;
  e.end = end;
  return e;
}

constexpr std::string_view kMe = "alice@acme.test";

TEST(MeetingRules, BusyEventsChainIntoOneMeetingAndTheWaitFollowsTheNextChange) {
  const Timestamp now = at(10, 0);
  // The first event ends exactly when the second starts, and that is enough to join them: the end
  // is 11:00, not 10:15.
  auto touching = find_status({busy(at(9, 30), at(10, 15)), busy(at(10, 15), at(11, 0))}, kMe, now);
  EXPECT_EQ(touching.meeting_end, at(11, 0));
  EXPECT_EQ(touching.wake_at, at(10, 15));  // the second meeting is also the next event

  // Five free minutes break the chain, so the meeting ends at 10:15 and the later event is merely
  // the next one.
  auto gap = find_status({busy(at(9, 30), at(10, 15)), busy(at(10, 20), at(11, 0), "Later")}, kMe, now);
  EXPECT_EQ(gap.meeting_end, at(10, 15));
  EXPECT_EQ(gap.wake_at, at(10, 15));
  ASSERT_TRUE(gap.next_event);
  EXPECT_EQ(gap.next_event->title, "Later");
  // One second after the change, but never longer than 300 s.
  EXPECT_EQ(status_wait(gap.wake_at, at(10, 14)), std::chrono::seconds(61));
  // The change is 15 minutes off, which would be 901 s, so the limit applies. With no change in
  // sight, as in the next line, the wait is the limit itself.
  EXPECT_EQ(status_wait(gap.wake_at, now), std::chrono::seconds(300));
  EXPECT_EQ(status_wait(std::nullopt, now), std::chrono::seconds(300));

  // The look-ahead for the next event is 12 hours with the limit included: a start at exactly
  // 22:00 is found, one a microsecond later is not.
  const Timestamp twelve{now.micros + 12 * kHourMicros};
  EXPECT_TRUE(find_status({busy(twelve, Timestamp{twelve.micros + kMinute})}, kMe, now).next_event);
  EXPECT_FALSE(find_status({busy(Timestamp{twelve.micros + 1}, Timestamp{twelve.micros + kMinute})},
                           kMe, now)
                   .next_event);
}

TEST(MeetingRules, WhichEventsBlockTime) {
  // Each case starts from the same plain event, 9:00 to 11:00, which does block, so the result
  // comes from the change alone.
  auto with = [](std::function<void(CalendarEvent&)> change) {
    CalendarEvent e = busy(at(9, 0), at(11, 0));
    change(e);
    return e;
  };
  auto me = [](EventAnswer a) { return integrations::Attendee{"alice@acme.test", std::nullopt, a}; };
  struct Case {
    const char* name;
    CalendarEvent event;
    bool blocks;
  };
  // Among the answers tried, only a decline frees the time; a tentative one blocks, and so does an
  // event that does not list the user at all. The address is matched without regard to case. Being
  // the organizer outweighs the user's own decline, and an event of zero length blocks nothing.
  const Case cases[] = {
      {"not listed", with([](CalendarEvent&) {}), true},
      {"all day", with([](CalendarEvent& e) { e.all_day = true; }), false},
      {"transparent", with([](CalendarEvent& e) { e.transparent = true; }), false},
      {"declined", with([&](CalendarEvent& e) { e.attendees = {me(EventAnswer::Declined)}; }), false},
      {"tentative", with([&](CalendarEvent& e) { e.attendees = {me(EventAnswer::Tentative)}; }), true},
      {"declined in another case",
       with([&](CalendarEvent& e) {
         e.attendees = {{"ALICE@acme.test", std::nullopt, EventAnswer::Declined}};
       }),
       false},
      {"organizer whatever the attendees say", with([&](CalendarEvent& e) {
         e.organizer = "alice@acme.test";
         e.attendees = {me(EventAnswer::Declined)};
       }),
       true},
      {"end equal to start", with([](CalendarEvent& e) { e.end = e.start; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(blocks_time(c.event, kMe), c.blocks) << c.name;
}

// Fixed events, counted; `during` runs inside each listing.
class FixedCalendar final : public CalendarProvider {
 public:
  std::vector<CalendarEvent> events;
  // Called after the count has gone up and before the events are returned, so a test can act in
  // the middle of a check.
  std::function<void()> during;
  // Atomic because the test thread reads it while the core's executor counts, and mutable because
  // listing is a const method.
  mutable std::atomic<int> listings{0};

  // Ignores the asked range and returns everything, so leaving out events that do not matter is up
  // to the code under test.
  Task<std::vector<CalendarEvent>> list_events(std::string, Timestamp, Timestamp) const override {
    ++listings;
    if (during) during();
    co_return events;
  }
  Task<void> create_event(std::string, CalendarEvent, std::optional<std::string>) const override {
    co_return state::Result<void>{};
  }
  Task<std::vector<FreeBusyResult>> free_busy(std::string, std::string, std::vector<std::string>,
                                              Timestamp, Timestamp) const override {
    co_return std::vector<FreeBusyResult>{};
  }
  Task<void> answer_event(std::string, std::string, Timestamp, Timestamp, std::string,
                          EventAnswer) const override {
    co_return state::Result<void>{};
  }
};

class MeetingStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Service::get().ok());
    Service::get().svc().admin("DELETE", "/script");
    // A new client for each test, so nothing counts as published yet when its first check runs.
    alice_ = std::make_unique<Client>("alice@acme.test", Service::get().alice, "token-alice",
                                      Service::kAliceIdentity, 7);
    calendar_ = std::make_shared<FixedCalendar>();
    linked_ = std::make_shared<Integrations>(calendar_, std::make_shared<NotReadyDrive>(), nullptr);
    // The task is given only the core and finds the calendar through this registration, whereas
    // check() passes linked_ directly. Getting the same object back shows that both work on one
    // state.
    ASSERT_EQ(alice_->core_->integrations().add(alice_->account, linked_), linked_);
  }
  // Runs a single check on the core's executor and blocks until it is done, then gives the time to
  // wait before the next one. Call it from the test thread only: blocking the executor would hold
  // up the check itself.
  std::chrono::microseconds check() {
    return boost::asio::co_spawn(alice_->core_->executor(),
                                 check_meeting_status(alice_->core_, alice_->account, linked_, clock_),
                                 boost::asio::use_future)
        .get();
  }
  // One text per request, as method, body and status, with "-" for no body: "DELETE - 204". All
  // PUTs come before all DELETEs, whatever order they were sent in.
  std::vector<std::string> meeting_requests(std::uint64_t mark) {
    std::vector<std::string> out;
    for (const char* method : {"PUT", "DELETE"})
      for (const auto& e : Service::get().requests_since(mark, method, "/api/v1/me/meeting"))
        out.push_back(fmt::format("{} {} {}", method, e.find("body") ? e.find("body")->as_string() : "-",
                                  e.find("status")->as_u64()));
    return out;
  }

  // Stands at 10:00 until a test moves it, so the times in the expected requests are exact.
  talvenor::testing::FakeClock clock_{kTen};
  std::unique_ptr<Client> alice_;
  std::shared_ptr<FixedCalendar> calendar_;
  std::shared_ptr<Integrations> linked_;
};

TEST_F(MeetingStatus, TheFirstCheckPublishesAndAnUnchangedOneSendsNothing) {
  auto mark = Service::get().mark();
  // With no events there is no change to wait for, hence the full 300 s. The DELETE goes out
  // although nothing was published before, as the first check does not know what the service
  // holds.
  EXPECT_EQ(check(), std::chrono::seconds(300));
  EXPECT_EQ(meeting_requests(mark), (std::vector<std::string>{"DELETE - 204"}));
  mark = Service::get().mark();
  check();
  EXPECT_TRUE(meeting_requests(mark).empty());

  // In a meeting: PUT with the block's end; the sidebar hears first, then the profile.
  calendar_->events = {busy(at(9, 30), at(10, 15)), busy(at(10, 15), at(11, 0)),
                       busy(at(13, 0), at(14, 0), "Review")};
  // Drops the events of the two checks above, so the order tested below is not satisfied by old
  // ones.
  alice_->clear_events();
  mark = Service::get().mark();
  EXPECT_EQ(check(), std::chrono::seconds(300));
  EXPECT_EQ(meeting_requests(mark),
            (std::vector<std::string>{R"(PUT {"until":"2026-03-02T11:00:00Z"} 204)"}));
  EXPECT_EQ(alice_->core_->upkeep().meeting_until(alice_->account), at(11, 0));
  // The runtime may tell of its own changes too (the service echoes the new status to the
  // session, sometimes before the answer to the PUT is read); this check's pair comes in order,
  // so a sidebar change stands before the last profile change.
  std::vector<std::string> kinds;
  for (const std::string& e : alice_->events()) {
    if (e.find(R"("type":"sidebarChanged")") != std::string::npos) kinds.push_back("sidebar");
    if (e.find(R"("type":"profileChanged")") != std::string::npos) kinds.push_back("profile");
  }
  // Searches from the back, so std::next steps to earlier events: a sidebar change found from
  // there came before the last profile change. The assertion in between keeps std::next from
  // stepping past the end.
  auto last_profile = std::find(kinds.rbegin(), kinds.rend(), "profile");
  ASSERT_NE(last_profile, kinds.rend());
  EXPECT_NE(std::find(std::next(last_profile), kinds.rend(), "sidebar"), kinds.rend());
  ASSERT_TRUE(linked_->meeting_state().next_event);
  // The chained meeting's second part is the next event to start.
  EXPECT_EQ(linked_->meeting_state().next_event->starts_at, at(10, 15));
  EXPECT_EQ(linked_->meeting_state().wake_at, at(10, 15));
}

TEST_F(MeetingStatus, WithoutPublishingTheEndIsWithdrawnAndTheNextEventStays) {
  calendar_->events = {busy(at(9, 30), at(10, 30)), busy(at(12, 0), at(13, 0), "Lunch")};
  check();
  // Shows that publishing is on without any preference set, so that the withdrawal below has
  // something to withdraw.
  ASSERT_EQ(alice_->core_->upkeep().meeting_until(alice_->account), at(10, 30));
  alice_->core_->change_prefs([&](manager::LocalPrefs& p) {
    manager::AccountNotifyPrefs n;
    n.account_id = alice_->account;
    n.calendar_status = false;
    p.notifications = {n};
  });
  // Taken after the first check's PUT, so the DELETE is the only request expected from here on.
  const auto mark = Service::get().mark();
  check();
  EXPECT_EQ(meeting_requests(mark), (std::vector<std::string>{"DELETE - 204"}));
  // The end is dropped locally as well as at the service, while the next event, which is not
  // published, is still worked out.
  EXPECT_EQ(alice_->core_->upkeep().meeting_until(alice_->account), std::nullopt);
  ASSERT_TRUE(linked_->meeting_state().next_event);
  EXPECT_EQ(linked_->meeting_state().next_event->title, "Lunch");
}

TEST_F(MeetingStatus, AFailedPublishIsSentAgainAtTheNextCheck) {
  // Gets the first check's DELETE out of the way, so the lists below hold nothing but the PUT.
  check();
  calendar_->events = {busy(at(9, 30), at(10, 30))};
  // Without "times" the script answers one request: the second PUT below gets the service's own
  // 204.
  Service::get().script(R"({"route":"PUT /api/v1/me/meeting","status":500})");
  auto mark = Service::get().mark();
  common::LogCapture logs;
  check();
  EXPECT_EQ(meeting_requests(mark), (std::vector<std::string>{R"(PUT {"until":"2026-03-02T10:30:00Z"} 500)"}));
  EXPECT_TRUE(logs.contains("meeting status not published"));
  mark = Service::get().mark();
  // The status is the same as a moment ago, and an unchanged one normally sends nothing. It goes
  // out again because the 500 was not taken as published.
  check();
  EXPECT_EQ(meeting_requests(mark), (std::vector<std::string>{R"(PUT {"until":"2026-03-02T10:30:00Z"} 204)"}));
}

TEST_F(MeetingStatus, AWakeDuringACheckEndsTheNextWaitAtOnce) {
  int woken = 0;
  calendar_->during = [&] {
    // Wakes during the first listing only; a wake in each listing would keep the checks going
    // without end.
    if (woken++ == 0) wake_meeting_status(*alice_->core_);
  };
  boost::asio::co_spawn(alice_->core_->executor(), meeting_status_task(alice_->core_, clock_),
                        boost::asio::detached);
  // Polls in real time for up to 5 s (1000 times 5 ms) and returns the count reached, so a missing
  // check shows as a wrong number and not as a hang.
  auto waits_for = [&](int listings) {
    for (int i = 0; i < 1000 && calendar_->listings < listings; ++i) std::this_thread::sleep_for(5ms);
    return calendar_->listings.load();
  };
  // Spends the full 5 real seconds on purpose: the task waits on the fake clock, which has not
  // moved, so no listing may happen.
  EXPECT_EQ(waits_for(1), 0);  // the first 5 s
  clock_.advance(5s);
  // The wake raised inside the first check: a second check follows without the clock moving.
  EXPECT_EQ(waits_for(2), 2);
  // Real time for a third check to show up if the one wake were to count twice.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calendar_->listings.load(), 2);
  // This wake comes while the task is waiting, not checking, and ends that wait too with the clock
  // standing still.
  wake_meeting_status(*alice_->core_);
  EXPECT_EQ(waits_for(3), 3);
}

}  // namespace
}  // namespace talvenor::features::calls
