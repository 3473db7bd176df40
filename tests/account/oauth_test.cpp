/*
 * Tests the OAuth client from discovery to introspection. Callback parsing, lifetimes, issuer
 * comparison and web settings are checked on literals; the rest talks to a local provider,
 * IdpPeer. There, discovery yields a client, a browser sign-in yields a callback with a code, and
 * the code with its PKCE verifier yields tokens that later steps refresh or introspect. Knobs
 * change the provider's answers and have to be set before the call they should affect. The clock
 * stands still, so expiry times can be compared exactly.
 */
#include <gtest/gtest.h>

#include "account/oauth.hpp"
#include "account/oauth_records.hpp"
#include "idp_peer.hpp"
#include "support/fakes.hpp"

namespace talvenor::account {
namespace {

using testing::IdpPeer;
using testing::run_task;

std::string text(const AccountError& e) { return net::fmt_account_error(e); }

TEST(OAuthCallback, Parsing) {
  const std::string r = "com.morquel.signin:/oauth";
  // The query is form-decoded, so '+' is a space and %21 is '!'. Of a repeated key the last value
  // counts, unknown keys are ignored, and the fragment is cut off rather than added to the last
  // value.
  auto got = parse_oauth_callback(r + "?code=a+b%21&state=x&state=y&other=1#frag", r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "a b!");
  EXPECT_EQ(got->state, "y");
  EXPECT_FALSE(got->error);
  EXPECT_FALSE(got->iss);

  got = parse_oauth_callback(r + "?code=c&iss=https%3A%2F%2Fidp.test%2F", r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->iss, "https://idp.test/");

  // A key without '=' is present with an empty value, which differs from an absent key. The empty
  // pair between the two '&' is skipped.
  got = parse_oauth_callback(r + "?code&&error=access_denied&error_description=no%20way", r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "");
  EXPECT_EQ(got->error, "access_denied");
  EXPECT_EQ(got->error_description, "no way");

  // The bare redirect URI is a valid callback with nothing in it. The check tests the optionals
  // themselves, so a present but empty value would fail it.
  got = parse_oauth_callback(r, r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->code || got->state || got->error || got->error_description);

  // After the redirect URI only the end or a '?' may follow. A fragment in that place is refused,
  // as are a longer path, another scheme and a shortened URI.
  for (auto bad : {r + "#code=1", r + "/x?code=1", std::string("COM.morquel.desktop:/oauth?code=1"),
                   std::string("com.morquel.signin:/oaut")}) {
    auto e = parse_oauth_callback(bad, r);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(text(e.error()), "invalid: callback is not the morquel redirect URI");
  }
}

TEST(OAuthTokens, GrantedLifetime) {
  // A provider that names no lifetime gets an hour. A given one is capped at a day, 86400 s, so
  // 86401 is cut by one second, while 0 is kept and not taken for missing.
  EXPECT_EQ(granted_lifetime(std::nullopt), 3600);
  EXPECT_EQ(granted_lifetime(0), 0);
  EXPECT_EQ(granted_lifetime(86400), 86400);
  EXPECT_EQ(granted_lifetime(86401), 86400);
  EXPECT_EQ(granted_lifetime(1000000), 86400);
}

// Two spellings of one issuer must match, or a correct provider would be refused. Case in scheme
// and host, the default port and a trailing '/' make no difference; the path's case, another port
// and another scheme do. A name that isn't a usable service URL gives "bad issuer" before any
// comparison.
TEST(OAuthDiscovery, IssuerComparison) {
  struct Case {
    const char* asked;
    const char* named;
    const char* error;  // nullptr: the same issuer
  } cases[] = {
      {"https://id.example.test", "https://ID.Example.TEST", nullptr},
      {"https://id.example.test", "https://id.example.test:443/", nullptr},
      {"https://id.example.test/tenant", "https://id.example.test/tenant/", nullptr},
      {"http://127.0.0.1:8080", "HTTP://127.0.0.1:8080", nullptr},
      {"https://id.example.test/tenant", "https://id.example.test/Tenant",
       "protocol: discovery: issuer mismatch"},
      {"https://id.example.test", "https://id.example.test:8443",
       "protocol: discovery: issuer mismatch"},
      {"https://id.example.test", "https://other.example.test",
       "protocol: discovery: issuer mismatch"},
      {"http://127.0.0.1", "https://127.0.0.1", "protocol: discovery: issuer mismatch"},
      {"https://id.example.test", "https://id.example.test/?x", "protocol: discovery: bad issuer"},
      {"https://id.example.test", "", "protocol: discovery: bad issuer"},
  };
  for (const auto& c : cases) {
    // The asked issuer is validated first, while the named one is passed as raw text, just as a
    // discovery document would give it.
    auto got = check_discovered_issuer(*net::validate_service_url(c.asked), c.named);
    if (!c.error)
      EXPECT_TRUE(got) << c.asked << " / " << c.named;
    else
      EXPECT_EQ(got ? "" : text(got.error()), c.error) << c.asked << " / " << c.named;
  }
}

class OAuthAgainstProvider : public ::testing::Test {
 protected:
  IdpPeer idp;
  // In microseconds: 1'800'000'000 s, the base of the expiry times expected below.
  testing::FakeClock clock{1'800'000'000'000'000};

  // Fetches the discovery document anew on each call, so a knob set just before shows in the
  // result.
  Result<OAuthClient> discover() {
    return run_task(discover_oidc(idp.http(), idp.issuer(), std::string(kNativeClientId)));
  }
  // A signed-in user's first tokens, through the browser sign-in with PKCE.
  TokenSet sign_in(const OAuthClient& c, const std::string& login = "alice") {
    // The authorize URL carries the challenge and the token request the verifier, so both must
    // come from the same pkce value. The verifier has 45 characters; PKCE asks for 43 to 128.
    // Since this function returns a value it can use only EXPECT_*, which reports a failure and
    // goes on.
    auto pkce = testing::make_pkce("verifier-0123456789-0123456789-0123456789-abc");
    auto location = idp.sign_in(testing::authorize_url(c, pkce, "st-1"), login);
    auto cb = parse_oauth_callback(location, c.redirect_uri);
    EXPECT_TRUE(cb) << location;
    EXPECT_EQ(cb->state, "st-1");
    auto tokens = run_task(
        request_token(c, authorization_code_grant(c, cb->code.value_or(""), pkce.verifier), clock));
    EXPECT_TRUE(tokens) << text(tokens.error());
    return *tokens;
  }
};

TEST_F(OAuthAgainstProvider, Discovery) {
  auto c = discover();
  ASSERT_TRUE(c) << text(c.error());
  EXPECT_EQ(c->token_endpoint, idp.issuer_text() + "/token");
  EXPECT_EQ(c->introspection_endpoint, idp.issuer_text() + "/auth/introspect");
  EXPECT_EQ(c->device_authorization_endpoint, idp.issuer_text() + "/device/auth");
  EXPECT_EQ(c->client_id, "morquel-desktop");
  EXPECT_EQ(c->redirect_uri, "com.morquel.signin:/oauth");
  EXPECT_FALSE(c->client_secret);

  auto port = std::to_string(idp.issuer().port);
  // Another valid port: the next one up, or 1 when the provider has 65535, as 65536 is out of
  // range.
  auto other_port = std::to_string(idp.issuer().port == 65535 ? 1 : idp.issuer().port + 1);
  struct Case {
    std::string rewrite;  // JSON members written over the document
    // Plain http passes for the loopback provider but not for a host name or a private address
    // such as 10.0.0.1. An optional endpoint may be null, and a token endpoint of the wrong type
    // fails in parsing.
    const char* error;    // nullptr: accepted
  } cases[] = {
      {R"({"issuer":"HTTP://127.0.0.1:)" + port + R"(/"})", nullptr},  // case, trailing "/"
      {R"({"issuer":"http://127.0.0.1:)" + other_port + R"("})",
       "protocol: discovery: issuer mismatch"},
      {R"({"issuer":"http://127.0.0.1:)" + port + R"(/tenant"})",
       "protocol: discovery: issuer mismatch"},
      {R"({"issuer":"http://idp.example.test"})", "protocol: discovery: bad issuer"},
      {R"({"token_endpoint":"http://idp.example.test/token"})",
       "protocol: discovery: insecure endpoint"},
      {R"({"device_authorization_endpoint":"http://10.0.0.1/device"})",
       "protocol: discovery: insecure endpoint"},
      {R"({"userinfo_endpoint":"https://idp.example.test/me?x=1"})", nullptr},  // query after "?"
      {R"({"device_authorization_endpoint":null})", nullptr},
      {R"({"token_endpoint":7})", "protocol: discovery: "},
  };
  for (const auto& k : cases) {
    // Each call replaces the whole "discovery" value. If rewrites piled up, the accepted userinfo
    // row would still carry the insecure token endpoint of an earlier row and fail.
    idp.knobs(R"({"discovery":)" + k.rewrite + "}");
    auto got = discover();
    if (!k.error) {
      EXPECT_TRUE(got) << k.rewrite << ": " << text(got.error());
      continue;
    }
    ASSERT_FALSE(got) << k.rewrite;
    EXPECT_EQ(text(got.error()).rfind(k.error, 0), 0u) << k.rewrite << ": " << text(got.error());
  }

  // The document is looked up below the issuer's path, so an unknown path gives a 404.
  auto missing = net::validate_service_url(idp.issuer_text() + "/missing");
  auto e = run_task(discover_oidc(idp.http(), *missing, "morquel-desktop"));
  ASSERT_FALSE(e);
  EXPECT_EQ(text(e.error()), "protocol: discovery: HTTP 404");
}

TEST_F(OAuthAgainstProvider, WebLoginClientForAListedIssuer) {
  // The last member lists the issuers that web login may use. With the provider on it, the client
  // gets the web id, redirect URI and secret; without any settings, the native client is built,
  // which has no secret.
  WebLoginSettings web{"web-client", "s3cret", "https://web.example.test/cb", {idp.issuer_text()}};
  auto c = run_task(oauth_client_for_issuer(web, idp.http(), idp.issuer()));
  ASSERT_TRUE(c) << state::fmt_core_error(c.error());
  EXPECT_EQ(c->client_id, "web-client");
  EXPECT_EQ(c->redirect_uri, "https://web.example.test/cb");
  EXPECT_EQ(c->client_secret, "s3cret");
  auto native = run_task(oauth_client_for_issuer(std::nullopt, idp.http(), idp.issuer()));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->client_id, "morquel-desktop");
  EXPECT_FALSE(native->client_secret);
}

TEST_F(OAuthAgainstProvider, CodeGrantThenRotatingRefresh) {
  auto c = *discover();
  auto first = sign_in(c);
  ASSERT_TRUE(first.refresh_token);
  // No time passes on the fake clock, so the expiry is exactly its start plus 3600 s.
  EXPECT_EQ(first.expires_at, (WallTime{1'800'000'000 + 3600, 0}));

  auto second = run_task(request_token(c, refresh_grant(c, *first.refresh_token), clock));
  ASSERT_TRUE(second) << text(second.error());
  ASSERT_TRUE(second->refresh_token);
  EXPECT_NE(*second->refresh_token, *first.refresh_token);  // rotated
  EXPECT_TRUE(run_task(introspect_token(c, second->access_token)));

  // The old one is spent: reusing it is the provider's invalid_grant.
  auto reused = run_task(request_token(c, refresh_grant(c, *first.refresh_token), clock));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, AccountError::Kind::OAuth);
  EXPECT_EQ(text(reused.error()), "oauth: invalid_grant");
  // Two refresh requests were sent but one was granted: the counter leaves out refused grants.
  EXPECT_EQ(idp.grants("refresh_token"), 1);

  // A wrong verifier is refused.
  auto pkce = testing::make_pkce("another-verifier-0123456789-0123456789-012345");
  auto location = idp.sign_in(testing::authorize_url(c, pkce, "s"), "bob");
  auto cb = *parse_oauth_callback(location, c.redirect_uri);
  // The extra "x" makes a verifier that no longer fits the challenge sent with the authorize URL.
  // The code itself is fresh, so the verifier is the reason for the refusal.
  auto bad =
      run_task(request_token(c, authorization_code_grant(c, *cb.code, "x" + pkce.verifier), clock));
  ASSERT_FALSE(bad);
  EXPECT_EQ(text(bad.error()), "oauth: invalid_grant");
}

TEST_F(OAuthAgainstProvider, UserInfo) {
  auto c = *discover();
  auto tokens = sign_in(c, "carol");
  // Sends the request by hand with the access token as bearer. The provider builds the claims from
  // the login name, so "carol" comes back in all three.
  auto info = run_task([&]() -> asio::awaitable<Result<UserInfo>> {
    net::HttpRequest req{boost::beast::http::verb::get, c.userinfo_endpoint};
    req.set_header("Authorization", "Bearer " + tokens.access_token, true);
    auto resp = co_await c.http_client->send(req);
    auto body = co_await net::map_http_status(*resp);
    co_return *codec::parse_json_record<UserInfo>(*body);
  }());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sub, "carol");
  EXPECT_EQ(info->email, "carol@example.test");
  EXPECT_EQ(info->name, "User carol");
}

TEST_F(OAuthAgainstProvider, DeviceAuthorization) {
  auto c = *discover();
  struct DeviceAnswer {
    std::string device_code, user_code, verification_uri;
  };
  auto device = run_task([&]() -> asio::awaitable<Result<std::string>> {
    net::HttpRequest req{boost::beast::http::verb::post, *c.device_authorization_endpoint};
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    // offline_access asks for a refresh token, which the last check of this test relies on.
    req.body = net::form_encode({{"client_id", c.client_id}, {"scope", "openid offline_access"}});
    auto resp = co_await c.http_client->send(req);
    co_return co_await map_token_status(*resp);
  }());
  ASSERT_TRUE(device) << text(device.error());
  // Cuts a string value out of the raw JSON. The name with its two quotes, the colon and the
  // opening quote take name.size() + 4 characters, 13 for user_code. The closing quote in the
  // pattern keeps verification_uri from matching a longer name. It works for compact JSON without
  // escaped quotes.
  auto member = [&](const std::string& name) {
    auto at = device->find("\"" + name + "\":\"") + name.size() + 4;
    return device->substr(at, device->find('"', at) - at);
  };
  // The same form is sent three times; only the provider's state changes between pending,
  // slow_down and approved.
  FormPairs poll{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                 {"device_code", member("device_code")},
                 {"client_id", c.client_id}};
  auto pending = run_task(request_token(c, poll, clock));
  ASSERT_FALSE(pending);
  EXPECT_EQ(text(pending.error()), "oauth: authorization_pending");

  // The value 1 covers a single poll: the knob isn't reset, yet the next poll gets its tokens.
  idp.knobs(R"({"slowDown":1})");
  auto slow = run_task(request_token(c, poll, clock));
  ASSERT_FALSE(slow);
  EXPECT_EQ(text(slow.error()), "oauth: slow_down");
  EXPECT_EQ(slow.error().description, "poll less often");

  // The user approves with the user code while the client polls with the device code; the provider
  // ties the two together.
  idp.approve_device(member("verification_uri"), member("user_code"), "dave");
  auto tokens = run_task(request_token(c, poll, clock));
  ASSERT_TRUE(tokens) << text(tokens.error());
  EXPECT_TRUE(tokens->refresh_token);
}

TEST_F(OAuthAgainstProvider, Introspection) {
  auto c = *discover();
  auto tokens = sign_in(c);
  EXPECT_TRUE(run_task(introspect_token(c, tokens.access_token)));
  // The provider answers this call normally, with active=false for a token it doesn't know. That
  // alone gives "account not active".
  auto inactive = run_task(introspect_token(c, "not-a-token"));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(text(inactive.error()), "account not active");
  // A refused call is no verdict on the account: only active=false is.
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {401, "protocol: HTTP 401"}, {403, "protocol: HTTP 403"}, {500, "network: HTTP 500"}};
  // The token stays valid throughout, so the status is the sole cause of each failure. As with
  // other requests, 4xx is a protocol error and 500 a network error.
  for (auto k : cases) {
    idp.knobs(R"({"introspectStatus":)" + std::to_string(k.status) + "}");
    auto e = run_task(introspect_token(c, tokens.access_token));
    ASSERT_FALSE(e);
    EXPECT_EQ(text(e.error()), k.text);
  }
}

TEST(OAuthWebLogin, Settings) {
  OAuthClient c;
  c.redirect_uri = "com.morquel.signin:/oauth";
  auto ok = apply_web_oauth_settings(c, "https://web.example.test/callback", "s3cret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->redirect_uri, "https://web.example.test/callback");
  EXPECT_EQ(ok->client_secret, "s3cret");
  // The fragment fails in the general URL check, but the query and the empty secret get the web
  // login message, so the two texts can't be swapped.
  EXPECT_EQ(text(apply_web_oauth_settings(c, "https://web.example.test/cb#x", "s").error()),
            "invalid: URL must not contain a query, fragment, credentials or spaces");
  EXPECT_EQ(text(apply_web_oauth_settings(c, "https://web.example.test/cb?x", "s").error()),
            "invalid: invalid web OAuth configuration");
  EXPECT_EQ(text(apply_web_oauth_settings(c, "https://web.example.test/cb", "").error()),
            "invalid: invalid web OAuth configuration");

  WebLoginSettings web{"web", "secret", "https://web.example.test/cb", {"https://id.example.test"}};
  auto http = net::build_http_client(net::default_http_options()).value();
  // Same host as the listed issuer, but with a path: issuers are compared as whole URLs. The error
  // is Invalid and not a network one, because the list is checked before any request to this host.
  auto other = *net::validate_service_url("https://id.example.test/tenant");
  auto refused = run_task(oauth_client_for_issuer(web, http, other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, state::CoreError::Kind::Invalid);
  EXPECT_EQ(state::fmt_core_error(refused.error()),
            "invalid: issuer is not configured for web login");
}

}  // namespace
}  // namespace talvenor::account
