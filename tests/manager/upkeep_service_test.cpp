// Session upkeep and status with a real account: signed in through the OpenID provider, its
// runtime online at the reference service. The service declares the session expired and the
// client renews it with the provider's access token, refuses a renewed session of someone else
// and revokes one that arrives after a sign-out; a status set or cleared through the core reaches
// the service and the runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/json_value.hpp"
#include "common/log.hpp"
#include "manager/core_commands.hpp"
#include "manager/removal.hpp"
#include "sign_in_support.hpp"

namespace talvenor::manager {
namespace {

using testing::SignInCore;
using testing::SignInPeers;

std::string json_text(const codec::JsonValue& v) {
  return v.kind() == codec::JsonValue::Kind::String ? v.as_string() : std::to_string(v.as_u64());
}

// The service's open websocket sessions, by id.
std::vector<std::string> ws_sessions(const talvenor::testing::ReferenceService& svc) {
  std::vector<std::string> out;
  auto list = svc.admin("GET", "/sessions");
  if (const auto* sessions = list.find("sessions"))
    for (const auto& s : sessions->as_array())
      if (const auto* welcomed = s.find("welcomed"); welcomed && welcomed->as_bool())
        out.push_back(json_text(*s.find("id")));
  return out;
}

// The logged HTTP requests of one method and path.
std::vector<codec::JsonValue> requests(const talvenor::testing::ReferenceService& svc,
                                       const std::string& method, const std::string& path) {
  std::vector<codec::JsonValue> out;
  for (auto& e : svc.log_of("http"))
    if (e.find("method")->as_string() == method && e.find("path")->as_string() == path)
      out.push_back(e);
  return out;
}

// The session tokens the service knows.
std::vector<std::string> service_tokens(const talvenor::testing::ReferenceService& svc) {
  std::vector<std::string> out;
  auto workspace = svc.admin("GET", "/workspace");
  for (const auto& t : workspace.find("tokens")->as_array())
    out.push_back(t.find("token")->as_string());
  return out;
}

bool knows(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Waits until `done` holds, looking again after each turn of the core's io thread.
bool eventually(SignInCore& c, const std::function<bool()>& done) {
  for (int turn = 0; turn < 100000; ++turn) {
    if (done()) return true;
    c.run([]() -> asio::awaitable<int> { co_return 0; }());
  }
  return done();
}

// The failed renewal's warning, once it is logged and the renewal has ended.
std::optional<common::LogCapture::Entry> renewal_failure(SignInCore& c,
                                                         const common::LogCapture& log,
                                                         const common::Uuid& account) {
  std::optional<common::LogCapture::Entry> found;
  eventually(c, [&] {
    for (const auto& e : log.entries())
      if (e.message == "expired session renewal failed") found = e;
    return found && !c.core->upkeep().is_renewing(account);
  });
  return found;
}

common::Uuid runtime_id(SignInCore& c, const common::Uuid& account) {
  common::Uuid id;
  c.core->visit_entry(account, [&](const AccountEntry& e) { id = e.runtime_id; });
  return id;
}

// The status of the runtime's own profile; nothing before the runtime has a profile.
std::optional<std::optional<model::UserStatus>> runtime_status(SignInCore& c,
                                                               const common::Uuid& account) {
  std::optional<std::optional<model::UserStatus>> out;
  c.core->visit_entry(account, [&](const AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    if (e.runtime_state->value.me) out = e.runtime_state->value.me->user.status;
  });
  return out;
}

class UpkeepAtService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new SignInPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  // The service is shared by the suite: the session of the test before may still be open there
  // while its socket closes. Each test starts once it has gone, so "the one open session" is its
  // own.
  void SetUp() override {
    ASSERT_TRUE(no_sessions_within(peers_->service(), std::chrono::seconds(10)));
  }
  static bool no_sessions_within(const talvenor::testing::ReferenceService& svc,
                                 std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ws_sessions(svc).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ws_sessions(svc).empty();
  }

  // Alice signed in through the provider, her runtime online.
  std::optional<common::Uuid> sign_in_alice(SignInCore& c) {
    common::Uuid id;
    if (!c.browser_sign_in("alice", &id)) return std::nullopt;
    auto account = c.run(c.flows->confirm_sign_in(id));
    if (!account) return std::nullopt;
    if (!c.wait_connection(*account, views::ConnectionState::Online)) return std::nullopt;
    return *account;
  }

  static std::string session_key(const common::Uuid& account) {
    return "talvenor-session:" + common::to_string(account);
  }
  // The service declares the one open websocket session expired; its id.
  static std::string expire_session(const talvenor::testing::ReferenceService& svc) {
    auto open = ws_sessions(svc);
    EXPECT_EQ(open.size(), 1u);
    if (open.empty()) return {};
    svc.admin("POST", "/sessions/" + open[0] + "/expire");
    return open[0];
  }

  static SignInPeers* peers_;
};
SignInPeers* UpkeepAtService::peers_ = nullptr;

TEST_F(UpkeepAtService, AnExpiredSessionIsRenewedWithTheProvidersAccessToken) {
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  const std::string key = session_key(*account);
  const std::string old_token = c.secrets->get(key).value().value();
  svc.admin("DELETE", "/log");
  const std::string expired = expire_session(svc);
  ASSERT_FALSE(expired.empty());

  // Renewed: a new session token stored, a new websocket session welcomed, the account online.
  ASSERT_TRUE(eventually(c, [&] {
    auto token = c.secrets->get(key);
    auto now = ws_sessions(svc);
    return token && *token && **token != old_token && now.size() == 1 && now[0] != expired;
  }));
  EXPECT_TRUE(c.wait_connection(*account, views::ConnectionState::Online));

  auto posts = requests(svc, "POST", "/api/v1/auth/session");
  ASSERT_EQ(posts.size(), 1u);
  const auto& post = posts[0];
  EXPECT_EQ(post.find("status")->as_u64(), 200u) << json_text(*post.find("response"));
  const auto* headers = post.find("headers");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->find("x-talvenor-guest-support"), nullptr);
  EXPECT_EQ(headers->find("authorization")->as_string(), "Bearer (set)");
  // The service asked the provider who the bearer is: only the provider's access token passes.
  auto body = codec::parse_json_value(post.find("body")->as_string());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("issuer")->as_string(), peers_->idp.issuer_text());
  auto answer = codec::parse_json_value(post.find("response")->as_string());
  ASSERT_TRUE(answer);
  const std::string new_token = c.secrets->get(key).value().value();
  EXPECT_EQ(answer->find("session")->as_string(), new_token);
  EXPECT_EQ(c.core->account_records().at(0).id, *account);
  EXPECT_TRUE(requests(svc, "DELETE", "/api/v1/auth/session").empty());
}

