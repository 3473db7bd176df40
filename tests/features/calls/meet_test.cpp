// The meeting-server client against the reference service's meeting server: the request as the
// server logged it, the decoded token, and every answer the server can give (scripted) mapped to
// the error the page sees.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "features/integrations/meet/meet_client.hpp"
#include "service_fixture.hpp"

namespace talvenor::features::integrations {
namespace {

using calls::testing::Service;
using codec::JsonValue;

constexpr std::string_view kIssuer = "https://id.acme.test";

// One of the two is set: the token on success, the error as the page would get it otherwise.
struct Outcome {
  std::optional<MeetTokenResponse> token;
  std::optional<state::IpcError> error;
};

// Makes one token request from start to end with a client and an event loop of its own, so no
// connection or state carries over between calls.
Outcome ask(std::string_view access_token, std::optional<std::string> room = std::nullopt) {
  boost::asio::io_context io;
  auto client = net::build_http_client(net::default_http_options()).value();
  MeetClient meet(*net::validate_service_url(Service::get().svc().base_url()), client);
  auto f = boost::asio::co_spawn(
      io, meet.meeting_token(std::string(access_token), std::string(kIssuer), std::move(room)),
      boost::asio::use_future);
  // Has to come before get(): this thread is the only one running the loop, so waiting on the
  // future first would never end.
  io.run();
  auto r = f.get();
  if (r) return {*r, std::nullopt};
  return {std::nullopt, state::to_ipc_error(r.error())};
}

class Meet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A scripted answer left over from an earlier test would otherwise be given to this one's
    // request.
    ASSERT_TRUE(Service::get().ok());
    Service::get().svc().admin("DELETE", "/script");
  }
};

TEST_F(Meet, TheRequestCarriesTheIdentityTokenAndTheIssuerOnly) {
  // Taken before the request, so the log query below finds this request and none of the earlier
  // ones.
  const auto mark = Service::get().mark();
  Outcome got = ask(Service::kAliceIdentity);
  ASSERT_TRUE(got.token) << got.error->message;
  const std::string base = Service::get().svc().base_url();
  EXPECT_EQ(got.token->url, fmt::format("{}/meet/{}", base, got.token->room));
  EXPECT_TRUE(got.token->moderator_url.starts_with(got.token->url + "?moderator="));
  // Tells a point in time from a lifetime: a value such as 3600 would fail here.
  EXPECT_GT(got.token->expires_at, 1'700'000'000u);

  auto logged = Service::get().requests_since(mark, "POST", "/api/meet/token");
  ASSERT_EQ(logged.size(), 1u);
  const JsonValue& e = logged[0];
  // Compared as exact text, so a room sent as null when none was asked for would fail as well.
  EXPECT_EQ(e.find("body")->as_string(), fmt::format(R"({{"issuer":"{}"}})", kIssuer));
  EXPECT_EQ(e.find("status")->as_u64(), 200u);
  const JsonValue* auth = e.find("auth");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->find("scheme")->as_string(), "Bearer");
  EXPECT_TRUE(auth->find("valid")->as_bool());
  EXPECT_EQ(auth->find("user")->as_string(), Service::get().alice);
  const JsonValue* headers = e.find("headers");
  EXPECT_EQ(headers->find("content-type")->as_string(), "application/json");
  // A header that was not sent has no entry in the log, hence the null pointer.
  for (const char* absent : {"accept", "x-talvenor-guest-support", "idempotency-key"})
    EXPECT_EQ(headers->find(absent), nullptr) << absent;

  // With a room given, the server's answer names that room instead of one it picked.
  Outcome named = ask(Service::kAliceIdentity, "standup");
  ASSERT_TRUE(named.token);
  EXPECT_EQ(named.token->room, "standup");
}

