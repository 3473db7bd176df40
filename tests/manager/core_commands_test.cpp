/*
 * Checks the commands that change something at the service and then tell the account's runtime, as
 * well as the task that sets do-not-disturb from work hours. Commands run against a service peer
 * that records requests, with Recorder standing in for the account's REST client and runtime. The
 * shared rule is the order: input is checked, the account is looked up, the service is asked and
 * only then does the runtime get its command. The schedule tests use a fake clock, first for the
 * task's timing and then for one full pass over a real core.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/core_commands.hpp"
#include "support/fakes.hpp"
#include "support/service_peer.hpp"
#include "sample_record.hpp"
#include "temp_dir.hpp"

namespace talvenor::manager {
namespace {

namespace asio = boost::asio;
using state::CoreError;

// A malformed time makes value() throw, so a typing error in a test fails at once.
common::Timestamp at(std::string_view rfc3339) { return common::parse_rfc3339(rfc3339).value(); }

// An account access over Alice's REST client that records what reaches the runtime.
struct Recorder {
  explicit Recorder(talvenor::testing::ServicePeer& peer) : api(peer.api("token-alice")) {}
  // The functions capture this, so the recorder must outlive the access and any coroutine that
  // uses it. Accesses made by later calls share the same counters and switches.
  AccountAccess access() {
    AccountAccess a;
    a.rest_client = [this](const common::Uuid&) -> state::Result<engine::ApiClient> {
      // Counted before the refusal, so a lookup of an unknown account counts as well.
      ++lookups;
      if (unknown) return std::unexpected(CoreError::unknown_account());
      return api;
    };
    a.send_command = [this](const common::Uuid&,
                            engine::EngineCommand c) -> asio::awaitable<state::Result<void>> {
      // A stopped runtime fails the command and records nothing.
      if (stopped) co_return std::unexpected(CoreError::runtime_stopped());
      commands.push_back(std::move(c));
      co_return state::Result<void>();
    };
    return a;
  }
  engine::ApiClient api;
  int lookups = 0;
  bool unknown = false;
  bool stopped = false;
  std::vector<engine::EngineCommand> commands;
};

TEST(CoreCommandsAgainstTheService, StatusIsCheckedThenSentThenHandedToTheRuntime) {
  talvenor::testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  Recorder rec(peer);
  // The recorder ignores the id, so a default one will do.
  const common::Uuid account;

  auto done = peer.run(set_status_command(rec.access(), account, "  lunch ", "🍔", std::nullopt));
  ASSERT_TRUE(done) << state::fmt_core_error(done.error());
  auto puts = peer.requests("PUT", "/api/v1/me/status");
  ASSERT_EQ(puts.size(), 1u);
  // The text arrives trimmed, and a status without an end sends no field for it.
  EXPECT_EQ(puts[0].body, R"({"text":"lunch","emoji":"🍔"})");
  ASSERT_EQ(rec.commands.size(), 1u);
  EXPECT_EQ(std::get<engine::cmd::SetStatus>(rec.commands[0]).status,
            (model::UserStatus{"lunch", "🍔", std::nullopt}));

  // Spaces only and an empty emoji clear the status; a given end is dropped with it.
  ASSERT_TRUE(peer.run(set_status_command(rec.access(), account, " \t ", "",
                                          at("2030-01-01T10:00:00Z"))));
  auto deletes = peer.requests("DELETE", "/api/v1/me/status");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, std::nullopt);
  ASSERT_EQ(rec.commands.size(), 2u);
  EXPECT_EQ(std::get<engine::cmd::SetStatus>(rec.commands[1]).status, std::nullopt);

  // Refused before the account is looked up, even for an unknown one.
  rec.unknown = true;
  struct Bad {
    std::optional<std::string> text, emoji;
    const char* message;
  };
  // 101 characters are one over the limit. The no-break space before the emoji is refused, not
  // quietly dropped.
  const Bad bad[] = {{std::string(101, 'x'), std::nullopt, "invalid: longer than 100"},
                     {std::nullopt, ":)", "invalid: has an invalid format"},
                     {std::nullopt, "\u00a0🍔", "invalid: contains a character that is not allowed"}};
  for (const Bad& b : bad) {
    auto refused = peer.run(set_status_command(rec.access(), account, b.text, b.emoji, {}));
    ASSERT_FALSE(refused) << b.message;
    EXPECT_EQ(state::fmt_core_error(refused.error()), b.message);
  }
  // The two accepted commands made the two lookups; the three refused ones added none.
  EXPECT_EQ(rec.lookups, 2);
  // Valid input gets as far as the lookup and stops there, so the count of PUT requests below
  // stays at 1.
  EXPECT_EQ(peer.run(set_status_command(rec.access(), account, "ok", {}, {})).error(),
            CoreError::unknown_account());
  EXPECT_EQ(peer.requests("PUT", "/api/v1/me/status").size(), 1u);
}

TEST(CoreCommandsAgainstTheService, DoNotDisturbReachesTheServiceFirst) {
  talvenor::testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  Recorder rec(peer);
  const common::Uuid account;
  const auto until = at("2030-01-01T10:00:00Z");

  ASSERT_TRUE(peer.run(set_dnd_command(rec.access(), account, until)));
  ASSERT_TRUE(peer.run(set_dnd_command(rec.access(), account, std::nullopt)));
  ASSERT_EQ(rec.commands.size(), 2u);
  // Both calls reach the runtime as SetDnd, with no end meaning off. At the service they differ: a
  // time is a PUT, off is a DELETE.
  EXPECT_EQ(std::get<engine::cmd::SetDnd>(rec.commands[0]).until, until);
  EXPECT_EQ(std::get<engine::cmd::SetDnd>(rec.commands[1]).until, std::nullopt);
  auto deletes = peer.requests("DELETE", "/api/v1/me/dnd");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, std::nullopt);

  // A runtime that ended after the request: the service holds the value, the command fails.
  rec.stopped = true;
  EXPECT_EQ(peer.run(set_dnd_command(rec.access(), account, until)).error(),
            CoreError::runtime_stopped());
  // The first call and the one with the stopped runtime make two. Switching off in between was a
  // DELETE.
  EXPECT_EQ(peer.requests("PUT", "/api/v1/me/dnd").size(), 2u);

  // A service refusal ends the command before the runtime hears of it.
  rec.stopped = false;
  // The peer is told to answer this PUT with 403, so the count of commands must stay at 2.
  peer.admin(net::http::verb::post, "/script",
             R"({"route":"PUT /api/v1/me/dnd","status":403,)"
             R"("error":{"code":"FORBIDDEN","message":"no"}})");
  EXPECT_FALSE(peer.run(set_dnd_command(rec.access(), account, until)));
  EXPECT_EQ(rec.commands.size(), 2u);
}

TEST(CoreCommandsAgainstTheService, ServerPrefsAndDevices) {
  talvenor::testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  Recorder rec(peer);
  common::Uuid account;
  // The id is not zero because the device list has to repeat it in its reply.
  account.bytes[0] = 7;

  AccountServerPrefs prefs;
  prefs.account_id = account;
  prefs.keywords = {"deploy"};
  ASSERT_TRUE(peer.run(set_server_prefs_command(rec.access(), prefs)));
  auto puts = peer.requests("PUT", "/api/v1/me/prefs");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"keywords":["deploy"],"mail_digest":false})");
  // These preferences go to the service alone; the runtime gets no command.
  EXPECT_TRUE(rec.commands.empty());

  auto list = peer.run(devices_command(rec.access(), account));
  ASSERT_TRUE(list) << state::fmt_core_error(list.error());
  EXPECT_TRUE(list->starts_with(R"({"accountId":"07000000-0000-0000-0000-000000000000",)"
                                R"("devices":[{"id":)"))
      << *list;
  EXPECT_NE(list->find(R"("current":true)"), std::string::npos);

  common::Uuid nobody;
  nobody.bytes[0] = 1;
  auto gone = peer.run(revoke_device_command(rec.access(), account, nobody));
  ASSERT_FALSE(gone);
  // The service's own error code comes through to the caller.
  EXPECT_EQ(gone.error().code, protocol::ErrorCode::NotFound);
  auto deletes = peer.requests("DELETE", "/api/v1/devices/01000000-0000-0000-0000-000000000000");
  ASSERT_EQ(deletes.size(), 1u);
  // Revoking a device asks the service to wipe it too.
  EXPECT_EQ(deletes[0].query, "?wipe=1");

  rec.unknown = true;
  EXPECT_EQ(peer.run(devices_command(rec.access(), account)).error(), CoreError::unknown_account());
}

TEST(DndScheduleTask, PassesEveryMinuteOnTheClockAndEndsWithTheCore) {
  manager::testing::TempDir dir;
  CoreConfig config;
  config.data_dir = dir.path();
  std::shared_ptr<ClientCore> core = start_core(config, {}).value();
  talvenor::testing::FakeClock clock;
  // The access is left without functions. The core has no accounts, so a pass has nothing to call
  // it for.
  AccountAccess access;
  // The test's thread drives this context. poll() runs what is ready and returns without waiting,
  // so the task moves only when the fake clock does.
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, dnd_schedule_task(core, clock, access), [&](std::exception_ptr) {
    ended = true;
  });
  // The first pass comes 60 s after the start, each later one 60 s after the previous ended.
  io.poll();
  EXPECT_EQ(clock.pending_waits(), 1u);
  for (int i = 0; i < 3; ++i) {
    // After 59 seconds the same timer is still waiting, and one more second starts the pass. A
    // timer of any shorter length would already have been replaced here.
    clock.advance(std::chrono::seconds(59));
    io.poll();
    EXPECT_EQ(clock.pending_waits(), 1u);
    clock.advance(std::chrono::seconds(1));
    io.poll();
    EXPECT_FALSE(ended);
    EXPECT_EQ(clock.pending_waits(), 1u);  // the next pass's timer
  }
  // The core's own thread may hold it a moment longer while it lets its last task go: the pass
  // after the core is gone ends the task.
  std::weak_ptr<ClientCore> watch = core;
  core.reset();
  for (int i = 0; i < 5000 && !watch.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(watch.expired());
  // The task notices that the core is gone only when its timer fires, so one more minute is
  // needed.
  clock.advance(std::chrono::seconds(60));
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

// One pass over the core itself: its running accounts, their REST clients and runtimes.
TEST(DndScheduleTask, APassOfTheCoreSetsDoNotDisturbAtTheServiceAndRemembersIt) {
  talvenor::testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  manager::testing::TempDir dir;
  CoreConfig config;
  config.data_dir = dir.path();
  config.auto_activate = false;  // the runtime never connects; its queue still takes SetDnd
  config.secret_store = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
  // The core's HTTP client trusts the service's CA only while it is named.
  const char* before = std::getenv("SSL_CERT_FILE");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  auto made = make_core(config, {}, {});
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  // Checked only after the variable is restored: a failed assertion leaves the test at once and
  // would otherwise pass the changed value on to later tests.
  ASSERT_TRUE(made);
  std::shared_ptr<ClientCore> core = *made;
  state::AccountRecord record = testing::record(1);
  record.environment.talvenor = peer.api("").service;
  // The session is stored before the account is installed, so that the account gets a runtime,
  // which the pass needs for its SetDnd.
  ASSERT_TRUE(config.secret_store->set(session_key(record.id), "token-alice"));
  ASSERT_TRUE(install_account(*core, record, std::nullopt));
  AccountNotifyPrefs office;
  office.account_id = record.id;
  office.dnd_schedule = true;
  // The hours are minutes of the local day: 540 is 09:00 and 1020 is 17:00, on Monday to Friday.
  office.work_hours = WorkHours{{1, 2, 3, 4, 5}, 540, 1020};
  ASSERT_TRUE(core->update_prefs([&](LocalPrefs& p) { p.notifications = {office}; }));
  core->set_utc_offset_minutes(60);

  // It is Friday, 16:00:30 UTC. With the offset of 60 minutes that is 17:00:30 local time, half a
  // minute after work ends. The next work hours start on Monday at 09:00 local time, so
  // do-not-disturb has to last until 08:00 UTC that day.
  talvenor::testing::FakeClock clock(at("2024-01-05T16:00:30Z").micros);
  auto pass = [&] {
    // The pass runs on the core's executor, and get() holds the test until it is finished, so the
    // request and the remembered value can be read right after.
    asio::co_spawn(core->executor(), dnd_schedule_pass(*core, clock, account_access(core)),
                   asio::use_future)
        .get();
  };
  pass();
  auto puts = peer.requests("PUT", "/api/v1/me/dnd");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"until":"2024-01-08T08:00:00Z"})");
  // The core keeps the end it set itself, in the same UTC time as the request.
  EXPECT_EQ(core->upkeep().scheduled_dnd().at(record.id), at("2024-01-08T08:00:00Z"));
}

}  // namespace
}  // namespace talvenor::manager