TEST_F(UpkeepAtService, ARenewedSessionOfAnotherUserIsRevokedAndTheAccountStaysExpired) {
  common::LogCapture log;
  SignInCore c(*peers_, true);
  const auto& svc = peers_->service();
  svc.admin("DELETE", "/log");
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const std::string key = session_key(*account);
  const std::string old_token = c.secrets->get(key).value().value();
  const common::Uuid runtime = runtime_id(c, *account);

  // The service answers the renewal with a session of Bob's: the sign-in's own answer with his
  // user and a token of his.
  auto created = requests(svc, "POST", "/api/v1/auth/session");
  ASSERT_EQ(created.size(), 1u);
  std::string answer = created[0].find("response")->as_string();
  auto alice = codec::parse_json_value(answer);
  ASSERT_TRUE(alice);
  std::string bob;
  const auto workspace = svc.admin("GET", "/workspace");
  for (const auto& u : workspace.find("users")->as_array())
    if (u.find("email")->as_string() == "bob@acme.test") bob = u.find("id")->as_string();
  ASSERT_FALSE(bob.empty());
  const std::string bobs_token = "sess-bob-renewed-" + common::to_string(*account);
  svc.admin("POST", "/tokens", R"({"token":")" + bobs_token + R"(","user":")" + bob + R"("})");
  auto swap = [&](const std::string& from, const std::string& to) {
    auto at = answer.find(from);
    ASSERT_NE(at, std::string::npos) << answer;
    answer.replace(at, from.size(), to);
  };
  swap(R"("user_id":")" + alice->find("user_id")->as_string() + '"', R"("user_id":")" + bob + '"');
  swap(R"("session":")" + alice->find("session")->as_string() + '"',
       R"("session":")" + bobs_token + '"');
  svc.admin("POST", "/script",
            R"({"route":"POST /api/v1/auth/session","status":200,"body":)" + answer + "}");
  svc.admin("DELETE", "/log");

  ASSERT_FALSE(expire_session(svc).empty());

  auto warning = renewal_failure(c, log, *account);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("account"), common::to_string(*account));
  EXPECT_EQ(warning->field("error"), "invalid: renewed session identity mismatch");

  // Bob's session was ended with his own bearer and nothing else was sent.
  ASSERT_EQ(requests(svc, "POST", "/api/v1/auth/session").size(), 1u);
  auto deletes = requests(svc, "DELETE", "/api/v1/auth/session");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].find("status")->as_u64(), 204u);
  EXPECT_EQ(deletes[0].find("auth")->find("user")->as_string(), bob);
  EXPECT_FALSE(knows(service_tokens(svc), bobs_token));
  // Alice keeps what she had: her old session stored, her record, her runtime, still expired.
  EXPECT_EQ(c.secrets->get(key).value().value(), old_token);
  ASSERT_EQ(c.core->account_records().size(), 1u);
  EXPECT_EQ(c.core->account_records()[0].user_id,
            common::parse_uuid(alice->find("user_id")->as_string()).value());
  EXPECT_EQ(runtime_id(c, *account), runtime);
  EXPECT_TRUE(c.core->upkeep().is_expired(*account));
}

