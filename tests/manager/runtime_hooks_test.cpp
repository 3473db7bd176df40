/*
 * Drives the hooks through which an account's runtime reports, over a client core in a temporary
 * directory, and checks the events, account file and secrets that result. HookedCore installs the
 * sample accounts and collects the core's events in order, under a mutex because the core's own
 * thread reports as well. A test makes hooks for an account, passes messages to handle() and reads
 * the outcome, waiting for an event where the work goes on after the call. Making hooks also makes
 * them the current ones of their account, so earlier hooks fall silent. The badge total and the
 * notification filter are tested on plain values without a core.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/runtime_hooks.hpp"
#include "sample_record.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

using state::AccountRecord;

// An absent file reads as "(missing)", so a comparison fails with a readable text.
std::string contents(const std::filesystem::path& path) {
  return read_whole_file(path).value().value_or("(missing)");
}

common::Timestamp at(std::string_view rfc3339) {
  return common::parse_rfc3339(rfc3339).value();
}

// A core over a temporary directory whose accounts each run an inactive runtime (it never
// connects), the hooks' events collected.
struct HookedCore {
  explicit HookedCore(std::vector<AccountRecord> records) {
    CoreConfig config;
    config.data_dir = dir.path();
    config.auto_activate = false;
    config.secret_store = secrets;
    core = make_core(config, [this](views::CoreEvent e) {
             std::lock_guard lock(mutex);
             events.push_back(std::move(e));
             changed.notify_all();
           }, {}).value();
    for (AccountRecord& r : records) {
      // Nothing listens there: a runtime that connected would only fail.
      r.environment.issuer = *net::validate_service_url("https://127.0.0.1:9");
      r.environment.talvenor = r.environment.issuer;
      // The wipe test later checks that this secret is gone.
      EXPECT_TRUE(secrets->set(session_key(r.id), "session-token"));
      auto installed = install_account(*core, r, std::nullopt);
      EXPECT_TRUE(installed) << state::fmt_core_error(installed.error());
    }
    // Drops the events caused by the installs, so a test starts from an empty list.
    clear();
  }
  // The runtime identifier is new on each call, so a second call for the same account retires the
  // hooks of the first.
  std::shared_ptr<engine::RuntimeHooks> hooks(const common::Uuid& account) {
    return make_runtime_hooks(core, account, common::new_uuid_v7());
  }
  // Keeps the order of arrival, so a test can compare the whole sequence and notice surplus events
  // too.
  std::vector<std::string_view> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(views::core_event_type(e));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  // Waits for an event of the type; the bound only keeps a broken test from hanging.
  bool wait_for(std::string_view type) {
    std::unique_lock lock(mutex);
    // The predicate looks through everything since the last clear(), so an event that arrived
    // before the wait still counts.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events)
        if (views::core_event_type(e) == type) return true;
      return false;
    });
  }

  testing::TempDir dir;
  // Uses `dir`, which must stay declared above it because members are initialized in declaration
  // order.
  std::shared_ptr<net::SecretStore> secrets =
      std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<views::CoreEvent> events;
  // Declared last and so destroyed first: this reference is dropped while the mutex and the list
  // used by the event callback still exist.
  std::shared_ptr<ClientCore> core;
};

// The number goes into the first byte, whereas testing::record uses the last, so uuid(2) is not
// the identifier of record 2.
common::Uuid uuid(std::uint8_t n) {
  common::Uuid id;
  id.bytes[0] = n;
  return id;
}

engine::HookMessage connection(const common::Uuid& account, state::ConnectionState s) {
  return engine::CoreEvent{engine::event::ConnectionChanged{account, s}};
}

TEST(RuntimeHooks, OnlyTheCurrentRuntimeOfAListedAccountIsHeard) {
  const AccountRecord a = testing::record(1);
  HookedCore hooked({a});
  auto current = hooked.hooks(a.id);
  current->handle(connection(a.id, state::ConnectionState::Online));
  // One connection report gives three events in this order. They are read right after handle()
  // returns, without a wait.
  EXPECT_EQ(hooked.types(),
            (std::vector<std::string_view>{"connectionChanged", "accountsChanged", "allChanged"}));
  hooked.clear();
  current->handle(engine::CoreEvent{engine::event::ImagesChanged{{a.id}}});
  EXPECT_EQ(hooked.types(), std::vector<std::string_view>{"imagesChanged"});

  // A restart replaced the runtime: the old one's reports no longer count.
  hooked.clear();
  // Creating the new hooks is enough to retire the old ones, although `current` is still held and
  // can still be called.
  auto replacement = make_runtime_hooks(hooked.core, a.id, uuid(2));
  current->handle(connection(a.id, state::ConnectionState::Offline));
  EXPECT_TRUE(hooked.types().empty());
  replacement->handle(engine::CoreEvent{engine::event::ImagesChanged{{a.id}}});
  EXPECT_EQ(hooked.types(), std::vector<std::string_view>{"imagesChanged"});

  // An account that is not listed, and a core that is gone, drop everything.
  hooked.clear();
  const common::Uuid stranger = testing::record(9).id;
  make_runtime_hooks(hooked.core, stranger, uuid(3))
      ->handle(engine::CoreEvent{engine::event::ImagesChanged{{stranger}}});
  EXPECT_TRUE(hooked.types().empty());
  // An unset weak_ptr locks to null just as one whose core has ended, so this case needs no second
  // core.
  std::weak_ptr<ClientCore> gone;
  make_runtime_hooks(gone, a.id, uuid(4))->handle(connection(a.id, state::ConnectionState::Online));
  EXPECT_TRUE(hooked.types().empty());
}

TEST(RuntimeHooks, AManagedGuestGoingOfflineFirstUpdatesTotalsAndSavedItems) {
  AccountRecord guest = testing::record(1);
  guest.managed_guest = true;
  HookedCore hooked({guest});
  auto hooks = hooked.hooks(guest.id);
  hooks->handle(connection(guest.id, state::ConnectionState::Offline));
  // The first two events are the guest's addition; the other three are those an ordinary account
  // gives.
  EXPECT_EQ(hooked.types(),
            (std::vector<std::string_view>{"allChanged", "savedChanged", "connectionChanged",
                                           "accountsChanged", "allChanged"}));
}

TEST(RuntimeHooks, TheBadgeLeavesOutGuestsThatAreNotOnlineAndSaturates) {
  views::AccountsView view;
  auto row = [](bool guest, state::ConnectionState c, std::uint32_t mentions, bool unread) {
    views::AccountView r;
    r.guest = guest;
    r.connection = c;
    r.badge = {mentions, unread};
    return r;
  };
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // The offline ordinary account gives max - 1, the offline guest is skipped, and the online
  // guest's 2 would make max + 1, which is held at max instead of wrapping to 0. Unread stays
  // false because the only unread row is the skipped guest.
  view.accounts = {row(false, state::ConnectionState::Offline, max - 1, false),
                   row(true, state::ConnectionState::Offline, 5, true),
                   row(true, state::ConnectionState::Online, 2, false)};
  EXPECT_EQ(badge_total(view), (views::BadgeCounts{max, false}));
  // Removes the online guest. The remaining max - 1 shows that the offline guest's 5 mentions are
  // not counted.
  view.accounts.pop_back();
  EXPECT_EQ(badge_total(view), (views::BadgeCounts{max - 1, false}));
}

TEST(RuntimeHooks, TheNotificationFilter) {
  // Monday 2024-01-08, offset +60: 22:00 UTC is 23:00 local.
  const common::Timestamp now = at("2024-01-08T22:00:00Z");
  // Minutes of the local day: 22 * 60 = 1320 and 6 * 60 = 360. An end below the start gives two
  // parts of the same listed day, before 06:00 and from 22:00 on. The current local day decides,
  // not the day the night began, so Monday 05:59 passes and Tuesday 05:00 does not.
  const WorkHours night{{1}, 1320, 360};  // Monday 22:00 to 06:00
  // Applies one change to default preferences, so a case departs from the defaults in a single
  // setting.
  auto prefs = [](auto change) {
    AccountNotifyPrefs p;
    change(p);
    return std::optional<AccountNotifyPrefs>(p);
  };
  auto plus = [&](std::int64_t micros) { return common::Timestamp{now.micros + micros}; };
  struct Case {
    const char* name;
    std::optional<AccountNotifyPrefs> prefs;
    bool mentions_me;
    // Both are end times. Do not disturb hides while its end lies after `now`: an end equal to
    // `now` shows, one microsecond later hides.
    std::optional<common::Timestamp> dnd, meeting;
    common::Timestamp now;
    bool shown;
  };
  // Having no entry is not the same as having no filter, as do not disturb and a meeting still
  // hide. A mention does not get past level none or a disabled account. Equal start and end make
  // an empty window: 09:00 UTC is 10:00 local, minute 600, and 600 to 600 still hides.
  const Case cases[] = {
      {"no entry", std::nullopt, false, {}, {}, now, true},
      {"no entry, do not disturb", std::nullopt, false, plus(1), {}, now, false},
      {"no entry, meeting", std::nullopt, false, {}, plus(1), now, false},
      {"meeting without calendar status", prefs([](auto& p) { p.calendar_status = false; }),
       false, {}, plus(1), now, true},
      {"level none", prefs([](auto& p) { p.level = NotifyLevel::None; }), true, {}, {}, now, false},
      {"mentions, not me", prefs([](auto& p) { p.level = NotifyLevel::Mentions; }), false, {}, {},
       now, false},
      {"mentions, me", prefs([](auto& p) { p.level = NotifyLevel::Mentions; }), true, {}, {}, now,
       true},
      {"disabled", prefs([](auto& p) { p.enabled = false; }), true, {}, {}, now, false},
      {"muted until now", prefs([&](auto& p) { p.muted_until = now; }), false, {}, {}, now, true},
      {"muted a microsecond more", prefs([&](auto& p) { p.muted_until = plus(1); }), false, {}, {},
       now, false},
      {"do not disturb ended", prefs([](auto&) {}), false, now, {}, now, true},
      {"23:00 inside the night", prefs([&](auto& p) { p.work_hours = night; }), false, {}, {}, now,
       true},
      {"05:59 on Monday", prefs([&](auto& p) { p.work_hours = night; }), false, {}, {},
       at("2024-01-08T04:59:00Z"), true},
      {"06:00 on Monday", prefs([&](auto& p) { p.work_hours = night; }), false, {}, {},
       at("2024-01-08T05:00:00Z"), false},
      {"21:59 on Monday", prefs([&](auto& p) { p.work_hours = night; }), false, {}, {},
       at("2024-01-08T20:59:00Z"), false},
      {"Tuesday 05:00 is not a listed day", prefs([&](auto& p) { p.work_hours = night; }), false,
       {}, {}, at("2024-01-09T04:00:00Z"), false},
      {"start equal to end", prefs([](auto& p) { p.work_hours = WorkHours{{1}, 600, 600}; }),
       false, {}, {}, at("2024-01-08T09:00:00Z"), false},
  };
  for (const Case& c : cases) {
    // The last value is the offset in minutes, shared by the whole table. It turns 20:59 UTC into
    // 21:59 local, minute 1319, one short of the start at 1320.
    NotifyCheck check{c.prefs, c.mentions_me, c.dnd, c.meeting, c.now, 60};
    EXPECT_EQ(notification_passes(check), c.shown) << c.name;
  }
}

TEST(RuntimeHooks, NotificationsOfTheCoreAreFilteredByItsPreferences) {
  const AccountRecord a = testing::record(1);
  HookedCore hooked({a});
  auto hooks = hooked.hooks(a.id);
  engine::MessageNotification n;
  n.account_id = a.id;
  n.author.name = "Ann";
  n.body = "hello";
  // The account has no preference entry yet, so the notification passes.
  hooks->handle(n);
  ASSERT_EQ(hooked.types(), std::vector<std::string_view>{"notify"});
  const auto& shown = std::get<views::event::Notify>(hooked.events[0].value).notification;
  EXPECT_EQ(shown.author.name, "Ann");
  EXPECT_EQ(shown.body, "hello");

  hooked.clear();
  // The hooks made earlier are used again after this change, which shows that preferences are read
  // for each notification and not fixed when the hooks are made.
  ASSERT_TRUE(hooked.core->update_prefs([&](LocalPrefs& p) {
    AccountNotifyPrefs off;
    off.account_id = a.id;
    off.enabled = false;
    p.notifications.push_back(off);
  }));
  // Drops whatever the update itself reported, so only the notification is judged.
  hooked.clear();
  hooks->handle(n);
  EXPECT_TRUE(hooked.types().empty());
}

TEST(RuntimeHooks, AValidMoveRewritesTheAccountListAndAnInvalidOneDoesNot) {
  const AccountRecord a = testing::record(1);
  HookedCore hooked({a});
  auto hooks = hooked.hooks(a.id);
  const auto file = hooked.dir.path() / "accounts.json";
  const std::string before = contents(file);

  // This address does not pass as a service URL, so the file has to stay exactly as it was.
  hooks->handle(engine::SessionEndRequest{a.id, engine::SessionMoved{"ftp://elsewhere"}});
  EXPECT_EQ(contents(file), before);

  hooks->handle(engine::SessionEndRequest{a.id, engine::SessionMoved{"https://chat2.example"}});
  // Read back from disk, so the move must have been saved by the time handle() returned.
  auto records = state::parse_accounts_json(contents(file)).value();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].environment.talvenor);
  EXPECT_EQ(records[0].environment.talvenor->url, "https://chat2.example");
  // Nothing was cleared since the constructor, so neither move emitted an event.
  EXPECT_TRUE(hooked.types().empty());
}

TEST(RuntimeHooks, TwoExpiryReportsStartOneRenewalAndOtherEndsForgetTheExpiry) {
  const AccountRecord a = testing::record(1);
  HookedCore hooked({a});
  auto hooks = hooked.hooks(a.id);
  // Has to exist before the reports are posted, or the renewal's log line could be missed.
  common::LogCapture log;
  // Both reports in one step of the core's thread, as a runtime makes them: the renewal task
  // cannot have ended in between.
  boost::asio::post(hooked.core->executor(), [&] {
    hooks->handle(engine::SessionEndRequest{a.id, engine::SessionExpired{}});
    hooks->handle(engine::SessionEndRequest{a.id, engine::SessionExpired{}});
  });
  // The renewal fails (the identity provider cannot be reached) and tells the rail.
  ASSERT_TRUE(hooked.wait_for("accountsChanged"));
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == "expired session renewal failed"; }),
            1);
  // A failed renewal stops being under way but leaves the account expired, until another kind of
  // session end clears that.
  EXPECT_TRUE(hooked.core->upkeep().is_expired(a.id));
  EXPECT_FALSE(hooked.core->upkeep().is_renewing(a.id));

  hooked.clear();
  // Without the wipe flag a revocation forgets the expiry and keeps the account, as the lookup at
  // the end confirms.
  hooks->handle(engine::SessionEndRequest{a.id, engine::SessionRevoked{false}});
  EXPECT_FALSE(hooked.core->upkeep().is_expired(a.id));
  hooks->handle(engine::SessionEndRequest{a.id, engine::SessionUnauthorized{}});
  EXPECT_EQ(hooked.types(),
            (std::vector<std::string_view>{"accountsChanged", "accountsChanged"}));
  EXPECT_TRUE(hooked.core->lookup_account(a.id));
}

TEST(RuntimeHooks, ARevocationWithWipeRemovesTheAccountAndSaysSo) {
  const AccountRecord a = testing::record(1);
  // A second account shows that the wipe takes only the one it names.
  const AccountRecord b = testing::record(2);
  HookedCore hooked({a, b});
  const auto database = store::account_store_path(hooked.dir.path(), a.id);
  // Without this, the later check that the database is gone would also pass if it had never been
  // created.
  ASSERT_TRUE(std::filesystem::exists(database));
  hooked.hooks(a.id)->handle(engine::SessionEndRequest{a.id, engine::SessionRevoked{true}});
  // The removal goes on after handle() returns, and the checks below need it finished, so they
  // have to follow this wait.
  ASSERT_TRUE(hooked.wait_for("accountWiped"));
  EXPECT_EQ(hooked.core->lookup_account(a.id).error(), state::CoreError::unknown_account());
  EXPECT_FALSE(std::filesystem::exists(database));
  EXPECT_EQ(hooked.secrets->get(session_key(a.id)).value(), std::nullopt);
  auto listed = state::parse_accounts_json(contents(hooked.dir.path() / "accounts.json")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, b.id);
  // accountWiped has to be the last event, since std::get throws when the variant holds another
  // type.
  const auto& wiped = hooked.events.back();
  EXPECT_EQ(std::get<views::event::AccountWiped>(wiped.value).account_id, a.id);
}

}  // namespace
}  // namespace talvenor::manager
