/*
 * Drives the bridge's dispatcher over a real client core instead of a fake one. For each test the
 * fixture starts a core on a fresh temporary directory, adapts it into the slot the bridge reads,
 * and collects the events the core emits. Commands go in as JSON text and are compared with the
 * exact JSON of their single answer. The tests cover the empty start, preferences that reach the
 * file and raise an event, and the errors for unknown accounts and for commands that are not
 * available yet.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bridge/client_core_adapter.hpp"
#include "harness.hpp"
#include "manager/json_file.hpp"
#include "manager/temp_dir.hpp"

namespace talvenor::bridge {
namespace {

using testing::Answer;

}  // namespace
namespace testing {
// Defined in the namespace of Answer because GoogleTest finds PrintTo by argument-dependent
// lookup; in the unnamed namespace it would be passed over and failures would print raw bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.json; }
}  // namespace testing
namespace {

// The dispatcher over a client core started on an empty data directory.
struct OverClientCore : ::testing::Test {
  manager::testing::TempDir dir;
  // Filled by the callback given to the core. It is declared ahead of slot and so outlives it when
  // the fixture is destroyed.
  std::vector<views::CoreEvent> events;
  boost::asio::io_context io;
  CoreSlot slot;
  // Points into slot and io, so it is declared after both. The shell is null, which limits this
  // fixture to commands that do not need one.
  Bridge bridge{&slot, nullptr, io.get_executor()};

  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can take a started core
  // for granted.
  void SetUp() override {
    manager::CoreConfig config;
    config.data_dir = dir.path();
    auto core = manager::start_core(config, [this](views::CoreEvent e) { events.push_back(e); });
    ASSERT_TRUE(core);
    ASSERT_TRUE(slot.set(adapt_client_core(*core)));
  }

  // Returns the one answer to a command. The resolver goes out of scope before the loop runs, so a
  // spawned task has to hold its own. restart is needed from the second call on: a loop that ran
  // out of work stays stopped, and run would return at once.
  Answer invoke(std::string_view cmd, std::string_view payload = "{}") {
    testing::Recorder rec;
    {
      Resolver r = rec.resolver();
      EXPECT_TRUE(dispatch(bridge, cmd, payload, r));
    }
    io.restart();
    io.run();
    EXPECT_EQ(rec.answers->size(), 1u) << cmd;
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
};

TEST_F(OverClientCore, TheRailAndThePreferencesStartEmpty) {
  EXPECT_EQ(invoke("core_accounts"),
            (Answer{true, R"({"accounts":[],"total":{"unread":false,"mentions":0}})"}));
  EXPECT_EQ(invoke("core_preferences"),
            (Answer{true, R"({"theme":"system","density":"comfortable","startAtLogin":false,)"
                          R"("notifications":[],"server":[]})"}));
}

// The text read back equals the text sent, so prefs must list its keys in the order the writer
// uses. The file is searched for a space after the colon because it is stored in a more spacious
// layout than the answers.
TEST_F(OverClientCore, SavedPreferencesReachTheFileAndThePage) {
  const std::string prefs =
      R"({"theme":"dark","density":"compact","startAtLogin":true,"notifications":[],"server":[]})";
  EXPECT_EQ(invoke("core_set_preferences", R"({"args":{"preferences":)" + prefs + "}}"),
            (Answer{true, "null"}));
  EXPECT_EQ(invoke("core_preferences"), (Answer{true, prefs}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<views::event::PreferencesChanged>(events[0].value));
  auto file = manager::read_whole_file(dir.path() / "prefs.json");
  ASSERT_TRUE(file && *file);
  EXPECT_NE((*file)->find(R"("theme": "dark")"), std::string::npos) << **file;
}

// The last two calls leave the arguments out: they must fail too, but with a different text, which
// shows that the arguments are read first.
TEST_F(OverClientCore, WhatTheCoreCannotDoYetAnswersSoAfterItsArguments) {
  const Answer not_yet{false, R"({"code":"INTERNAL","message":"not available yet"})"};
  EXPECT_EQ(invoke("core_begin_sign_in", R"({"args":{"email":"a@example.com"}})"), not_yet);
  EXPECT_FALSE(invoke("core_begin_sign_in", "{}").ok);
  EXPECT_NE(invoke("core_begin_sign_in", "{}").json, not_yet.json);
}

TEST_F(OverClientCore, SigningOutAnUnknownAccountRemovesNothing) {
  EXPECT_EQ(
      invoke("core_sign_out", R"({"args":{"accountId":"00000000-0000-0000-0000-000000000001"}})"),
      (Answer{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}));
  EXPECT_FALSE(invoke("core_sign_out", "{}").ok);
  EXPECT_TRUE(events.empty());
}

// The status with a tab gets the validation error although the account is unknown as well; the
// same command with plain text gets as far as the account lookup. The \t reaches the reader as a
// JSON escape, since the literal is raw.
TEST_F(OverClientCore, AccountCommandsCheckTheirInputBeforeTheAccount) {
  const std::string account = R"("accountId":"00000000-0000-0000-0000-000000000001")";
  EXPECT_EQ(invoke("core_set_status", R"({"args":{)" + account + R"(,"text":"a\tb"}})"),
            (Answer{false, R"({"code":"VALIDATION_ERROR",)"
                           R"("message":"invalid: contains a character that is not allowed"})"}));
  const Answer unknown{false, R"({"code":"NOT_FOUND","message":"unknown account"})"};
  EXPECT_EQ(invoke("core_set_status", R"({"args":{)" + account + R"(,"text":"lunch"}})"), unknown);
  EXPECT_EQ(invoke("core_set_dnd", R"({"args":{)" + account + "}}"), unknown);
  EXPECT_EQ(invoke("core_devices", R"({"args":{)" + account + "}}"), unknown);
  EXPECT_EQ(invoke("core_revoke_device", R"({"args":{)" + account + R"(,"deviceId":)"
                                             R"("00000000-0000-0000-0000-000000000002"}})"),
            unknown);
  EXPECT_EQ(invoke("core_set_server_prefs",
                   R"({"args":{"prefs":{)" + account + R"(,"keywords":[],"mailDigest":false}}})"),
            unknown);
}

}  // namespace
}  // namespace talvenor::bridge