TEST_F(UpkeepAtService, ASignOutDuringTheRenewalRevokesTheNewSessionAndStoresNothing) {
  common::LogCapture log;
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  const std::string key = session_key(*account);
  const std::string old_token = c.secrets->get(key).value().value();
  svc.admin("POST", "/script", R"({"route":"POST /api/v1/auth/session","hold":"renewal"})");
  svc.admin("DELETE", "/log");

  ASSERT_FALSE(expire_session(svc).empty());
  ASSERT_TRUE(eventually(c, [&] { return !svc.log_of("held").empty(); }));

  // The user signs out while the service still holds the renewal's request.
  auto signed_out = c.run(core_sign_out(c.core, *account));
  ASSERT_TRUE(signed_out) << state::fmt_core_error(signed_out.error());
  EXPECT_EQ(svc.admin("POST", "/release/renewal").find("released")->as_u64(), 1u);

  auto warning = renewal_failure(c, log, *account);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field("error"), "account runtime stopped");

  auto posts = requests(svc, "POST", "/api/v1/auth/session");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].find("status")->as_u64(), 200u) << json_text(*posts[0].find("response"));
  auto created = codec::parse_json_value(posts[0].find("response")->as_string());
  ASSERT_TRUE(created);
  const std::string new_token = created->find("session")->as_string();
  // The sign-out ended the old session, the renewal the new one; both answered as ended.
  auto deletes = requests(svc, "DELETE", "/api/v1/auth/session");
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes) EXPECT_EQ(d.find("status")->as_u64(), 204u);
  const auto tokens = service_tokens(svc);
  EXPECT_FALSE(knows(tokens, new_token));
  EXPECT_FALSE(knows(tokens, old_token));
  // Nothing was stored or restarted for the account that left.
  EXPECT_EQ(c.secrets->get(key).value(), std::nullopt);
  EXPECT_TRUE(c.core->account_records().empty());
  EXPECT_FALSE(c.core->upkeep().is_expired(*account));
  EXPECT_TRUE(eventually(c, [&] { return ws_sessions(svc).empty(); }));
}

TEST_F(UpkeepAtService, SettingTheStatusReachesTheServiceAndTheInterface) {
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  svc.admin("DELETE", "/log");

  auto done = c.run(set_status_command(account_access(c.core), *account, std::string("  lunch "),
                                       std::string("🍔"), std::nullopt));
  ASSERT_TRUE(done) << state::fmt_core_error(done.error());
  auto puts = requests(svc, "PUT", "/api/v1/me/status");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].find("body")->as_string(), R"({"text":"lunch","emoji":"🍔"})");
  EXPECT_EQ(puts[0].find("status")->as_u64(), 204u) << json_text(*puts[0].find("response"));
  EXPECT_TRUE(c.wait_profile_changed(*account));
}

TEST_F(UpkeepAtService, ClearingTheStatusDeletesItAtTheServiceAndInTheRuntime) {
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  // The runtime hears nothing from the service from here on: what its profile shows comes from
  // the commands alone.
  auto sessions = ws_sessions(svc);
  ASSERT_EQ(sessions.size(), 1u);
  svc.admin("POST", "/sessions/" + sessions[0] + "/silent", R"({"silent":true})");
  auto set = c.run(set_status_command(account_access(c.core), *account, std::string("lunch"),
                                      std::string("🍔"), std::nullopt));
  ASSERT_TRUE(set) << state::fmt_core_error(set.error());
  const std::optional<model::UserStatus> lunch = model::UserStatus{"lunch", "🍔", std::nullopt};
  ASSERT_TRUE(eventually(c, [&] {
    auto status = runtime_status(c, *account);
    return status && *status == lunch;
  }));
  svc.admin("DELETE", "/log");

  auto cleared =
      c.run(set_status_command(account_access(c.core), *account, std::string("  "), std::string(""),
                               common::parse_rfc3339("2030-01-01T10:00:00Z").value()));
  ASSERT_TRUE(cleared) << state::fmt_core_error(cleared.error());
  auto deletes = requests(svc, "DELETE", "/api/v1/me/status");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].find("body"), nullptr);
  EXPECT_EQ(deletes[0].find("status")->as_u64(), 204u);
  EXPECT_TRUE(requests(svc, "PUT", "/api/v1/me/status").empty());
  EXPECT_TRUE(eventually(c, [&] {
    auto status = runtime_status(c, *account);
    return status && !*status;
  }));
}

// A core whose last holder is one of its own tasks stops on its own thread, at once. Its tasks
// do not run again, but what they held goes with the core: the service sees the connection end,
// not a session left open until the process exits.
TEST_F(UpkeepAtService, ACoreReleasedOnItsOwnThreadClosesItsConnection) {
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  ASSERT_EQ(ws_sessions(svc).size(), 1u);
  c.flows.reset();
  c.http.reset();
  auto executor = c.core->executor();
  asio::post(executor, [core = std::move(c.core)]() mutable { core.reset(); });
  EXPECT_TRUE(no_sessions_within(svc, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace talvenor::manager
