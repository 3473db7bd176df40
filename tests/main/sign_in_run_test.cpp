// The program's core headless, as the window drives it: a recording shell installed, the core
// started against the identity provider and the reference service, and a sign-in from the first
// command to an account whose runtime is online, every event read as the page gets it.

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "main/program_core.hpp"
#include "manager/sign_in_support.hpp"
#include "manager/temp_dir.hpp"
#include "shell/main_thread.hpp"

namespace talvenor::program {
namespace {

using bridge::testing::Answer;
using bridge::testing::FakeShell;

// Runs the main loop (where the program posts events and answers) until `done` holds.
bool run_main_loop_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Wakes the loop now and then, so that the deadline is seen when nothing arrives.
  const guint wake = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(wake);
  return ok;
}

class ProgramSignIn : public ::testing::Test {
 protected:
  ProgramSignIn() {
    // Secrets go to files in the test's folder, never to a keyring of the user's session.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    ProgramSettings settings;
    settings.dns = peers.dns();
    settings.default_service = peers.service_url();
    program = make_program_core(std::move(settings));
    program->install_shell(shell, std::make_shared<bridge::GatedPoster>(
                                      std::make_unique<shell::MainLoopPoster>()));
    shell::CoreConfig config;
    config.data_dir = dir.path().string();
    config.device_name = "morquel Talvenor (Linux, tester)";
    config.client_version = "0.1.11";
    config.service = "https://chat.morquel.com";
    auto started = program->start_core(config);
    EXPECT_TRUE(started) << (started ? "" : started.error());
  }

  Answer invoke(std::string_view cmd, const std::string& payload) {
    std::optional<Answer> answer;
    bridge::Resolver r([&answer](bool ok, std::string json) { answer = Answer{ok, json}; });
    EXPECT_TRUE(program->commands().handle(cmd, payload, r)) << cmd;
    EXPECT_TRUE(run_main_loop_until([&] { return answer.has_value(); })) << cmd;
    return answer.value_or(Answer{});
  }

  // The payload of the first "core://event" from `from` on whose text `match` holds; the index
  // after it in from_out.
  std::optional<codec::JsonValue> wait_event(const std::function<bool(const std::string&)>& match,
                                             std::size_t& from) {
    std::optional<codec::JsonValue> found;
    run_main_loop_until([&] {
      for (; from < shell.calls.size(); ++from) {
        const std::string& call = shell.calls[from];
        if (!call.starts_with("core://event ") || !match(call)) continue;
        auto v = codec::parse_json_value(std::string_view(call).substr(13));
        if (v) found = std::move(*v);
        ++from;
        return true;
      }
      return false;
    });
    return found;
  }

  manager::testing::SignInPeers peers;
  manager::testing::TempDir dir;
  FakeShell shell;
  std::unique_ptr<shell::CoreHooks> program;
};

TEST_F(ProgramSignIn, FromTheFirstCommandToAnOnlineAccount) {
  Answer begun = invoke("core_begin_sign_in", R"({"args":{"email":"ann@example.test"}})");
  ASSERT_TRUE(begun.ok) << begun.json;
  auto state = codec::parse_json_value(begun.json);
  ASSERT_TRUE(state);
  const std::string id = state->find("signInId")->as_string();
  const std::string url = state->find("url")->as_string();

  // The page hears each step as its own event, in order; the browser is handed the address.
  std::size_t seen = 0;
  auto locating =
      wait_event([](const std::string& e) { return e.find("\"signIn\"") != e.npos; }, seen);
  ASSERT_TRUE(locating);
  EXPECT_EQ(locating->find("step")->find("type")->as_string(), "locating");
  auto browser =
      wait_event([](const std::string& e) { return e.find("\"browser\"") != e.npos; }, seen);
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->find("step")->find("url")->as_string(), url);
  ASSERT_TRUE(run_main_loop_until([&] {
    return std::find(shell.calls.begin(), shell.calls.end(), "open " + url) != shell.calls.end();
  }));

  // The browser's link back, as the app link hands it over.
  program->complete_authorization_code(peers.idp.sign_in(url, "alice"));
  auto confirm =
      wait_event([](const std::string& e) { return e.find("\"confirm\"") != e.npos; }, seen);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->find("step")->find("signInId")->as_string(), id);
  EXPECT_EQ(confirm->find("step")->find("email")->as_string(), "alice@acme.test");

  Answer added = invoke("core_confirm_sign_in", R"({"args":{"signInId":")" + id + R"("}})");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string account = codec::parse_json_value(added.json)->as_string();

  // The account's runtime connects: an event says online, and so does core_accounts.
  auto online = wait_event(
      [](const std::string& e) {
        return e.find("\"connection\":\"online\"") != e.npos ||
               e.find("\"state\":\"online\"") != e.npos;
      },
      seen);
  ASSERT_TRUE(online) << ::testing::PrintToString(shell.calls);
  Answer accounts = invoke("core_accounts", "{}");
  ASSERT_TRUE(accounts.ok);
  auto view = codec::parse_json_value(accounts.json);
  ASSERT_TRUE(view);
  const auto& list = view->find("accounts")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("id")->as_string(), account);
  EXPECT_EQ(list[0].find("email")->as_string(), "alice@acme.test");
  EXPECT_EQ(list[0].find("connection")->as_string(), "online");
}

}  // namespace
}  // namespace talvenor::program
