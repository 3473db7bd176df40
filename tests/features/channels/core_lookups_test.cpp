// The lookups, guest checks, avatar requests and sidebar over a core whose accounts the test puts
// in place: in-memory states, one with a command queue the test reads in the runtime's stead.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "engine/doorbell.hpp"
#include "net/secret_store.hpp"
#include "features/channels/details.hpp"
#include "features/channels/lookups.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/guest_access.hpp"
#include "state_fixture.hpp"

namespace talvenor::features::channels {
namespace {

using model::ChannelKind;
using testing::id;
using testing::StateBuilder;

std::string text_of(const state::CoreError& e) { return state::fmt_core_error(e); }

// Entries are appended straight to the core instead of being opened from a store, so every lookup
// sees exactly the state the test built.
class CoreLookups : public ::testing::Test {
 protected:
  CoreLookups() {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-channel-lookups-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    manager::CoreConfig config;
    config.data_dir = dir;
    config.secret_store = std::make_shared<net::FileSecretStore>(dir / "secrets");
    core = manager::make_core(config, {}, {}).value();
    // The clock reads the member on each call, so leases are always judged against the fixture's
    // fixed time.
    core->set_clock([this] { return now; });
  }
  ~CoreLookups() override {
    // The core is released before its directory is deleted, and also before the io_context, which
    // the queues of its entries use.
    core.reset();
    std::filesystem::remove_all(dir);
  }

