/*
 * Checks how a user's status and do-not-disturb end travel to the service. normalize_status trims
 * and validates the typed input, status_call and dnd_call turn values into REST calls, and
 * send_status and send_dnd deliver them. The first tests need no service; the later ones run
 * against a ServicePeer and compare both the recorded requests and what /me reports afterwards.
 */
#include "manager/status.hpp"

#include <gtest/gtest.h>

#include "model/rest/me.hpp"
#include "support/service_peer.hpp"

namespace talvenor::manager {
namespace {

using model::UserStatus;
using state::fmt_core_error;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Dereferences the parse result unchecked, so it must be given a valid RFC 3339 time.
common::Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }

// An empty refusal marks a row that must be accepted with the value in "sent"; otherwise the
// formatted error must equal the refusal.
struct StatusCase {
  const char* name;
  std::optional<std::string> text, emoji;
  // The status sent, or the message the user interface shows.
  std::optional<UserStatus> sent;
  std::string refusal;
};

TEST(StatusInput, IsTrimmedCountedAndCheckedInOrder) {
  // 100 scalar values but 250 bytes (50 + 50 * 4), which shows that the text limit counts scalar
  // values and not bytes.
  const std::string hundred = repeat("a", 50) + repeat("😀", 50);
  // 16 emoji of 4 bytes each make 64 bytes. The emoji limit counts bytes, so one more "a" exceeds
  // it.
  const std::string emoji64 = repeat("😀", 16);
  // Several rows break two rules at once to pin the order of the checks: text comes before emoji,
  // and an emoji's length before its characters. A blank before the 64-byte emoji is therefore
  // "longer than 64", as the emoji, unlike the text, is not trimmed.
  const std::vector<StatusCase> cases = {
      {"trimmed", "  lunch ", "🍔", UserStatus{"lunch", "🍔", std::nullopt}, ""},
      {"tabs at the ends", "\tlunch\t", std::nullopt,
       UserStatus{"lunch", std::nullopt, std::nullopt}, ""},
      {"no-break spaces trimmed", "\u00A0lunch\u3000", std::nullopt,
       UserStatus{"lunch", std::nullopt, std::nullopt}, ""},
      {"100 scalar values", hundred, std::nullopt, UserStatus{hundred, std::nullopt, std::nullopt},
       ""},
      {"101 after trimming", " " + hundred + "b ", std::nullopt, std::nullopt,
       "invalid: longer than 100"},
      {"tab inside", "out\tside", std::nullopt, std::nullopt,
       "invalid: contains a character that is not allowed"},
      {"emoji only", std::nullopt, "🍔", UserStatus{std::nullopt, "🍔", std::nullopt}, ""},
      {"emoji of 64 bytes", "x", emoji64, UserStatus{"x", emoji64, std::nullopt}, ""},
      {"emoji of 65 bytes", "x", "a" + emoji64, std::nullopt, "invalid: longer than 64"},
      {"emoji with white space", "x", "🍔\u00A0", std::nullopt,
       "invalid: contains a character that is not allowed"},
      {"emoji with a control", "x", "🍔\x7f", std::nullopt,
       "invalid: contains a character that is not allowed"},
      {"ASCII emoji", "x", ":)", std::nullopt, "invalid: has an invalid format"},
      {"length before white space", "x", " " + emoji64, std::nullopt, "invalid: longer than 64"},
      {"text checked first", hundred + "b", ":)", std::nullopt, "invalid: longer than 100"},
      {"emoji not trimmed", "x", " 🍔", std::nullopt,
       "invalid: contains a character that is not allowed"},
  };
  for (const auto& c : cases) {
    auto got = normalize_status(c.text, c.emoji, std::nullopt);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << fmt_core_error(got.error());
      EXPECT_EQ(*got, c.sent) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, state::CoreError::Kind::Invalid) << c.name;
      EXPECT_EQ(fmt_core_error(got.error()), c.refusal) << c.name;
    }
  }
}

