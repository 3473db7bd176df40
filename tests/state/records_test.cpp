/*
 * Covers two small records: the environment, which lists a company's service addresses, and the
 * session request with its answer. Environments are parsed and written again, so one comparison
 * shows both what the reader accepts and the form the writer settles on. The meeting server is
 * then derived from an environment, and the session part checks the exact request body and how
 * strictly the answer is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "state/environment.hpp"
#include "state/session.hpp"

namespace talvenor::state {
namespace {

// A parse failure comes back as text with "error: " in front, so the table can list good and bad
// input alike.
std::string read_back(std::string_view json) {
  auto env = parse_environment(json);
  if (!env) return "error: " + codec::fmt_decode_error(env.error());
  std::string out;
  write_environment(*env, out);
  return out;
}

TEST(Environment, ReadsAndWritesItsForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"issuer":"https://id.example"})", R"({"issuer":"https://id.example","talvenor":null})"},
      {R"({"webmail":"https://m.example","x":[1,{"y":2}],"talvenor":null,"issuer":"HTTPS://ID.Example/"})",
       R"({"issuer":"https://id.example","talvenor":null,"webmail":"https://m.example"})"},
      {R"({"issuer":"https://i.e","talvenor":"https://c.e:8443/","drive":"https://d.e","meet":"https://v.e","webmail":null})",
       R"({"issuer":"https://i.e","talvenor":"https://c.e:8443","drive":"https://d.e","meet":"https://v.e"})"},
      {R"(["https://i.e","https://c.e"])", R"({"issuer":"https://i.e","talvenor":"https://c.e"})"},
      {R"({"talvenor":"https://c.e"})", "error: missing field `issuer`"},
      {R"({"issuer":"https://i.e","meet":"https://v.e","meet":"https://v.e"})",
       "error: duplicate field `meet`"},
      {R"({"issuer":"https://i.e?x=1"})",
       "error: invalid: URL must not contain a query, fragment, credentials or spaces"},
      {R"({"issuer":7})", "error: invalid type"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(read_back(c.in).starts_with(c.want)) << c.in << " -> " << read_back(c.in);
  }
}

TEST(Environment, MeetingServer) {
  // The values are pasted into the JSON unescaped and the result is not checked, so only plain,
  // valid addresses may be passed.
  auto env = [](std::string issuer, std::string meet = "") {
    std::string json = R"({"issuer":")" + issuer + "\"";
    if (!meet.empty()) json += R"(,"meet":")" + meet + "\"";
    return *parse_environment(json + "}");
  };
  auto meeting = [](const Environment& e) {
    auto m = meeting_server_url(e, "work.example", "https://meet.work.example");
    return m ? m->url : std::string("none");
  };
  // An address given in the environment wins. Otherwise the default server applies only if the
  // issuer's host lies below work.example, at any depth, with no path and no port; the bare domain
  // itself does not count.
  EXPECT_EQ(meeting(env("https://id.example", "https://v.example")), "https://v.example");
  EXPECT_EQ(meeting(env("https://acme.work.example")), "https://meet.work.example");
  EXPECT_EQ(meeting(env("https://a.b.work.example")), "https://meet.work.example");
  EXPECT_EQ(meeting(env("https://acme.work.example/p")), "none");
  EXPECT_EQ(meeting(env("https://acme.work.example:8443")), "none");
  EXPECT_EQ(meeting(env("http://127.0.0.1")), "none");
  EXPECT_EQ(meeting(env("https://work.example")), "none");
}

TEST(Session, RequestBodyAndAnswer) {
  // The two unset members at the end must be missing from the request, not sent as null.
  model::rest::DeviceInfo device{"Desk", model::rest::DevicePlatform::Linux, "1.2.3", std::nullopt,
                                 std::nullopt};
  EXPECT_EQ(
      write_session_request("https://id.example", device),
      R"({"issuer":"https://id.example","device":{"name":"Desk","platform":"linux","client_version":"1.2.3"}})");

  const std::string answer =
      R"({"session":"s1","device_id":"0190f0e0-7a1b-7c2d-8e3f-0000000000d1",)"
      R"("user_id":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","extra":1,)"
      R"("company":{"id":"0190f0e0-7a1b-7c2d-8e3f-0000000000c1","slug":"acme","name":"Acme"},)"
      R"("refresh_deadline":"2026-01-02T03:04:05Z"})";
  auto ok = parse_session_created(answer + " \n");
  ASSERT_TRUE(ok) << codec::fmt_decode_error(ok.error());
  EXPECT_EQ(ok->session, "s1");
  EXPECT_EQ(ok->company.slug, "acme");
  // Trailing white space was accepted above, but a second value after the answer is refused.
  EXPECT_FALSE(parse_session_created(answer + " {}"));
  // The deadline is the last member, so cutting at the comma before it also removes the closing
  // brace, which is added back.
  std::string no_deadline = answer.substr(0, answer.find(R"(,"refresh_deadline")")) + "}";
  auto missing = parse_session_created(no_deadline);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `refresh_deadline`");
}

}  // namespace
}  // namespace talvenor::state
