/*
 * Runs the session renewals of ordinary accounts and managed guests against a reference service,
 * with callbacks in place of the manager around them. SetUp teaches the service one token and
 * fills the record with the identity the service reports for it, so a renewal can return the same
 * person. A test hands the renewal a set of steps, runs the coroutine on the peer, then looks at
 * the result, the sessions collected by the restart callback and the requests the peer logged. The
 * callbacks share the fixture's record, check counter and restart list.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/renewal.hpp"
#include "model/rest/me.hpp"
#include "sample_record.hpp"
#include "support/service_peer.hpp"

namespace talvenor::manager {
namespace {

namespace asio = boost::asio;
using state::CoreError;

constexpr std::string_view kIdpToken = "idp-access-alice";

// The reference service that takes kIdpToken as Alice's identity, with Alice's account record.
struct RenewalFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(peer.ok()) << peer.failure();
    peer.admin(net::http::verb::post, "/idp-tokens",
               R"({"token":")" + std::string(kIdpToken) + R"(","email":"alice@acme.test"})");
    auto me = peer.run(engine::get_json<model::Me>(peer.api("token-alice"), "/me"));
    // Fatal, because the lines below dereference the answer, and a fatal failure in SetUp also
    // keeps the test body from running.
    ASSERT_TRUE(me);
    record = testing::record(1);
    // testing::record leaves user and company unset. Taking them from the service's own answer
    // lets the renewal's identity check pass.
    record.user_id = me->user.id;
    record.company_id = me->company.id;
    record.environment.talvenor = peer.api("").service;
  }

  // Steps over the record; `expired` answers the expiry checks in turn (the last one repeats).
  RenewalSteps steps(std::vector<bool> expired, std::string token = std::string(kIdpToken)) {
    RenewalSteps s;
    // The record is copied when find is called, not when steps() is, so edits made before the
    // renewal runs still take effect.
    s.find = [this, token](const common::Uuid&) -> state::Result<RenewalTarget> {
      RenewalTarget t{record, nullptr};
      // The coroutine reads `token` from the closure stored in the target, so the target has to
      // outlive the awaitable it returns.
      t.access_token = [token]() -> asio::awaitable<state::Result<std::string>> {
        co_return token;
      };
      return t;
    };
    s.still_expired = [this, expired](const common::Uuid&) {
      // The index stops at the last element: with {true, false}, checks 0, 1 and 2 read true,
      // false and false. The vector needs at least one value, since size() - 1 wraps around when
      // it is empty.
      const bool v = expired[std::min(checks, expired.size() - 1)];
      ++checks;
      return v;
    };
    s.device = [] {
      model::rest::DeviceInfo d;
      d.name = "Desk";
      d.platform = model::rest::DevicePlatform::Linux;
      d.client_version = "1.2.3";
      return d;
    };
    s.http = peer.api("").http_client;
    // Name and session are taken by value so that they live in the coroutine frame until they are
    // moved into the list.
    s.restart = [this](std::string name, state::SessionCreated session,
                       common::Uuid) -> asio::awaitable<state::Result<void>> {
      restarted.push_back({std::move(name), std::move(session)});
      co_return state::Result<void>();
    };
    return s;
  }

  // Whether the service still takes the session token.
  bool session_valid(const std::string& token) {
    // A refused token and a failed request both give false, so a false answer alone does not show
    // that a session was revoked.
    return peer.run(engine::get_json<model::Me>(peer.api(token), "/me")).has_value();
  }

  talvenor::testing::ServicePeer peer;
  state::AccountRecord record;
  // Belongs to the fixture, so a second steps() in the same test goes on from the count already
  // reached.
  std::size_t checks = 0;
  std::vector<std::pair<std::string, state::SessionCreated>> restarted;
};

TEST_F(RenewalFixture, ANewSessionFromTheAccessTokenRestartsTheAccount) {
  auto renewed = peer.run(renew_account_session(record.id, steps({true})));
  ASSERT_TRUE(renewed) << state::fmt_core_error(renewed.error());
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].first, record.display_name);
  EXPECT_EQ(restarted[0].second.user_id, record.user_id);
  // Trying the session on the service also shows that a successful renewal does not revoke it.
  EXPECT_TRUE(session_valid(restarted[0].second.session));
  EXPECT_EQ(checks, 2u);  // before the request and after the answer

  auto posts = peer.requests("POST", "/api/v1/auth/session");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, so member order and the absence of spaces count too. The issuer comes from
  // the sample record, the device from steps().
  EXPECT_EQ(posts[0].body, R"({"issuer":"https://id.example","device":{"name":"Desk",)"
                           R"("platform":"linux","client_version":"1.2.3"}})");
  EXPECT_EQ(posts[0].headers.find("x-talvenor-guest-support"), nullptr);
  ASSERT_NE(posts[0].headers.find("accept"), nullptr);
  EXPECT_EQ(posts[0].headers.find("accept")->as_string(), "application/json");
}

TEST_F(RenewalFixture, ASignOutDuringTheRequestRevokesTheNewSessionInsteadOfRestarting) {
  // The check before the request answers true, so the session is asked for; the one after the
  // answer is false.
  auto renewed = peer.run(renew_account_session(record.id, steps({true, false})));
  EXPECT_EQ(renewed.error(), CoreError::runtime_stopped());
  EXPECT_TRUE(restarted.empty());
  auto deletes = peer.requests("DELETE", "/api/v1/auth/session");
  // The service has already created the session when the sign-out is noticed, so just dropping the
  // answer would leave it valid there.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].headers.find("x-talvenor-guest-support")->as_string(), "1");
  EXPECT_EQ(deletes[0].status, 204u);
}

TEST_F(RenewalFixture, NoSessionIsAskedForOnceTheAccountIsNoLongerExpired) {
  auto renewed = peer.run(renew_account_session(record.id, steps({false})));
  EXPECT_EQ(renewed.error(), CoreError::runtime_stopped());
  EXPECT_TRUE(peer.requests("POST", "/api/v1/auth/session").empty());
}

TEST_F(RenewalFixture, ASessionOfAnotherIdentityIsRefusedAndRevoked) {
  // Flipping one bit makes the identifier differ from the one the service reports, whatever value
  // SetUp received.
  record.user_id.bytes[0] ^= 1;
  auto renewed = peer.run(renew_account_session(record.id, steps({true})));
  EXPECT_EQ(renewed.error(), CoreError::invalid("renewed session identity mismatch"));
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(peer.requests("DELETE", "/api/v1/auth/session").size(), 1u);
}

TEST_F(RenewalFixture, FailuresBeforeAndAtTheService) {
  // A token the service does not take: its error envelope.
  auto refused = peer.run(renew_account_session(record.id, steps({true}, "unknown-token")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CoreError::Kind::Server);
  EXPECT_EQ(state::fmt_core_error(refused.error()), "server: Unauthorized: access token not accepted");

  // No token state, or no chat service: nothing is sent.
  RenewalSteps no_tokens = steps({true});
  no_tokens.find = [this](const common::Uuid&) -> state::Result<RenewalTarget> {
    return RenewalTarget{record, nullptr};
  };
  EXPECT_EQ(peer.run(renew_account_session(record.id, no_tokens)).error(),
            CoreError::sign_in_required());
  record.environment.talvenor.reset();
  EXPECT_EQ(peer.run(renew_account_session(record.id, steps({true}))).error(),
            CoreError::invalid("environment without talvenor"));
  // The count covers the whole test: the one request belongs to the unknown token, so the two
  // later cases added none.
  EXPECT_EQ(peer.requests("POST", "/api/v1/auth/session").size(), 1u);
  EXPECT_TRUE(restarted.empty());
}

// A managed guest's renewal against a scripted refresh answer, with the secrets in a map.
TEST_F(RenewalFixture, AGuestRenewsWithItsDeviceSecretAndKeepsTheNewOne) {
  record.managed_guest = true;
  std::map<std::string, std::string> secrets;
  std::vector<GuestLease> leases;
  GuestRenewalSteps g;
  g.find = [this](const common::Uuid&) -> state::Result<state::AccountRecord> { return record; };
  g.still_expired = [](const common::Uuid&) { return true; };
  // An absent key is a success holding an empty optional, not an error. The renewal turns it into
  // sign_in_required.
  g.read_secret = [&](const std::string& key) -> state::Result<std::optional<std::string>> {
    auto it = secrets.find(key);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  g.write_secret = [&](const std::string& key, const std::string& value) -> state::Result<void> {
    secrets[key] = value;
    return {};
  };
  g.http = peer.api("").http_client;
  g.store_lease = [&](const common::Uuid&, GuestLease lease) -> state::Result<void> {
    leases.push_back(std::move(lease));
    return {};
  };
  // This closure captures only the fixture pointer, so it can outlive the temporary steps it is
  // taken from.
  g.restart = steps({true}).restart;
  const std::string key = guest_device_key(record.device_id);

  // Without a stored secret nothing is sent.
  EXPECT_EQ(peer.run(renew_guest_session(record.id, g)).error(), CoreError::sign_in_required());
  EXPECT_TRUE(peer.requests("POST", "/api/v1/guest/refresh").empty());

  secrets[key] = "old-secret";
  const std::string user = common::to_string(record.user_id);
  const std::string company = common::to_string(record.company_id);
  // The answer repeats the record's user and company but brings a new name, device and secret, so
  // the checks below can tell new values from old ones.
  peer.admin(net::http::verb::post, "/script",
             R"({"route":"POST /api/v1/guest/refresh","status":200,"body":{"created":{)"
             R"("session":"sess-guest","device_id":"00000000-0000-0000-0000-000000000001",)"
             R"("user_id":")" + user + R"(","company":{"id":")" + company +
                 R"(","slug":"acme","name":"Acme","logo":null},)"
                 R"("refresh_deadline":"2030-01-01T00:00:00Z"},"refresh_token":"new-secret",)"
                 R"("email":"gwen@partner.test","display_name":"Gwen",)"
                 R"("identity_id":"00000000-0000-0000-0000-000000000002","access_key":"key",)"
                 R"("projects":[{"channel_id":"00000000-0000-0000-0000-000000000003",)"
                 R"("full_history":true,"expires_at":"2030-02-01T00:00:00Z"}],)"
                 R"("access_until":"2030-03-01T00:00:00Z"}})");
  auto renewed = peer.run(renew_guest_session(record.id, g));
  ASSERT_TRUE(renewed) << state::fmt_core_error(renewed.error());
  auto posts = peer.requests("POST", "/api/v1/guest/refresh");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"device_id":")" + common::to_string(record.device_id) +
                               R"(","refresh_token":"old-secret"})");
  // Kept for the device the answer names, which the restarted account takes as its own.
  EXPECT_EQ(secrets[guest_device_key(*common::parse_uuid("00000000-0000-0000-0000-000000000001"))],
            "new-secret");
  ASSERT_EQ(leases.size(), 1u);
  // The lease follows access_until in March, not the project's expiry in February or the refresh
  // deadline in January. Three different dates make a mix-up visible.
  EXPECT_EQ(leases[0].until, common::parse_rfc3339("2030-03-01T00:00:00Z").value());
  EXPECT_EQ(leases[0].projects.size(), 1u);
  ASSERT_EQ(restarted.size(), 1u);
  // The name comes from the answer, whereas an ordinary renewal restarts under the record's
  // display_name.
  EXPECT_EQ(restarted[0].first, "Gwen");
  EXPECT_EQ(restarted[0].second.session, "sess-guest");
}

}  // namespace
}  // namespace talvenor::manager