TEST_F(Meet, EachAnswerOfTheServerBecomesItsError) {
  // Takes the expected text from the URL check itself, run on the same plain-http address that the
  // two cases below put in their bodies, so a change in its wording does not break the table.
  const std::string service_url_error = [] {
    return state::to_ipc_error(
               state::CoreError::from_account(net::check_service_url("http://m.example.test/r").error()))
        .message;
  }();
  // One byte more than 64 KiB (65,536).
  const std::string big(65537, 'x');
  struct Case {
    const char* name;
    // Holds just the inner members, without braces; the loop puts them after the route, so
    // "status":429 becomes {"route":"POST /api/meet/token","status":429}.
    std::string script;  // the scripted answer's status and body
    const char* code;
    std::string message;
  };
  // Only status 200 is read as a token: a 201 with a well-formed body is still a protocol error,
  // and a 302 is reported rather than followed. For the 403 the message is the client's own, and
  // the server's "no" does not show up in it. Both URLs of a good answer have to pass the URL
  // check.
  const Case cases[] = {
      {"403 with an error body", R"("status":403,"body":{"error":{"code":"FORBIDDEN","message":"no","details":{"reason":"r"}}})",
       "FORBIDDEN", "server: Forbidden: meet: not enabled for this company"},
      {"429", R"("status":429)", "RATE_LIMITED", "server: RateLimited: meet: too many tokens"},
      {"502", R"("status":502)", "UPSTREAM_UNAVAILABLE", "network: meet: HTTP 502"},
      {"401", R"("status":401)", "SESSION_EXPIRED", "sign in required"},
      {"201 with a good body",
       R"("status":201,"body":{"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m","expiresAt":5})",
       "INTERNAL", "protocol: meet: HTTP 201"},
      {"302", R"("status":302)", "INTERNAL", "protocol: meet: HTTP 302"},
      {"a body of 65,537 bytes", fmt::format(R"("status":200,"body":"{}")", big), "INTERNAL",
       "protocol: response body too large"},
      {"a plain-http url",
       R"("status":200,"body":{"room":"r","url":"http://m.example.test/r","moderatorUrl":"https://m.x/r?m","expiresAt":5})",
       "INTERNAL", service_url_error},
      {"a plain-http moderator url",
       R"("status":200,"body":{"room":"r","url":"https://m.x/r","moderatorUrl":"http://m.example.test/r","expiresAt":5})",
       "INTERNAL", service_url_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service::get().script(fmt::format(R"({{"route":"POST /api/meet/token",{}}})", c.script));
    Outcome got = ask(Service::kAliceIdentity);
    // Stops the whole test, not just this case, because the lines below dereference the error.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, c.code);
    EXPECT_EQ(got.error->message, c.message);
    // Holds for the 403 too, whose body does carry a reason: the server's details are not passed
    // on.
    EXPECT_EQ(got.error->reason, std::nullopt);
  }
}

TEST_F(Meet, TheArrayFormDecodesAndABadOrRepeatedFieldFails) {
  Service::get().script(
      R"({"route":"POST /api/meet/token","status":200,"body":["r","https://m.x/r","https://m.x/r?m",5]})");
  Outcome array = ask(Service::kAliceIdentity);
  ASSERT_TRUE(array.token);
  // The array is read by position, in the order room, url, moderator url, expiry.
  EXPECT_EQ(*array.token, (MeetTokenResponse{"r", "https://m.x/r", "https://m.x/r?m", 5}));

  // Each body goes out as the server's raw text, so a repeated key reaches the client as sent.
  struct Bad {
    const char* body;
    // Null means that the body must decode.
    const char* message;
  };
  // The messages pin the position as well as the cause. In the first body the value -1 fills
  // columns 80 and 81, and the error names 81, its last character; 1.5 is one longer, so 82. A
  // repeated key is reported at its closing quote: the second "room" fills columns 35 to 40.
  const Bad bad[] = {
      {R"({"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m","expiresAt":-1})",
       "protocol: meet: invalid value: integer `-1`, expected u64 at line 1 column 81"},
      {R"({"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m","expiresAt":1.5})",
       "protocol: meet: invalid type: floating point `1.5`, expected u64 at line 1 column 82"},
      {R"({"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m"})",
       "protocol: meet: missing field `expiresAt` at line 1 column 66"},
      {R"({"room":"r","url":"https://m.x/r","room":"s","moderatorUrl":"https://m.x/r?m","expiresAt":5})",
       "protocol: meet: duplicate field `room` at line 1 column 40"},
      {R"({"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m","expiresAt":5,"expiresAt":6})",
       "protocol: meet: duplicate field `expiresAt` at line 1 column 92"},
      {R"({"room":"r","url":"https://m.x/r","moderatorUrl":"https://m.x/r?m","extra":1,"extra":2,"expiresAt":5})",
       nullptr},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.body);
    std::string script = R"({"route":"POST /api/meet/token","status":200,"body":)";
    // Writes the body as a quoted and escaped string. Put in as a nested object it would be parsed
    // along with the script, and the repeated key might not survive that.
    codec::append_json_string(script, c.body);
    Service::get().script(script + "}");
    Outcome got = ask(Service::kAliceIdentity);
    if (!c.message) {
      // Unknown keys are skipped, repeated or not.
      EXPECT_TRUE(got.token) << got.error->message;
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->code, "INTERNAL");
    EXPECT_EQ(got.error->message, c.message);
  }
}

TEST_F(Meet, AnUnknownIdentityTokenIsRefusedAsSignInRequired) {
  // No script here: the refusal is the server's own, and ends in the same code as the scripted 401
  // above.
  Outcome got = ask("idp-nobody");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "SESSION_EXPIRED");
}

}  // namespace
}  // namespace talvenor::features::integrations
