// The sign-in commands as the page sends them, through the dispatcher and the client core's
// adapter, against the identity provider and the reference service.

#include <gtest/gtest.h>

#include <future>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "manager/sign_in_support.hpp"

namespace talvenor::bridge {
namespace {

struct Answer {
  bool ok = false;
  std::string json;
};

TEST(SignInCommands, BeginCompleteConfirmThroughTheDispatcher) {
  manager::testing::SignInPeers peers;
  manager::testing::SignInCore c(peers, true);
  CoreSlot slot;
  ASSERT_TRUE(slot.set(adapt_client_core(c.core, c.flows)));
  Bridge bridge{&slot, nullptr, c.core->executor()};
  // Waits on the future until the resolver is called, so the answer has to come from within
  // dispatch or from another thread. Capturing the promise by reference works because get()
  // returns only after set_value; a second answer would make set_value throw.
  auto invoke = [&](std::string_view cmd, const std::string& payload) {
    std::promise<Answer> answer;
    Resolver r([&answer](bool ok, std::string json) { answer.set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatch(bridge, cmd, payload, r));
    return answer.get_future().get();
  };

  // The address has outer spaces and capitals, and must still start a sign-in.
  auto begun = invoke("core_begin_sign_in", R"({"args":{"email":"  Ann@Example.test "}})");
  ASSERT_TRUE(begun.ok) << begun.json;
  auto state = codec::parse_json_value(begun.json);
  ASSERT_TRUE(state) << begun.json;
  EXPECT_EQ(state->find("type")->as_string(), "browser");
  const std::string id = state->find("signInId")->as_string();
  const std::string url = state->find("url")->as_string();

  // The sign-in exists but nobody has logged in yet, so confirming is refused.
  auto early = invoke("core_confirm_sign_in", R"({"args":{"signInId":")" + id + R"("}})");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: sign-in not finished"})");

  // Again, this time through the provider's login and the redirect the shell hands over.
  begun = invoke("core_begin_sign_in", R"({"args":{"email":"ann@example.test"}})");
  state = codec::parse_json_value(begun.json);
  ASSERT_TRUE(state) << begun.json;
  // `id` keeps naming the first, unfinished sign-in, which the cancel below needs; this one is
  // carried to the end.
  const std::string second = state->find("signInId")->as_string();
  auto link = peers.idp.sign_in(state->find("url")->as_string(), "alice");
  // The redirect goes straight to the flows rather than through a bridge command; it must reach
  // the Confirm state before the confirm command can add the account.
  auto confirm = c.run(c.flows->complete_authorization_code(link));
  EXPECT_TRUE(std::holds_alternative<views::sign_in::Confirm>(confirm.value));
  auto added = invoke("core_confirm_sign_in", R"({"args":{"signInId":")" + second + R"("}})");
  ASSERT_TRUE(added.ok) << added.json;
  auto records = c.core->account_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(added.json, "\"" + common::to_string(records[0].id) + "\"");

  // Cancelling the first sign-in must leave its id unusable: the device command that follows still
  // resolves as ok, but with a failed state in its JSON instead of an error answer.
  EXPECT_EQ(invoke("core_cancel_sign_in", R"({"args":{"signInId":")" + id + R"("}})").json,
            "null");
  auto device = invoke("core_device_sign_in", R"({"args":{"signInId":")" + id + R"("}})");
  EXPECT_TRUE(device.ok);
  EXPECT_EQ(device.json, R"({"type":"failed","signInId":")" + id + R"(","reason":"other"})");
  (void)url;
}

}  // namespace
}  // namespace talvenor::bridge
