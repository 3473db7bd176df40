/*
 * Tests how an account's access token is kept and renewed. A sign-in puts a refresh token in the
 * secret store; TokenState trades it for an access token, stores the rotated refresh token,
 * introspects the access token and caches it. Runtime callers get a new grant each time, others
 * the cached token while it has enough time left. The tests count grants and introspections at the
 * provider, set the clock by hand and make store writes fail to see which token is used next.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/runtime_tokens.hpp"
#include "account/token_state.hpp"
#include "common/log.hpp"
#include "idp_peer.hpp"

namespace talvenor::account {
namespace {

using state::CoreError;
using testing::IdpPeer;
using testing::run_task;

// A wall clock with nanoseconds, set by the test.
class NanoClock final : public common::Clock {
 public:
  // Nanoseconds are needed to stand 1 ns off the refresh threshold. The time is cast to unsigned
  // below, so it must not lie before the epoch.
  WallTime now{1'800'000'000, 0};
  common::SystemTime wall() const override {
    return {static_cast<std::uint64_t>(now.secs), now.nanos, false};
  }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

// The file secret store, with a switch that makes its writes fail (root ignores file modes).
class FileSecrets final : public net::SecretStore {
 public:
  explicit FileSecrets(std::filesystem::path dir) : files_(std::move(dir)) {}
  // Affects set() alone; reads still work, so a test can see what the store held before the failed
  // write.
  bool fail_writes = false;
  Result<std::optional<std::string>> get(std::string_view key) override { return files_.get(key); }
  Result<void> set(std::string_view key, std::string_view value) override {
    if (fail_writes)
      return std::unexpected(net::secret_store_text_error("No space left on device"));
    return files_.set(key, value);
  }
  Result<void> remove(std::string_view key) override { return files_.remove(key); }
  // Gives "" for a missing key; a read that fails throws and so ends the test.
  std::string value(std::string_view key) { return files_.get(key).value().value_or(""); }

 private:
  net::FileSecretStore files_;
};

// Order matters here too: the store lives in dir, and the key needs the provider's issuer.
class TokenStateAgainstProvider : public ::testing::Test {
 protected:
  IdpPeer idp;
  NanoClock clock;
  testing::TempDir dir;
  std::shared_ptr<FileSecrets> secrets = std::make_shared<FileSecrets>(dir.path() / "secrets");
  const std::string kKey = credential_key(false, idp.issuer(), "alice", {});

  // Signs alice in and stores her refresh token, as sign-in does.
  void signed_in() {
    // Keeps only the refresh token, so the first request to a TokenState has to refresh. This
    // sign-in is a code grant, which leaves the "refresh_token" counter at 0.
    auto c = *run_task(discover_oidc(idp.http(), idp.issuer(), std::string(kNativeClientId)));
    auto pkce = testing::make_pkce("verifier-0123456789-0123456789-0123456789-abc");
    auto location = idp.sign_in(testing::authorize_url(c, pkce, "s"), "alice");
    auto cb = *parse_oauth_callback(location, c.redirect_uri);
    auto tokens =
        run_task(request_token(c, authorization_code_grant(c, *cb.code, pkce.verifier), clock));
    ASSERT_TRUE(secrets->set(kKey, *tokens->refresh_token));
  }
  std::shared_ptr<TokenState> state(bool managed_guest = false,
                                    std::optional<net::ServiceUrl> issuer = std::nullopt) {
    // Each call makes a TokenState with an empty cache over the same store, like a restarted
    // program. It holds a plain pointer to the fixture's clock and must not outlive it.
    TokenStateConfig cfg;
    cfg.issuer = issuer.value_or(idp.issuer());
    cfg.refresh_key = kKey;
    cfg.managed_guest = managed_guest;
    cfg.http = idp.http();
    cfg.secrets = secrets;
    cfg.clock = &clock;
    return std::make_shared<TokenState>(testing::test_io().get_executor(), cfg);
  }
};

TEST_F(TokenStateAgainstProvider, RuntimeTokensAreAlwaysFresh) {
  signed_in();
  auto s = state();
  auto first = run_task(s->fetch_runtime_token());
  ASSERT_TRUE(first) << state::fmt_core_error(first.error());
  // The first token still has its full hour, as the clock hasn't moved, but a runtime request
  // doesn't settle for the cache: it costs another grant and another introspection.
  auto second = run_task(s->fetch_runtime_token());
  ASSERT_TRUE(second);
  EXPECT_NE(first->access_token, second->access_token);
  EXPECT_EQ(second->expires_at, (WallTime{1'800'000'000 + 3600, 0}));
  EXPECT_EQ(idp.grants("refresh_token"), 2);
  EXPECT_EQ(idp.introspections(), 2);
  // The cache ends with the second token.
  EXPECT_EQ(*run_task(s->valid_access_token()), second->access_token);
  EXPECT_EQ(idp.grants("refresh_token"), 2);
}

TEST_F(TokenStateAgainstProvider, RuntimeGetsAFreshGrantWithItsDeadline) {
  signed_in();
  RuntimeTokenSource source(state());
  auto first = run_task(source.token());
  ASSERT_TRUE(first) << state::fmt_core_error(first.error());
  auto second = run_task(source.token());
  ASSERT_TRUE(second);
  EXPECT_NE(first->text, second->text);
  // LL makes the product 64-bit: 1'800'003'600'000'000 µs would overflow an int.
  EXPECT_EQ(second->deadline.micros, (1'800'000'000LL + 3600) * 1'000'000);
  EXPECT_EQ(idp.grants("refresh_token"), 2);
}

TEST(RuntimeTokens, DeadlineInMicrosecondsWithinTheTimestampRange) {
  // Nanoseconds are cut to whole microseconds, 999'999'999 to 999'999, so the deadline is never
  // past the expiry. They count forward from the second even before the epoch: -1 s + 0.5 s is
  // -500'000 µs. Seconds too large to multiply by a million end at the limits of the timestamp
  // range.
  EXPECT_EQ(deadline_of({1, 999'999'999}).micros, 1'999'999);
  EXPECT_EQ(deadline_of({-1, 500'000'000}).micros, -500'000);
  EXPECT_EQ(deadline_of({std::numeric_limits<std::int64_t>::max(), 0}).micros,
            common::kTimestampMax);
  EXPECT_EQ(deadline_of({std::numeric_limits<std::int64_t>::min(), 0}).micros,
            common::kTimestampMin);
}

TEST_F(TokenStateAgainstProvider, CachedTokenReusedUntilTwoMinutesBeforeExpiry) {
  signed_in();
  auto s = state();
  auto first = *run_task(s->valid_access_token());            // expires at T + 3600 s
  // At T + 3479.999999999 s more than 120 s remain and the cached token is kept. At T + 3480 s
  // exactly 120 s remain, which already counts as too few.
  clock.now = {1'800'000'000 + 3600 - 120 - 1, 999'999'999};  // 120 s and 1 ns before expiry
  EXPECT_EQ(*run_task(s->valid_access_token()), first);
  EXPECT_EQ(idp.grants("refresh_token"), 1);
  clock.now = {1'800'000'000 + 3600 - 120, 0};  // exactly 120 s before
  auto second = *run_task(s->valid_access_token());
  EXPECT_NE(second, first);
  EXPECT_EQ(idp.grants("refresh_token"), 2);
}

TEST_F(TokenStateAgainstProvider, ConcurrentAskersShareOneRefresh) {
  signed_in();
  auto s = state();
  std::vector<std::string> got;
  auto& io = testing::test_io();
  // An io_context whose last run() ended stays stopped, and another run() would return at once
  // without restart().
  io.restart();
  // All three start before the provider can answer, since one thread runs them: the first begins
  // the refresh and the others must wait for it. With a refresh each, the later ones would send a
  // token already spent. The single thread also lets them share got without a lock.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto t = co_await s->valid_access_token();
          got.push_back(t.value_or("failed"));
        },
        asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(idp.grants("refresh_token"), 1);
}

TEST_F(TokenStateAgainstProvider, RotatedTokenKeptWhateverFollows) {
  common::LogCapture log;
  // Debug lines have to be captured as well, because the search for secrets at the end covers them
  // too.
  common::set_log_level(common::LogLevel::Debug);
  std::vector<std::string> seen;  // every credential and access token of the test
  signed_in();
  auto original = secrets->value(kKey);
  auto s = state();
  // The grant succeeds and spends the stored refresh token; only the introspection after it fails.
  // If the new token were stored after introspection, it would be lost here and the account would
  // need another sign-in.
  idp.knobs(R"({"introspectStatus":500})");
  auto failed = run_task(s->fetch_runtime_token());
  ASSERT_FALSE(failed);
  EXPECT_EQ(state::fmt_core_error(failed.error()), "network: HTTP 500");
  auto rotated = secrets->value(kKey);
  EXPECT_NE(rotated, original);  // stored before the introspection failed

  // A failed write keeps the new token in memory; the next refresh uses it and stores it.
  idp.knobs(R"({"introspectStatus":null})");
  // The store now keeps a spent token and the valid one lives in s alone. The later refresh must
  // go through the same s, as a new TokenState would read the spent one.
  secrets->fail_writes = true;
  auto kept = run_task(s->fetch_runtime_token());
  ASSERT_TRUE(kept) << state::fmt_core_error(kept.error());
  EXPECT_EQ(secrets->value(kKey), rotated);
  secrets->fail_writes = false;
  ASSERT_TRUE(run_task(s->fetch_runtime_token()));
  EXPECT_NE(secrets->value(kKey), rotated);
  // The grant before the failed introspection, the one with the failed write, and the last.
  EXPECT_EQ(idp.grants("refresh_token"), 3);  // no grant refused for a spent token

  common::set_log_level(common::LogLevel::Info);
  seen.insert(seen.end(), {original, rotated, secrets->value(kKey), kept->access_token});
  ASSERT_TRUE(log.contains("rotated refresh token not stored; kept in memory"));
  // Both the message and each field value are searched, since a secret could slip into either.
  for (const auto& e : log.entries())
    for (const auto& secret : seen) {
      EXPECT_EQ(e.message.find(secret), std::string::npos);
      for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(secret), std::string::npos) << k;
    }
}

TEST_F(TokenStateAgainstProvider, RefusalsAndMissingCredentials) {
  // Made before anything is stored and used again after sign-in, so the store must be read at the
  // time of the request and not at construction.
  auto s = state();
  auto none = run_task(s->fetch_runtime_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CoreError::Kind::SignInRequired);

  signed_in();
  // A 403 says that the introspection call was refused, not that the account is inactive. Taking
  // one for the other would lock out a valid user.
  idp.knobs(R"({"introspectStatus":403})");
  auto refused = run_task(s->valid_access_token());
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, CoreError::Kind::Account);
  EXPECT_NE(refused.error().account->kind, AccountError::Kind::AccountNotActive);

  idp.knobs(R"({"introspectStatus":null})");
  // The state's last write succeeded, so it reads the store again instead of using a token from
  // memory, and this value reaches the provider.
  ASSERT_TRUE(secrets->set(kKey, "spent-or-unknown"));
  auto rejected = run_task(s->fetch_runtime_token());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(state::fmt_core_error(rejected.error()), "oauth: invalid_grant");
  EXPECT_EQ(idp.grants("refresh_token"), 1);  // the 403 one
}

TEST(TokenStateKeys, CredentialKeys) {
  auto issuer = *net::validate_service_url("https://id.example.test");
  auto device = *common::parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // A guest's key depends on the device and an ordinary one on issuer and user, so the device id
  // has no effect on the second key.
  EXPECT_EQ(credential_key(true, issuer, "alice", device),
            "guest-device:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(credential_key(false, issuer, "alice", device),
            net::refresh_token_key(issuer.url, "alice"));
}

TEST_F(TokenStateAgainstProvider, GuestsByTheirRecordNotTheIssuerPath) {
  // For a guest the stored secret is itself the access token: it is returned unchanged, without
  // introspection, and gets the default lifetime of an hour.
  ASSERT_TRUE(secrets->set(kKey, "guest-bearer"));
  auto guest = state(true);
  auto t = run_task(guest->fetch_runtime_token());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "guest-bearer");
  EXPECT_EQ(t->expires_at, (WallTime{1'800'000'000 + 3600, 0}));
  EXPECT_EQ(idp.introspections(), 0);

  // An ordinary account never hands its stored credential out as a bearer token.
  auto path = *net::validate_service_url(idp.issuer_text() + "/guest/identity/x");
  auto ordinary = state(false, path);
  auto e = run_task(ordinary->fetch_runtime_token());
  ASSERT_FALSE(e);
  EXPECT_EQ(state::fmt_core_error(e.error()), "protocol: discovery: HTTP 404");

  ASSERT_TRUE(secrets->remove(kKey));
  // A new state, so nothing cached can hide the removed secret.
  auto none = run_task(state(true)->valid_access_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CoreError::Kind::SignInRequired);
}

}  // namespace
}  // namespace talvenor::account
