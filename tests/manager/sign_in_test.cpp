/*
 * Checks the sign-in path from a typed address to a stored account: the PKCE values and
 * authorization URL, the rules that turn errors into reasons, and the flows themselves. A flow
 * test builds a SignInCore over peers shared by the suite, begins a sign-in, and obtains a
 * redirect link or a device approval from the identity provider peer. The flows object turns that
 * into a Confirm or Failed state, and confirm_sign_in then consumes the pending entry and creates
 * or renews the account. Results are read from returned states, emitted states, stored secrets,
 * account records, provider counters and captured log entries.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "manager/pkce.hpp"
#include "manager/removal.hpp"
#include "net/encoding.hpp"
#include "sign_in_support.hpp"

namespace talvenor::manager {
namespace {

using testing::SignInCore;
using testing::SignInPeers;
using views::SignInState;
namespace si = views::sign_in;
using R = si::FailReason;
using std::chrono::seconds;

// Splits the query without percent-decoding, so callers compare encoded values: "x?a=1&b=%20"
// gives {a,1} and {b,%20}. Order and duplicates are kept. Each piece needs a "=", because without
// one eq + 1 wraps to 0 and the whole piece becomes both key and value.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    auto eq = piece.find('=');
    out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    // The last piece has to empty q explicitly: npos + 1 wraps to 0, so substr(amp + 1) would
    // return the same text and the loop would not end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
  }
  return out;
}

TEST(Pkce, ChallengeVectorAndRequestValues) {
  // This pair is the worked example of the PKCE standard, RFC 7636, so hash and encoding are held
  // against a result that this code did not produce itself.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  talvenor::testing::FixedRandom random({0xFB, 0x07});
  auto values = make_pkce_values(random);
  ASSERT_TRUE(values);
  // Unpadded base64url needs 43 characters for 32 bytes (256 / 6 rounded up) and 22 for 16 bytes
  // (128 / 6 rounded up).
  EXPECT_EQ(values->code_verifier.size(), 43u);
  EXPECT_EQ(values->state.size(), 22u);
  EXPECT_EQ(values->code_challenge, pkce_challenge(values->code_verifier));
  // A PKCE verifier may not contain the "+", "/" and "=" of ordinary base64, so the URL-safe
  // alphabet without padding is required.
  EXPECT_EQ(values->code_verifier.find_first_of("+/="), std::string::npos);
  // A failing random source must yield no values at all, never a set that is partly filled.
  random.failures_left = 1;
  EXPECT_FALSE(make_pkce_values(random));

  account::OAuthClient client;
  client.client_id = "morquel-desktop";
  client.redirect_uri = "com.morquel.signin:/oauth";
  // The endpoint already has a query here, so the parameters must be joined with "&"; the plain
  // endpoint further down needs "?" instead.
  client.authorization_endpoint = "https://id.example.test/auth?tenant=t";
  auto url = authorization_url(client, *values, "Ann@Example.test");
  EXPECT_TRUE(url.starts_with("https://id.example.test/auth?tenant=t&response_type=code&"));
  // Spaces in the scope become %20, not "+". The "&" on both sides pins the complete parameter
  // rather than a prefix of it.
  EXPECT_NE(url.find("&scope=openid%20email%20offline_access&"), std::string::npos);
  client.authorization_endpoint = "https://id.example.test/auth";
  EXPECT_TRUE(authorization_url(client, *values, "a").starts_with(
      "https://id.example.test/auth?response_type=code&"));
}

// Pins which reason the page is given for each kind of error. OAuth codes are compared exactly, so
// "access_denied" is a cancellation while "Access_Denied" falls to Other. Likewise the service's
// TalvenorNotEnabled code has its own reason, whereas Forbidden does not.
TEST(SignInRules, FailureReasons) {
  using state::CoreError;
  using AK = net::AccountError::Kind;
  auto acc = [](AK k) { return CoreError::from_account(net::account_error(k)); };
  struct Case {
    CoreError error;
    R reason;
  } cases[] = {
      {CoreError::from_account(net::invalid_error("not a mail address")), R::NotFound},
      {acc(AK::NoEnvironment), R::NotFound},
      {acc(AK::DnsRecordMissing), R::DnsMissing},
      {CoreError::from_account(net::network_text_error("HTTP 503")), R::Unreachable},
      {CoreError::from_account(net::oauth_error("access_denied", std::nullopt)), R::Cancelled},
      {CoreError::from_account(net::oauth_error("Access_Denied", std::nullopt)), R::Other},
      {CoreError::from_account(net::oauth_error("invalid_request", std::nullopt)), R::Other},
      {acc(AK::LoginStateMismatch), R::Cancelled},
      {acc(AK::DeviceCodeExpired), R::Expired},
      {acc(AK::TokenRejected), R::Other},
      {acc(AK::AccountNotActive), R::Other},
      {CoreError::from_account(net::protocol_error("userinfo without sub")), R::Other},
      {CoreError::server("off", std::nullopt, protocol::ErrorCode::TalvenorNotEnabled),
       R::NotEnabled},
      {CoreError::server("no", std::nullopt, protocol::ErrorCode::Forbidden), R::Other},
      {CoreError::network("connect: refused"), R::Unreachable},
      {CoreError::invalid("unknown sign-in"), R::Other},
      {CoreError::protocol("REST body: x"), R::Other},
  };
  // The formatted error is added to the failure message because the rows carry no name of their
  // own.
  for (const auto& c : cases)
    EXPECT_EQ(sign_in_failure_reason(c.error), c.reason) << state::fmt_core_error(c.error);
}

TEST(SignInRules, PaletteAndPollInterval) {
  EXPECT_EQ(palette_colour(0), "#2563EB");
  EXPECT_EQ(palette_colour(1), "#127A4E");
  EXPECT_EQ(palette_colour(7), "#A16207");
  // The palette repeats after eight entries, so index 8 gives the colour of index 0.
  EXPECT_EQ(palette_colour(8), "#2563EB");
  // A large index is capped at 0xFFFFFFFF before wrapping, which leaves 7 modulo 8. Cutting 2^40
  // down to 32 bits, or wrapping it directly, would give 0 and another colour.
  EXPECT_EQ(palette_colour(std::size_t{1} << 40), palette_colour(0xFFFFFFFFu));
  // A missing interval means 5 seconds. Given values are held between bounds: 0 is raised to 1 so
  // that polling cannot spin, 7 passes unchanged, and 3600 is lowered to 60.
  EXPECT_EQ(device_poll_interval(std::nullopt), seconds(5));
  EXPECT_EQ(device_poll_interval(0), seconds(1));
  EXPECT_EQ(device_poll_interval(7), seconds(7));
  EXPECT_EQ(device_poll_interval(3600), seconds(60));
}

// One set of peers serves the whole suite, while each test builds its own SignInCore. Counters and
// settings of the peers therefore carry over between tests, which is why grant counts are compared
// as differences.
class SignInFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new SignInPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  // Runs even when an ASSERT ended the test early, so a changed knob cannot reach the next test. A
  // test that changes another lasting setting of the peers has to have it reset here too.
  void TearDown() override {
    peers_->idp.knobs(R"({"slowDown":0,"discovery":null})");
    peers_->settings(R"({"serviceOff":[]})");
  }

  // The reason of the sign-in's "failed" state, once emitted.
  std::optional<R> failed_reason(SignInCore& core, const common::Uuid& id) {
    // An absent state is passed on as an empty optional, so the caller's comparison with a reason
    // fails instead of reading through nothing.
    auto f = core.wait_state<si::Failed>(id);
    if (!f) return std::nullopt;
    return f->reason;
  }

  static SignInPeers* peers_;
};
SignInPeers* SignInFlows::peers_ = nullptr;

TEST_F(SignInFlows, BrowserSignInThroughConfirmToDone) {
  SignInCore c(*peers_, true);
  // The blanks around the address are there to be trimmed, while its letter case must survive into
  // Locating and login_hint.
  auto state = c.run(c.flows->begin_sign_in("  Ann@Example.test "));
  ASSERT_TRUE(state);
  auto* browser = std::get_if<si::Browser>(&state->value);
  ASSERT_NE(browser, nullptr);
  const common::Uuid id = browser->sign_in_id;
  auto events = c.states();
  ASSERT_EQ(events.size(), 2u);
  // The page hears Locating before the provider is known. The Browser state that follows is
  // emitted and also returned, and the two must be equal.
  EXPECT_EQ(events[0], (SignInState{si::Locating{id, "Ann@Example.test"}}));
  EXPECT_EQ(events[1], *state);
  // The checker must see exactly the URL that is handed to the page, and see it once.
  EXPECT_EQ(c.checked_urls, std::vector<std::string>{browser->url});

  EXPECT_TRUE(browser->url.starts_with(peers_->idp.issuer_text() + "/auth?"));
  auto pairs = query_pairs(browser->url);
  // The count is asserted first because the indexed reads below would otherwise run past the end.
  ASSERT_EQ(pairs.size(), 8u);
  const char* names[] = {"response_type", "client_id",      "redirect_uri",          "scope",
                         "state",         "code_challenge", "code_challenge_method", "login_hint"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[0].second, "code");
  EXPECT_EQ(pairs[1].second, "morquel-desktop");
  EXPECT_EQ(pairs[2].second, net::percent_encode("com.morquel.signin:/oauth"));
  EXPECT_EQ(pairs[3].second, "openid%20email%20offline_access");
  // The lengths follow from the encoding: 22 characters for the state, and 43 for the challenge,
  // which is a 32-byte SHA-256 hash.
  EXPECT_EQ(pairs[4].second.size(), 22u);
  EXPECT_EQ(pairs[5].second.size(), 43u);
  EXPECT_EQ(pairs[6].second, "S256");
  EXPECT_EQ(pairs[7].second, "Ann%40Example.test");

  // The provider peer plays the user's login and returns the redirect link. Its state parameter is
  // what leads complete_authorization_code back to the pending sign-in.
  auto link = peers_->idp.sign_in(browser->url, "alice");
  EXPECT_TRUE(link.starts_with("com.morquel.signin:/oauth?code=")) << link;
  EXPECT_NE(link.find("&state=" + pairs[4].second), std::string::npos);
  EXPECT_NE(link.find("&iss="), std::string::npos);
  auto done = c.run(c.flows->complete_authorization_code(link));
  EXPECT_EQ(done, (SignInState{si::Confirm{id, "alice@acme.test", "Alice Doe", "Acme"}}));
  // Fetched before confirming, because confirm_sign_in drops the pending entry and the record and
  // secrets checked below are compared with it.
  auto pending = c.flows->pending(id);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->session && pending->tokens && pending->profile);
  EXPECT_EQ(pending->email, "alice@acme.test");
  EXPECT_EQ(pending->sub, "alice");
  // No account matches this user yet, so confirming adds one instead of renewing one.
  EXPECT_FALSE(pending->existing_account);
  EXPECT_EQ(pending->profile->user.id, pending->session->user_id);

  auto account = c.run(c.flows->confirm_sign_in(id));
  ASSERT_TRUE(account) << state::fmt_core_error(account.error());
  auto records = c.core->account_records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.id, *account);
  // The first account gets position 0 and with it the first palette colour.
  EXPECT_EQ(record.company_color, "#2563EB");
  EXPECT_EQ(record.position, 0u);
  EXPECT_EQ(record.email, "alice@acme.test");
  EXPECT_EQ(record.display_name, "Alice Doe");
  EXPECT_EQ(record.company_name, "Acme");
  EXPECT_EQ(record.sub, "alice");
  EXPECT_EQ(record.user_id, pending->session->user_id);
  EXPECT_EQ(record.device_id, pending->session->device_id);
  EXPECT_EQ(record.environment.issuer, peers_->idp.issuer());
  EXPECT_FALSE(record.managed_guest);
  EXPECT_TRUE(record.last_used);
  // The session is stored under the account's identifier, but the refresh token under issuer and
  // subject. Code that removes or renews an account has to handle both keys.
  EXPECT_EQ(c.secrets->get("talvenor-session:" + common::to_string(*account)).value(),
            pending->session->session);
  EXPECT_EQ(c.secrets->get(net::refresh_token_key(peers_->idp.issuer_text(), "alice")).value(),
            pending->tokens->refresh_token);
  EXPECT_EQ(c.states().back(), (SignInState{si::Done{id, *account}}));
  EXPECT_EQ(c.flows->pending_count(), 0u);
  EXPECT_EQ(c.core->current_account(), *account);
  EXPECT_TRUE(c.wait_connection(*account, views::ConnectionState::Online));

  // A successful confirm uses up the sign-in, so repeating it is an error and cannot add a second
  // account.
  auto again = c.run(c.flows->confirm_sign_in(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(state::fmt_core_error(again.error()), "invalid: unknown sign-in");
}

// confirm_sign_in takes the entry out before it checks whether the sign-in is finished. The first
// call therefore reports "not finished", and the second no longer finds the identifier.
TEST_F(SignInFlows, ConfirmingTooEarlyConsumesTheSignIn) {
  SignInCore c(*peers_);
  auto [id, url] = c.begin();
  auto early = c.run(c.flows->confirm_sign_in(id));
  ASSERT_FALSE(early);
  EXPECT_EQ(state::to_ipc_error(early.error()).code, "VALIDATION_ERROR");
  EXPECT_EQ(state::fmt_core_error(early.error()), "invalid: sign-in not finished");
  auto late = c.run(c.flows->confirm_sign_in(id));
  ASSERT_FALSE(late);
  EXPECT_EQ(state::fmt_core_error(late.error()), "invalid: unknown sign-in");
  // Neither refused call may have installed an account.
  EXPECT_TRUE(c.installed.empty());
}

TEST_F(SignInFlows, BeginsStandApartAndARefusedUrlKeepsItsSignIn) {
  SignInCore c(*peers_);
  auto [first, url1] = c.begin();
  auto [second, url2] = c.begin();
  EXPECT_NE(first, second);
  // Each begin draws fresh PKCE values, so the URLs differ even for the same address.
  EXPECT_NE(url1, url2);
  EXPECT_EQ(c.flows->pending_count(), 2u);

  c.refuse_urls = true;
  // The URL is checked after the sign-in has been stored and its Browser state emitted. The caller
  // gets an error, yet the third entry stays pending and the page already holds the URL.
  auto refused = c.run(c.flows->begin_sign_in("ann@example.test"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(state::fmt_core_error(refused.error()), "invalid: refused");
  EXPECT_EQ(c.flows->pending_count(), 3u);
  EXPECT_TRUE(std::holds_alternative<si::Browser>(c.states().back().value));

  // A cancelled sign-in can still be failed: the page hears "failed", nothing breaks.
  c.flows->cancel_sign_in(first);
  EXPECT_FALSE(c.flows->pending(first));
  EXPECT_EQ(c.flows->fail_sign_in(first, state::CoreError::network("x")),
            (SignInState{si::Failed{first, R::Unreachable}}));
  EXPECT_EQ(c.states().back(), (SignInState{si::Failed{first, R::Unreachable}}));
  // Cancelling and failing the first sign-in must leave the other one alone.
  EXPECT_TRUE(c.flows->pending(second));
}

// An address that leads nowhere is an ordinary Failed state, not an error of the call, and it
// leaves nothing pending.
TEST_F(SignInFlows, AddressesThatLocateNothing) {
  SignInCore c(*peers_);
  struct Case {
    // "shown" is the typed text after trimming, as Locating reports it; the blank input becomes an
    // empty string.
    std::string typed, shown;
    R reason;
  } cases[] = {
      {"ann.example.test", "ann.example.test", R::NotFound},  // no "@"
      {" \t ", "", R::NotFound},
      {"ann@nochat.test", "ann@nochat.test", R::NotFound},  // no chat service named
  };
  for (const auto& k : cases) {
    auto state = c.run(c.flows->begin_sign_in(k.typed));
    ASSERT_TRUE(state);
    auto* failed = std::get_if<si::Failed>(&state->value);
    ASSERT_NE(failed, nullptr) << k.typed;
    EXPECT_EQ(failed->reason, k.reason) << k.typed;
    auto events = c.states();
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(events.size(), 2u);
    // The events of earlier rows stay in the list, so the pair belonging to this row is read from
    // its end.
    EXPECT_EQ(events[events.size() - 2],
              (SignInState{si::Locating{failed->sign_in_id, k.shown}}));
    EXPECT_EQ(events.back(), *state);
  }
  EXPECT_EQ(c.flows->pending_count(), 0u);
  // No URL was ever built, so the checker was not asked.
  EXPECT_TRUE(c.checked_urls.empty());
}

TEST_F(SignInFlows, RedirectsThatEndTheSignIn) {
  SignInCore c(*peers_);
  common::LogCapture log;
  // A redirect no pending sign-in sent: failed under the nil identifier, the others untouched.
  auto [kept, kept_url] = c.begin();
  auto stray = c.run(c.flows->complete_authorization_code(
      "com.morquel.signin:/oauth?code=c&state=AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(stray, (SignInState{si::Failed{common::Uuid{}, R::Cancelled}}));
  EXPECT_TRUE(c.flows->pending(kept));

  // Reads the state out of a sign-in's own URL, so that a handmade redirect is matched to that
  // sign-in. Without a state it returns an empty string.
  auto state_of = [](const std::string& url) {
    for (auto& [k, v] : query_pairs(url))
      if (k == "state") return v;
    return std::string();
  };
  // The first row carries both an error and a code, and the error must win. The second shows that
  // the error code is matched by exact case, and the third has neither error nor code.
  struct Case {
    std::string query;  // after "?", with the sign-in's state appended
    R reason;
    std::string logged;
  } cases[] = {
      {"error=access_denied&code=c&state=", R::Cancelled, "oauth: access_denied"},
      {"error=Access_Denied&state=", R::Other, "oauth: Access_Denied"},
      {"iss=x&state=", R::Other, "protocol: callback without code"},
  };
  for (const auto& k : cases) {
    auto [id, url] = c.begin();
    auto end = c.run(c.flows->complete_authorization_code("com.morquel.signin:/oauth?" + k.query +
                                                          state_of(url)));
    EXPECT_EQ(end, (SignInState{si::Failed{id, k.reason}})) << k.query;
    EXPECT_FALSE(c.flows->pending(id));
    bool found = false;
    // The log gathers entries over all rows, so it is searched rather than read at a fixed place.
    // The expected texts differ between rows, so one row's entry cannot satisfy another.
    for (const auto& e : log.entries())
      found = found || (e.message == "sign-in failed" && e.field("error") == k.logged);
    EXPECT_TRUE(found) << k.logged;
  }

  // The provider's own refusal: the user aborts at its login page.
  auto [id, url] = c.begin();
  auto aborted = peers_->idp.abort_sign_in(url);
  EXPECT_NE(aborted.find("error=access_denied"), std::string::npos) << aborted;
  EXPECT_EQ(c.run(c.flows->complete_authorization_code(aborted)),
            (SignInState{si::Failed{id, R::Cancelled}}));
  // After five other redirects the first sign-in is still pending, so a failure ends just the
  // sign-in that its state names.
  EXPECT_TRUE(c.flows->pending(kept));
}

// A browser that opens the link twice (two second launches at once): the code is redeemed once,
// since the provider answers a second redemption by revoking the first's tokens.
TEST_F(SignInFlows, ARedirectDeliveredTwiceIsRedeemedOnce) {
  SignInCore c(*peers_, true);
  common::LogCapture log;
  auto [id, url] = c.begin();
  auto link = peers_->idp.sign_in(url, "alice");
  // The provider is shared by the suite, so its count is taken as a baseline and the difference is
  // checked.
  const int codes_before = peers_->idp.grants("authorization_code");
  // Both deliveries are started before either is waited for, so they can overlap. Either may win,
  // hence the answers are counted instead of being compared in order.
  auto first = asio::co_spawn(c.core->executor(), c.flows->complete_authorization_code(link),
                              asio::use_future);
  auto second = asio::co_spawn(c.core->executor(), c.flows->complete_authorization_code(link),
                               asio::use_future);
  const SignInState answers[] = {first.get(), second.get()};
  const SignInState confirm{si::Confirm{id, "alice@acme.test", "Alice Doe", "Acme"}};
  EXPECT_EQ(std::count(std::begin(answers), std::end(answers), confirm), 1);
  // The losing call gets the Browser state, the one the sign-in had before its redirect arrived,
  // rather than a failure.
  EXPECT_EQ(std::count(std::begin(answers), std::end(answers), SignInState{si::Browser{id, url}}),
            1);
  EXPECT_EQ(peers_->idp.grants("authorization_code"), codes_before + 1);
  EXPECT_TRUE(log.contains("repeated sign-in redirect dropped"));
  // The repeat told the page nothing: locating, browser, confirm.
  auto events = c.states();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], confirm);

  // The dropped repeat must not have harmed the sign-in, which can still be confirmed and come
  // online.
  auto account = c.run(c.flows->confirm_sign_in(id));
  ASSERT_TRUE(account) << state::fmt_core_error(account.error());
  EXPECT_EQ(c.states().back(), (SignInState{si::Done{id, *account}}));
  EXPECT_TRUE(c.wait_connection(*account, views::ConnectionState::Online));
}

// The redirect names the provider that issued its code. A code of another provider must not go,
// with this sign-in's verifier, to this sign-in's token endpoint: whoever runs that endpoint could
// redeem it at the provider that issued it.
TEST_F(SignInFlows, ARedirectFromAnotherIssuerIsNotRedeemed) {
  SignInCore c(*peers_);
  common::LogCapture log;
  // Swaps the value of the iss parameter and keeps the rest of the link. The search for its end
  // starts at at + 1 to skip the parameter's own "&": "?code=c&iss=a&x=1" becomes
  // "?code=c&iss=b&x=1". With nothing after it, the replacement runs to the end of the link.
  auto with_iss = [](std::string link, const std::string& iss) {
    const auto at = link.find("&iss=");
    EXPECT_NE(at, std::string::npos) << link;
    const auto end = link.find('&', at + 1);
    return link.replace(at, end == std::string::npos ? std::string::npos : end - at,
                        "&iss=" + net::percent_encode(iss));
  };
  {
    auto [id, url] = c.begin();
    auto link = with_iss(peers_->idp.sign_in(url, "alice"), "https://idp.other.test");
    const int codes_before = peers_->idp.grants("authorization_code");
    EXPECT_EQ(c.run(c.flows->complete_authorization_code(link)),
              (SignInState{si::Failed{id, R::Other}}));
    // An unchanged count shows that the code was not redeemed; the Failed state alone would not
    // prove that.
    EXPECT_EQ(peers_->idp.grants("authorization_code"), codes_before);
    EXPECT_FALSE(c.flows->pending(id));
    bool logged = false;
    for (const auto& e : log.entries())
      logged = logged || e.field("error") == "protocol: callback from another issuer";
    EXPECT_TRUE(logged);
  }
  {
    // The provider's own issuer, written with a trailing "/", is the same issuer.
    auto [id, url] = c.begin();
    auto link = with_iss(peers_->idp.sign_in(url, "alice"), peers_->idp.issuer_text() + "/");
    EXPECT_EQ(c.run(c.flows->complete_authorization_code(link)),
              (SignInState{si::Confirm{id, "alice@acme.test", "Alice Doe", "Acme"}}));
    c.flows->cancel_sign_in(id);
  }
}

TEST_F(SignInFlows, AnswersOfTheServiceThatEndTheSignIn) {
  SignInCore c(*peers_);
  common::LogCapture log;
  // The company has the service off.
  peers_->settings(R"({"serviceOff":["acme"]})");
  // browser_sign_in fills in the identifier even when it does not reach Confirm, and failed_reason
  // needs it to find the state.
  common::Uuid id;
  EXPECT_FALSE(c.browser_sign_in("alice", &id));
  EXPECT_EQ(failed_reason(c, id), R::NotEnabled);
  // The service is switched on again before the next case, which signs in a user of the same
  // company.
  peers_->settings(R"({"serviceOff":[]})");

  // A session answer that is no session.
  peers_->script(R"({"route":"POST /api/v1/auth/session","status":200,"body":{"session":"s"}})");
  EXPECT_FALSE(c.browser_sign_in("alice", &id));
  EXPECT_EQ(failed_reason(c, id), R::Other);
  bool rest_body = false;
  for (const auto& e : log.entries())
    rest_body = rest_body || e.field("error").starts_with("protocol: REST body: ");
  EXPECT_TRUE(rest_body);

  // A chat service that does not answer.
  auto [down, url] = c.begin("ann@down.test");
  auto end = c.run(c.flows->complete_authorization_code(peers_->idp.sign_in(url, "alice")));
  EXPECT_EQ(end, (SignInState{si::Failed{down, R::Unreachable}}));
  EXPECT_EQ(c.flows->pending_count(), 0u);
  // Nothing was logged that a token could be read from.
  for (const auto& e : log.entries())
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("sess-"), std::string::npos) << v;
}

TEST_F(SignInFlows, SigningInAgainAsAnExistingAccount) {
  SignInCore c(*peers_);
  // Places an account straight into the core, without a sign-in. Issuer and subject are what a new
  // sign-in is matched by, and the connection state decides whether a match counts as already
  // added.
  auto add_existing = [&](views::ConnectionState connection) {
    state::AccountRecord r;
    r.id = common::new_uuid_v7();
    r.environment.issuer = peers_->idp.issuer();
    r.sub = "carol";
    r.company_color = "#2563EB";
    AccountEntry entry;
    entry.record = r;
    entry.runtime_state->value.connection = connection;
    c.core->append_entry(std::move(entry));
    return r.id;
  };
  // Online: already added, and the pending sign-in is gone.
  add_existing(views::ConnectionState::Online);
  common::Uuid id;
  EXPECT_FALSE(c.browser_sign_in("carol", &id));
  // The match is found while the redirect is handled, so the page never gets a Confirm state for
  // it.
  EXPECT_EQ(c.states().back(), (SignInState{si::Failed{id, R::AlreadyAdded}}));
  EXPECT_FALSE(c.flows->pending(id));

  // Another user at the same issuer is a new account.
  auto bob = c.browser_sign_in("bob", &id);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->display_name, "bobby");
  EXPECT_FALSE(c.flows->pending(id)->existing_account);
  c.flows->cancel_sign_in(id);
}

TEST_F(SignInFlows, TwoSignInsOfOneUserConfirmedInTurnAddOneAccount) {
  SignInCore c(*peers_, true);
  // Both reach "confirm" while the user has no account yet.
  common::Uuid first, second;
  ASSERT_TRUE(c.browser_sign_in("carol", &first));
  ASSERT_TRUE(c.browser_sign_in("carol", &second));
  // Read now, because confirming the second sign-in drops its entry and the token is needed
  // afterwards to test the revocation.
  auto session = c.flows->pending(second)->session->session;
  auto added = c.run(c.flows->confirm_sign_in(first));
  ASSERT_TRUE(added) << state::fmt_core_error(added.error());
  const std::string refresh_key = net::refresh_token_key(peers_->idp.issuer_text(), "carol");
  // Both sign-ins share this key, as they have the same issuer and subject. The refused one must
  // not replace the token that the added account relies on.
  const auto kept = c.secrets->get(refresh_key).value();

  // Neither sign-in found an account at its redirect, so the check has to be made again on
  // confirming; otherwise the user would be added twice.
  auto again = c.run(c.flows->confirm_sign_in(second));
  ASSERT_FALSE(again);
  EXPECT_EQ(state::fmt_core_error(again.error()), "invalid: account already added");
  EXPECT_EQ(c.states().back(), (SignInState{si::Failed{second, R::AlreadyAdded}}));
  auto records = c.core->account_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, *added);
  EXPECT_EQ(c.secrets->get(refresh_key).value(), kept);
  // The unused session does not stay open at the service.
  engine::ApiClient api{*net::validate_service_url(peers_->service_url()), session, c.http};
  bool revoked = false;
  // Revocation runs beside the test, so /me is asked up to 500 times until the token is turned
  // down.
  for (int i = 0; i < 500 && !revoked; ++i)
    revoked = !c.run(engine::get_json<model::Me>(api, "/me"));
  EXPECT_TRUE(revoked);
}

TEST_F(SignInFlows, AnEndedSessionIsRenewedThroughConfirm) {
  // Holds the first core's directory so that the second core can start on the same stored data, as
  // a restart would. The inner block ends the first core before the second opens it.
  std::shared_ptr<testing::TempDir> dir;
  common::Uuid account;
  {
    SignInCore first(*peers_, true);
    common::Uuid id;
    ASSERT_TRUE(first.browser_sign_in("carol", &id));
    auto added = first.run(first.flows->confirm_sign_in(id));
    ASSERT_TRUE(added);
    account = *added;
    // The session is gone: the next start shows the account as needing a sign-in.
    ASSERT_TRUE(first.secrets->remove("talvenor-session:" + common::to_string(account)));
    dir = first.dir();
  }
  SignInCore c(*peers_, true, dir);
  // The account may have reached SignInRequired before the wait began, so the current view is
  // accepted as well as the event.
  ASSERT_TRUE(c.wait_connection(account, views::ConnectionState::SignInRequired) ||
              c.core->build_accounts_view().accounts.at(0).connection ==
                  views::ConnectionState::SignInRequired);
  common::Uuid id;
  auto confirm = c.browser_sign_in("carol", &id);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->display_name, "User carol");
  // A matching account that needs a sign-in is offered for renewal, unlike an online one, which
  // ends in AlreadyAdded.
  EXPECT_EQ(c.flows->pending(id)->existing_account, account);
  auto renewed = c.run(c.flows->confirm_sign_in(id));
  ASSERT_TRUE(renewed) << state::fmt_core_error(renewed.error());
  EXPECT_EQ(*renewed, account);
  auto records = c.core->account_records();
  // Renewal keeps the record, its identifier and its colour, and stores a new session under the
  // same key.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, account);
  EXPECT_EQ(records[0].company_color, "#2563EB");
  EXPECT_TRUE(c.secrets->get("talvenor-session:" + common::to_string(account)).value());
  EXPECT_EQ(c.states().back(), (SignInState{si::Done{id, account}}));
  EXPECT_TRUE(c.wait_connection(account, views::ConnectionState::Online));
}

TEST_F(SignInFlows, CancellingAfterTheSessionWasMadeRevokesIt) {
  SignInCore c(*peers_);
  common::Uuid id;
  ASSERT_TRUE(c.browser_sign_in("alice", &id));
  auto token = c.flows->pending(id)->session->session;
  engine::ApiClient api{*net::validate_service_url(peers_->service_url()), token, c.http};
  // The token has to work first; otherwise its later refusal would say nothing about the
  // cancellation.
  ASSERT_TRUE(c.run(engine::get_json<model::Me>(api, "/me")));
  c.flows->cancel_sign_in(id);
  EXPECT_EQ(c.flows->pending_count(), 0u);
  // The revocation runs in the background; its answer comes after a few round trips at most.
  bool revoked = false;
  for (int i = 0; i < 500 && !revoked; ++i) revoked = !c.run(engine::get_json<model::Me>(api, "/me"));
  EXPECT_TRUE(revoked);
}

TEST_F(SignInFlows, ARefreshAnsweredAfterTheSignOutLeavesNoRefreshTokenBehind) {
  SignInCore c(*peers_, true);
  common::Uuid id;
  ASSERT_TRUE(c.browser_sign_in("alice", &id));
  auto account = c.run(c.flows->confirm_sign_in(id));
  ASSERT_TRUE(account) << state::fmt_core_error(account.error());
  ASSERT_TRUE(c.wait_connection(*account, views::ConnectionState::Online));
  // Holding the token state separately lets the refresh go on after the account entry has been
  // removed.
  std::shared_ptr<account::TokenState> tokens;
  c.core->visit_entry(*account, [&](const AccountEntry& e) { tokens = e.token_state; });
  ASSERT_TRUE(tokens);
  const std::string key = net::refresh_token_key(peers_->idp.issuer_text(), "alice");
  ASSERT_TRUE(c.secrets->get(key).value());
  ASSERT_TRUE(c.run(tokens->fetch_runtime_token()));  // the provider's client is known now

  // The provider answers the next refresh (with a rotated refresh token) only once the account is
  // gone.
  peers_->idp.pause();
  auto refreshed =
      asio::co_spawn(c.core->executor(), tokens->fetch_runtime_token(), asio::use_future);
  auto removed = c.run(remove_account(c.core, *account, true));
  // Resumed before the assertion below, since a failed ASSERT leaves the test at once and the
  // paused provider is shared with later tests.
  peers_->idp.resume();
  ASSERT_TRUE(removed) << state::fmt_core_error(removed.error());
  (void)refreshed.get();
  // Waiting for the refresh first means that a late write of the rotated token would already be
  // visible here.
  EXPECT_FALSE(c.secrets->get(key).value());
}

TEST_F(SignInFlows, DeviceFlowPendingTwiceThenApproved) {
  SignInCore c(*peers_);
  auto [id, url] = c.begin();
  // The device flow carries on the sign-in begun for the browser, under the same identifier.
  auto shown = c.run(c.flows->device_sign_in(id));
  ASSERT_TRUE(shown);
  auto* code = std::get_if<si::DeviceCode>(&shown->value);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(c.states().back(), *shown);
  EXPECT_TRUE(code->verification_url.starts_with(peers_->idp.issuer_text() + "/device"));
  EXPECT_EQ(c.checked_urls.back(), code->verification_url);
  // Microseconds: the test clock's start plus the code's lifetime of 600 seconds.
  EXPECT_EQ(code->expires_at.micros, 1'800'000'000'000'000 + 600'000'000);
  for (int pending = 0; pending < 2; ++pending) {
    // The wait that the flow asked for is read and the clock moved by exactly that much, so each
    // round triggers one poll without real time passing.
    EXPECT_EQ(c.clock.next_wait(), seconds(5));
    c.clock.advance(seconds(5));  // answered authorization_pending, then the next wait
  }
  EXPECT_EQ(c.clock.next_wait(), seconds(5));
  // Drops any query, since the user code is passed separately; without a "?" the whole URL is
  // kept.
  auto verify = code->verification_url.substr(0, code->verification_url.find('?'));
  peers_->idp.approve_device(verify, code->user_code, "alice");
  c.clock.advance(seconds(5));
  auto confirm = c.wait_state<si::Confirm>(id);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(*confirm, (si::Confirm{id, "alice@acme.test", "Alice Doe", "Acme"}));
  auto account = c.run(c.flows->confirm_sign_in(id));
  ASSERT_TRUE(account);
  EXPECT_EQ(c.installed.at(0).record.sub, "alice");
}

TEST_F(SignInFlows, DeviceFlowSlowsDownExpiresAndIsRefused) {
  SignInCore c(*peers_);
  {
    // Three polls are answered with slow_down, and each adds 5 seconds to the wait: 5, 10, 15, 20.
    peers_->idp.knobs(R"({"slowDown":3})");
    auto [id, url] = c.begin();
    ASSERT_TRUE(c.run(c.flows->device_sign_in(id)));
    for (int s : {5, 10, 15, 20}) {
      EXPECT_EQ(c.clock.next_wait(), seconds(s));
      c.clock.advance(seconds(s));
    }
    // The next poll reached the provider: pending, and the wait stays at 20 s.
    EXPECT_EQ(c.clock.next_wait(), seconds(20));
    c.clock.advance(seconds(600));  // past the code's lifetime: no further request
    EXPECT_EQ(failed_reason(c, id), R::Expired);
  }
  {
    auto [id, url] = c.begin();
    auto shown = c.run(c.flows->device_sign_in(id));
    ASSERT_TRUE(shown);
    const auto& code = std::get<si::DeviceCode>(shown->value);
    // The slower pace of the previous sign-in does not carry over; a new one starts at 5 seconds.
    EXPECT_EQ(c.clock.next_wait(), seconds(5));
    peers_->idp.refuse_device(code.verification_url.substr(0, code.verification_url.find('?')),
                              code.user_code);
    c.clock.advance(seconds(5));
    EXPECT_EQ(failed_reason(c, id), R::Cancelled);
  }
  {
    // A provider without the device flow, and a sign-in nobody began.
    peers_->idp.knobs(R"({"discovery":{"device_authorization_endpoint":null}})");
    auto [id, url] = c.begin();
    auto none = c.run(c.flows->device_sign_in(id));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (SignInState{si::Failed{id, R::NotFound}}));
    auto unknown = common::new_uuid_v7();
    // An unknown identifier is answered with a Failed state naming it, not with an error of the
    // call.
    EXPECT_EQ(c.run(c.flows->device_sign_in(unknown)).value(),
              (SignInState{si::Failed{unknown, R::Other}}));
  }
}

}  // namespace
}  // namespace talvenor::manager