TEST(StatusInput, NothingLeftIsNoStatusAndDropsTheEnd) {
  auto got = normalize_status("  \t ", "", at("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(got);
  // Success with an empty status, which differs from an error: clearing both fields is valid
  // input, and the end time goes with them.
  EXPECT_EQ(*got, std::nullopt);
  auto kept = normalize_status(std::nullopt, "🍔", at("2030-01-01T00:00:00Z"));
  // The result holds an optional, so both layers are checked before the status is read.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->until, at("2030-01-01T00:00:00Z"));
}

TEST(StatusRequests, BodiesLeaveAbsentKeysOut) {
  const auto until = at("2030-01-02T03:04:05Z");
  // The missing text leaves no "text" key in the body, not even a null one.
  EXPECT_EQ(status_call(UserStatus{std::nullopt, "🍔", until}),
            (RestCall{net::http::verb::put, "/me/status",
                      R"({"emoji":"🍔","until":"2030-01-02T03:04:05Z"})"}));
  // Having no status is sent as a DELETE without a body, not as a PUT with empty fields.
  EXPECT_EQ(status_call(std::nullopt), (RestCall{net::http::verb::delete_, "/me/status", {}}));
  EXPECT_EQ(dnd_call(until),
            (RestCall{net::http::verb::put, "/me/dnd", R"({"until":"2030-01-02T03:04:05Z"})"}));
  EXPECT_EQ(dnd_call(std::nullopt), (RestCall{net::http::verb::delete_, "/me/dnd", {}}));
}

TEST(StatusAgainstTheService, SetsAndClearsStatusAndDoNotDisturb) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  const auto alice = peer.api("token-alice");

  auto status = normalize_status("  lunch ", "🍔", std::nullopt);
  ASSERT_TRUE(status);
  auto put = peer.run(send_status(alice, *status));
  ASSERT_TRUE(put) << fmt_core_error(put.error());
  auto puts = peer.requests("PUT", "/api/v1/me/status");
  ASSERT_EQ(puts.size(), 1u);
  // The body carries the trimmed text, and no "until" key because no end was given.
  EXPECT_EQ(puts[0].body, R"({"text":"lunch","emoji":"🍔"})");
  // Read back through /me to show that the service stored the status and did not merely accept the
  // request.
  auto me = peer.run(engine::get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->user.status, (UserStatus{"lunch", "🍔", std::nullopt}));

  const auto until = at("2020-01-01T00:00:00Z");  // a past end is sent as it is
  ASSERT_TRUE(peer.run(send_dnd(alice, until)));
  auto dnd_puts = peer.requests("PUT", "/api/v1/me/dnd");
  ASSERT_EQ(dnd_puts.size(), 1u);
  EXPECT_EQ(dnd_puts[0].body, R"({"until":"2020-01-01T00:00:00Z"})");
  me = peer.run(engine::get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->dnd_until, until);

  ASSERT_TRUE(peer.run(send_dnd(alice, std::nullopt)));
  ASSERT_TRUE(peer.run(send_status(alice, std::nullopt)));
  for (const char* path : {"/api/v1/me/dnd", "/api/v1/me/status"}) {
    auto deletes = peer.requests("DELETE", path);
    ASSERT_EQ(deletes.size(), 1u) << path;
    // An absent body is expected, which is not the same as an empty one.
    EXPECT_EQ(deletes[0].body, std::nullopt) << path;
    EXPECT_EQ(deletes[0].status, 204u) << path;
  }
  me = peer.run(engine::get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->dnd_until, std::nullopt);
  EXPECT_EQ(me->user.status, std::nullopt);
}

TEST(StatusAgainstTheService, AServiceRefusalIsTheError) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  // Replaces the service's answer for this one route with a 403, so the input is valid and the
  // refusal can come just from the service.
  peer.admin(net::http::verb::post, "/script",
             R"({"route":"PUT /api/v1/me/status","status":403,)"
             R"("error":{"code":"FORBIDDEN","message":"statuses are locked"}})");
  auto sent =
      peer.run(send_status(peer.api("token-alice"), UserStatus{"x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, state::CoreError::Kind::Server);
  // The code inside the error body must survive, since the kind alone does not tell one service
  // refusal from another.
  EXPECT_EQ(sent.error().code, protocol::ErrorCode::Forbidden);
}

}  // namespace
}  // namespace talvenor::manager
