// The integrations registry over a core without runtimes: one record per account however many
// ask at once, the calendar's addresses taken from the issuer, the lease check, and what account
// removal does to the entry and to records already handed out.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "features/calls/integrations.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"

namespace talvenor::features::calls {
namespace {

using state::CoreError;

// Declare it before the core in a test: locals are destroyed in reverse order, so the core is gone
// before the directory is removed.
class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/talvenor-calls-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The number ends up in one byte of the id, so it has to stay within 0 to 255 for records to
// differ. The issuer must pass validation, because the result is dereferenced unchecked.
state::AccountRecord record(int n, std::string_view issuer = "https://id.example") {
  state::AccountRecord r;
  r.id.bytes[15] = static_cast<std::uint8_t>(n);
  r.email = "user" + std::to_string(n) + "@example.com";
  r.display_name = "User";
  r.company_name = "Acme";
  r.company_color = "#123456";
  r.environment.issuer = *net::validate_service_url(issuer);
  r.sub = "sub-" + std::to_string(n);
  r.position = static_cast<std::uint32_t>(n);
  return r;
}

// Preferences go in when the core is made, so guest leases are already known when a test opens its
// accounts.
std::shared_ptr<manager::ClientCore> make(const Dir& dir, manager::LocalPrefs prefs = {}) {
  manager::CoreConfig c;
  c.data_dir = dir.path();
  return manager::make_core(std::move(c), {}, std::move(prefs)).value();
}

TEST(Registry, ConcurrentFirstCallsShareOneRecordThatTheCacheThenGives) {
  Dir dir;
  auto core = make(dir);
  const auto r = record(1);
  ASSERT_TRUE(manager::open_account(*core, r, true));
  // Opening the account creates no record, and the cached lookup only looks: it returns null
  // instead of making one.
  EXPECT_EQ(cached_integrations(*core, r.id), nullptr);
  // A race may not show in a single try, so the first call is repeated twenty times.
  for (int round = 0; round < 20; ++round) {
    // Puts the registry back to the state before a first call; without it, later rounds would only
    // read the record of the first.
    core->integrations().remove(r.id);
    // The vector has its full size before any thread starts, so every thread writes its own
    // element and no lock is needed.
    std::vector<std::shared_ptr<Integrations>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got)
      threads.emplace_back([&core, &r, &slot] { slot = integrations_for_account(*core, r.id).value(); });
    // Joining makes the threads' writes visible here, so the slots must not be read earlier.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(cached_integrations(*core, r.id), got[0]);
  }
  // A signed-out account gets its record: the registry asks nothing of the runtime.
  EXPECT_EQ(core->lookup_account(r.id).error(), CoreError::sign_in_required());
}

TEST(Registry, TheIssuerGivesTheCalendarAndTheEnvironmentTheMeetingServer) {
  struct Case {
    const char* issuer;
    const char* meet;  // the environment's, or none
    const char* origin;
    const char* discovery;
  };
  // The first issuer has a path: the origin drops it, the discovery address keeps it. The second
  // is normalised: the host is lowered, the default port 443 disappears, and the trailing slash
  // does not become a double one.
  const Case cases[] = {
      {"http://127.0.0.1:4000/realm", nullptr, "http://127.0.0.1:4000",
       "http://127.0.0.1:4000/realm/.well-known/caldav"},
      {"https://ID.Example:443/", "https://meet.example", "https://id.example",
       "https://id.example/.well-known/caldav"},
  };
  Dir dir;
  auto core = make(dir);
  // Both cases share one core, so each needs an account id of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issuer);
    auto r = record(++n, c.issuer);
    if (c.meet) r.environment.meet = *net::validate_service_url(c.meet);
    ASSERT_TRUE(manager::open_account(*core, r, true));
    auto linked = integrations_for_account(*core, r.id).value();
    auto* calendar = dynamic_cast<CalDavCalendar*>(linked->calendar.get());
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->server_origin, c.origin);
    EXPECT_EQ(calendar->discovery_url, c.discovery);
    // Making the record only works out the addresses; discovery itself has not run yet.
    EXPECT_FALSE(calendar->discovery.has_value());
    EXPECT_NE(linked->drive, nullptr);
    EXPECT_FALSE(linked->drive_ready);
    auto* meet = dynamic_cast<integrations::MeetClient*>(linked->meet.get());
    // A meeting client exists exactly when the environment names a meeting server, so the null
    // check has to agree in both cases.
    EXPECT_EQ(meet != nullptr, c.meet != nullptr);
    if (meet) {
      EXPECT_EQ(meet->server().url, c.meet);
    }
    EXPECT_FALSE(linked->meeting_state().next_event);
    EXPECT_EQ(linked->published_until(), PublishedUntil{NeverSent{}});
    EXPECT_EQ(linked->next_check(), std::nullopt);
  }
}

TEST(Registry, AManagedGuestPastItsLeaseIsUnknownAndNothingIsRegistered) {
  auto leased = record(1);
  leased.managed_guest = true;
  auto unleased = record(2);
  unleased.managed_guest = true;
  const common::Timestamp now{1'700'000'000'000'000};
  manager::LocalPrefs prefs;
  // The lease ended one microsecond before the clock's time. The second guest gets no entry here
  // at all, which is different from an ended lease: that account stays usable.
  prefs.guest_leases[leased.id].until = common::Timestamp{now.micros - 1};
  Dir dir;
  auto core = make(dir, prefs);
  // The clock captures the local by reference, which works because it is declared before the core
  // and outlives it.
  core->set_clock([&] { return now; });
  ASSERT_TRUE(manager::open_account(*core, leased, true));
  ASSERT_TRUE(manager::open_account(*core, unleased, true));
  EXPECT_EQ(integrations_for_account(*core, leased.id).error(), CoreError::unknown_account());
  // The refusal comes before registration, so no record is left behind for the expired guest.
  EXPECT_EQ(cached_integrations(*core, leased.id), nullptr);
  EXPECT_TRUE(integrations_for_account(*core, unleased.id));
  // An account that was never opened gives the same error as one whose lease has ended.
  EXPECT_EQ(integrations_for_account(*core, record(9).id).error(), CoreError::unknown_account());
}

TEST(Registry, RemovalDropsTheEntryWhileHandedOutRecordsKeepWorking) {
  Dir dir;
  auto core = make(dir);
  const auto r = record(1);
  ASSERT_TRUE(manager::open_account(*core, r, true));
  auto before = integrations_for_account(*core, r.id).value();
  auto removed = boost::asio::co_spawn(core->executor(), manager::remove_account(core, r.id, false),
                                       boost::asio::use_future);
  // Waiting here is needed: removal runs on the core's executor, and the checks below are about
  // its end state.
  ASSERT_TRUE(removed.get());
  EXPECT_EQ(cached_integrations(*core, r.id), nullptr);
  EXPECT_EQ(integrations_for_account(*core, r.id).error(), CoreError::unknown_account());

  ASSERT_TRUE(manager::open_account(*core, r, true));
  auto again = integrations_for_account(*core, r.id).value();
  // The old record is still held, so its address cannot be reused and comparing the pointers is
  // reliable.
  EXPECT_NE(again, before);
  // The old record still answers: a free/busy query for nobody needs no request.
  auto asked = boost::asio::co_spawn(core->executor(),
                                     before->calendar->free_busy("t", "a@x.io", {}, {}, {}),
                                     boost::asio::use_future);
  EXPECT_EQ(asked.get().value(), std::vector<FreeBusyResult>{});
}

}  // namespace
}  // namespace talvenor::features::calls
