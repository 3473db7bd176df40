// Session upkeep and status with a real account: signed in through the OpenID provider, its
// runtime online at the reference service. The service declares the session expired and the
// client renews it with the provider's access token; a status set through the core reaches the
// service and the user interface.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "manager/core_commands.hpp"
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

class UpkeepAtService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new SignInPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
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

  static SignInPeers* peers_;
};
SignInPeers* UpkeepAtService::peers_ = nullptr;

TEST_F(UpkeepAtService, AnExpiredSessionIsRenewedWithTheProvidersAccessToken) {
  SignInCore c(*peers_, true);
  auto account = sign_in_alice(c);
  ASSERT_TRUE(account);
  const auto& svc = peers_->service();
  const std::string key = "talvenor-session:" + common::to_string(*account);
  const std::string old_token = c.secrets->get(key).value().value();
  auto before = ws_sessions(svc);
  ASSERT_EQ(before.size(), 1u);
  svc.admin("DELETE", "/log");

  svc.admin("POST", "/sessions/" + before[0] + "/expire");

  // Renewed: a new session token stored, a new websocket session welcomed, the account online.
  bool renewed = false;
  for (int turn = 0; turn < 100000 && !renewed; ++turn) {
    auto token = c.secrets->get(key);
    auto now = ws_sessions(svc);
    renewed = token && *token && **token != old_token && now.size() == 1 && now[0] != before[0];
    if (!renewed) c.run([]() -> asio::awaitable<int> { co_return 0; }());
  }
  ASSERT_TRUE(renewed);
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

}  // namespace
}  // namespace talvenor::manager