  // Account n with the given state; with `runtime`, a command queue the test reads.
  void add(int n, state::AccountState s, bool managed_guest = false, bool runtime = false) {
    manager::AccountEntry e;
    e.record.id = account(n);
    e.record.user_id = id(1);
    e.record.managed_guest = managed_guest;
    // The state is filled with or without a runtime: an account can have readable channels and
    // still have no one to take commands.
    e.runtime_state->value = std::move(s);
    if (runtime) {
      // The io_context is never run in these tests, so nothing consumes the queue. Commands wait
      // there, up to 16 of them, until the test receives them.
      auto pair = engine::make_queue<engine::EngineCommand>(
          io.get_executor(), 16, std::make_shared<engine::Doorbell>(io.get_executor()));
      e.runtime = engine::RuntimeHandle{pair.sender, e.runtime_state, nullptr, nullptr};
      // Only accounts with a runtime add a receiver, so the index follows the order of those add()
      // calls and not the account number.
      commands.push_back(std::move(pair.receiver));
    }
    core->append_entry(std::move(e));
  }
  // The number fills a single byte, so it must stay within 0 to 255. The first byte marks these
  // ids as accounts.
  static common::Uuid account(int n) {
    common::Uuid u;
    u.bytes[0] = 0xac;
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
  }
  // Replaces the account's whole lease. No `until` means a lease without end, and each project
  // entry maps a channel to the end of its own grant, where no value again means no end.
  void lease(int n, std::optional<common::Timestamp> until,
             std::map<common::Uuid, std::optional<common::Timestamp>> projects = {}) {
    core->change_prefs([&](manager::LocalPrefs& p) {
      p.guest_leases[account(n)] = manager::GuestLease{{}, until, std::move(projects)};
    });
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  std::shared_ptr<manager::ClientCore> core;
  std::vector<engine::QueueReceiver<engine::EngineCommand>> commands;
  common::Timestamp now{1'800'000'000'000'000};
};

TEST_F(CoreLookups, ChannelsPeopleAndConversationsComeFromTheState) {
  StateBuilder b;
  b.me().user(2, "Ann").user(3, "Bo");
  // Channels 1 and 3 are both conversations with user 2. The first belongs to a guest project, so
  // the search below has to pass it over and give channel 3, id 103.
  b.channel(1, ChannelKind::Dm, std::nullopt, {1, 2}).guest_project = id(60);  // not reused
  // The only conversation that includes user 3 is this group, which does not count as a dm, so the
  // search for user 3 finds nothing.
  b.channel(2, ChannelKind::Group, std::nullopt, {1, 2, 3});
  b.channel(3, ChannelKind::Dm, std::nullopt, {1, 2});
  b.channel(4, ChannelKind::Private, "ops");
  add(1, b.s);
  // An empty state, without a profile. The account's record does carry user id 1, yet the own user
  // id comes back empty, which shows that it is read from the state.
  add(2, StateBuilder{}.s);

  EXPECT_EQ(find_channel(*core, account(1), id(104)), ChannelKind::Private);
  EXPECT_EQ(text_of(find_channel(*core, account(1), id(105)).error()), "invalid: unknown channel");
  EXPECT_EQ(text_of(find_channel(*core, account(9), id(104)).error()), "unknown account");
  EXPECT_EQ(find_dm_channel_with(*core, account(1), id(2)), id(103));
  EXPECT_EQ(find_dm_channel_with(*core, account(1), id(3)), std::nullopt);
  EXPECT_EQ(account_own_user_id(*core, account(1)), id(1));
  EXPECT_EQ(account_own_user_id(*core, account(2)), std::nullopt);

  // The given records win over the directory; one record a given user, the user's own marked.
  model::User renamed;
  renamed.id = id(2);
  renamed.display_name = "Ann Renamed";
  model::User me = b.s.users.at(id(1));
  // User 2 is given twice, so three results are expected, in the given order. Her directory name
  // is "Ann", and the given "Ann Renamed" has to replace it.
  std::vector<model::User> given = {renamed, me, renamed};
  auto people = resolve_people(*core, account(1), given);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ((*people)[0].name, "Ann Renamed");
  EXPECT_FALSE((*people)[0].is_me);
  EXPECT_TRUE((*people)[1].is_me);
  EXPECT_EQ((*people)[2], (*people)[0]);
  EXPECT_TRUE(resolve_people(*core, account(1), {})->empty());
}

TEST_F(CoreLookups, ManagedGuestsAndTheirLeases) {
  StateBuilder b;
  b.channel(1, ChannelKind::Private, "project");
  b.channel(2, ChannelKind::Private, "other");
  // Every account below is online, so the different outcomes come from the guest flag, the lease,
  // the runtime and the profile alone.
  b.s.connection = state::ConnectionState::Online;
  add(1, b.s);                      // not a guest
  add(2, b.s, true);                // lease ends exactly now
  add(3, b.s, true);                // lease without end, no runtime
  add(4, b.s, true, true);          // online, but not as its own guest user
  // Copied after the connection was set, so it is online as well; the profile is the only thing it
  // adds.
  StateBuilder guest = b;
  guest.me(model::Role::Guest);
  add(5, guest.s, true, true);      // online as its own guest user
  // The boundary: a lease that ends at the current time has already ended.
  lease(2, now);
  lease(3, std::nullopt);
  // The lease runs for another hour, 3,600,000,000 microseconds, but the grant for channel 102
  // ends now. Grants end on their own, whatever the lease still allows.
  lease(5, common::Timestamp{now.micros + 3'600'000'000},
        {{id(101), std::nullopt}, {id(102), now}});

  struct Case {
    int account;
    std::string usable;
  };
  // Account 4 has a runtime and no lease, and is still refused because its state has no guest
  // profile. Account 9 does not exist and gives the same error as the ended lease of account 2.
  const Case cases[] = {{1, ""}, {2, "unknown account"}, {3, "sign in required"},
                        {4, "sign in required"}, {5, ""}, {9, "unknown account"}};
  for (const Case& c : cases) {
    auto ok = manager::ensure_account_usable(*core, account(c.account));
    EXPECT_EQ(ok ? "" : text_of(ok.error()), c.usable) << c.account;
  }
  // The lookups count a lease that ended as an unknown account too.
  EXPECT_EQ(text_of(find_channel(*core, account(2), id(101)).error()), "unknown account");
  // Finding a channel asks for less than using the account: account 3 needs a sign-in above, yet
  // its stored channels can still be looked up.
  EXPECT_TRUE(find_channel(*core, account(3), id(101)));

  // A grant without end passes; one ending now, or none, has ended; no lease, no check.
  EXPECT_TRUE(manager::ensure_guest_channel_access(*core, account(5), id(101)));
  EXPECT_EQ(text_of(manager::ensure_guest_channel_access(*core, account(5), id(102)).error()),
            "invalid: guest_access_ended");
  // Account 3 has a lease with an empty project map, so no channel is granted, even though the
  // lease itself has no end.
  EXPECT_EQ(text_of(manager::ensure_guest_channel_access(*core, account(3), id(101)).error()),
            "invalid: guest_access_ended");
  EXPECT_TRUE(manager::ensure_guest_channel_access(*core, account(1), id(102)));

  // Resolving combines both checks: the account must be usable and the channel granted. Account 5
  // fails on the grant for channel 102, account 4 already on the sign-in.
  EXPECT_TRUE(resolve_channel(*core, account(5), id(101)));
  EXPECT_EQ(text_of(resolve_channel(*core, account(5), id(102)).error()),
            "invalid: guest_access_ended");
  EXPECT_EQ(text_of(resolve_channel(*core, account(4), id(101)).error()), "sign in required");
  EXPECT_EQ(text_of(build_sidebar(*core, account(2)).error()), "unknown account");
  EXPECT_TRUE(build_sidebar(*core, account(5)));
}

TEST_F(CoreLookups, AvatarsAreAskedOnceForWhatIsMissing) {
  StateBuilder b;
  b.me().user(2, "Ann").user(3, "Bo").user(4, "Cy").user(5, "Di").user(6, "Ed");
  b.s.users[id(2)].avatar_url = "/media/ann.png";
  b.s.users[id(3)].avatar_url = "/media/bo-new.png";
  // The stored picture belongs to the old address, so user 3 has to be asked for again. User 4's
  // stored address matches the current one and needs nothing.
  b.s.avatars[id(3)] = {"/media/bo-old.png", "data:image/png;base64,AA=="};
  b.s.users[id(4)].avatar_url = "/media/cy.png";
  b.s.avatars[id(4)] = {"/media/cy.png", "data:image/png;base64,AA=="};
  b.s.users[id(5)].avatar_url = "/media/broken.png";
  // An address listed here is not requested, although user 5 has no stored avatar.
  b.s.pictures.insert("/media/broken.png");
  add(1, b.s, false, true);
  add(2, b.s);  // no runtime: nothing is asked, nothing fails

  // Of these seven, only users 2 and 3 are left: 6 has no avatar address, 4 is up to date, 5 is
  // ruled out by its address, 77 is unknown, and 2 appears twice but counts once.
  const std::vector<common::Uuid> wanted = {id(3), id(6), id(2), id(4), id(5), id(2), id(77)};
  request_user_avatars(*core, account(1), wanted);
  // Neither this call nor the next has a result to check; they only have to return without sending
  // anything or failing.
  request_user_avatars(*core, account(2), wanted);
  request_user_avatars(*core, account(9), wanted);
  auto polled = commands[0].try_receive();
  ASSERT_EQ(polled.state, engine::PollState::Item);
  const auto* load = std::get_if<engine::cmd::LoadAvatars>(&*polled.item);
  ASSERT_TRUE(load);
  // The order is by user id and not as wanted, where 3 came before 2.
  const std::vector<std::pair<common::Uuid, std::string>> expected = {
      {id(2), "/media/ann.png"}, {id(3), "/media/bo-new.png"}};
  EXPECT_EQ(load->avatars, expected);
  // Both users travelled in one command, so a second receive finds the queue empty.
  EXPECT_EQ(commands[0].try_receive().state, engine::PollState::Empty);

  // Nothing missing: nothing sent.
  request_user_avatars(*core, account(1), std::vector<common::Uuid>{id(4), id(6)});
  EXPECT_EQ(commands[0].try_receive().state, engine::PollState::Empty);
}

TEST_F(CoreLookups, TheSidebarCarriesTheNextEventOfTheLinkedServices) {
  add(1, StateBuilder{}.me().s);
  // No linked services are registered yet, and the sidebar is built all the same. Adding an empty
  // record afterwards changes nothing; the event appears only once the meeting state is set.
  EXPECT_EQ(build_sidebar(*core, account(1))->next_event, std::nullopt);
  auto record = core->integrations().add(account(1), std::make_shared<manager::Integrations>());
  EXPECT_EQ(build_sidebar(*core, account(1))->next_event, std::nullopt);
  record->set_meeting_state({.next_event = manager::NextEvent{"Stand-up", std::nullopt, now}});
  const auto view = build_sidebar(*core, account(1));
  ASSERT_TRUE(view);
  // The view orders its fields differently from the event: the time is second here and third
  // there.
  EXPECT_EQ(view->next_event, (NextEventView{"Stand-up", now, std::nullopt}));
  EXPECT_EQ(view->company_name, "Acme");
  EXPECT_EQ(text_of(build_sidebar(*core, account(9)).error()), "unknown account");
}

}  // namespace
}  // namespace talvenor::features::channels
