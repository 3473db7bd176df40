/*
 * Passes pairs of HTTP status and body to error_from_response and compares the formatted error and
 * its optional reason. In these cases a readable error body yields a server error, while an
 * unreadable one becomes a network error for 502 and 503 and an Unknown server error for 4xx.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/rest_error.hpp"

namespace talvenor::engine {
namespace {

TEST(RestError, FromResponse) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
    // The check uses value_or(""), so an absent reason and an empty one look the same here.
    std::string reason;  // "" for none
  };
  // Codes match exactly: "not_found" and "SHINY_NEW" become Unknown but keep their message. A
  // numeric code, a missing message, trailing text or a repeated key spoils the whole body,
  // leaving just the status. Unknown members are skipped, and the positional array form is
  // accepted as well.
  const Case cases[] = {
      {403, R"({"error":{"code":"NOT_A_MEMBER","message":"M","details":{"reason":"R"}}})",
       "server: NotAMember: M", "R"},
      {500, R"({"error":{"code":"INTERNAL","message":"boom"}})", "server: Internal: boom", ""},
      {502, "<html>bad gateway</html>", "network: HTTP 502", ""},
      {404, "", "server: Unknown: HTTP 404", ""},
      {429, "", "server: Unknown: HTTP 429", ""},
      {400, R"({"error":{"code":"not_found","message":"m"}})", "server: Unknown: m", ""},
      {400, R"({"error":{"code":"SHINY_NEW","message":"m"}})", "server: Unknown: m", ""},
      {400, R"({"error":{"code":8,"message":"m"}})", "server: Unknown: HTTP 400", ""},
      {400, R"({"error":{"code":"CONFLICT","message":"m","details":null}})", "server: Conflict: m",
       ""},
      {429, R"({"error":{"code":"RATE_LIMITED","message":"m","details":{"retry_after_ms":5}}})",
       "server: RateLimited: m", ""},
      {400, R"({"error":{"code":"CONFLICT","message":"m"}} {})", "server: Unknown: HTTP 400", ""},
      {400, R"({"error":{"code":"CONFLICT"}})", "server: Unknown: HTTP 400", ""},
      {409,
       R"( {"x":1,"error":{"code":"NAME_TAKEN","message":"m","y":[],"details":{"z":{},"reason":"r"}}} )",
       "server: NameTaken: m", "r"},
      {409, R"([["NAME_TAKEN","m",null,["r"]]])", "server: NameTaken: m", "r"},
      {503, R"({"error":{"code":"UPSTREAM_UNAVAILABLE","message":"m","message":"n"}})",
       "network: HTTP 503", ""},
  };
  for (const auto& c : cases) {
    auto e = error_from_response(c.status, c.body);
    EXPECT_EQ(state::fmt_core_error(e), c.text) << c.body;
    EXPECT_EQ(e.reason.value_or(""), c.reason) << c.body;
  }
  auto e = error_from_response(403, R"({"error":{"code":"NOT_A_MEMBER","message":"M"}})");
  // The text alone does not pin the enum values, so kind and code are compared directly.
  EXPECT_EQ(e.kind, state::CoreError::Kind::Server);
  EXPECT_EQ(e.code, protocol::ErrorCode::NotAMember);
  EXPECT_EQ(error_from_response(502, "<html>").kind, state::CoreError::Kind::Network);
}

}  // namespace
}  // namespace talvenor::engine
