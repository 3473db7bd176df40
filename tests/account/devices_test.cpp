/*
 * Checks the order in which devices are shown, their JSON text, and listing and revoking them
 * against a running service. The first two tests work on values alone, with small numbers as ids
 * so that an order can be compared as a list of ints. The service tests run each call to its end
 * through the peer, and the last one replaces the service's answer with a scripted one.
 */
#include "account/devices.hpp"

#include <gtest/gtest.h>

#include "model/rest/me.hpp"
#include "support/service_peer.hpp"

namespace talvenor::account {
namespace {

using model::rest::Device;
using model::rest::DevicePlatform;

const common::Uuid kAccount = *common::parse_uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a1");

common::Uuid id(int n) {
  common::Uuid u{};
  // The number goes into the last byte, so it must lie between 0 and 255 to be read back unchanged
  // by order().
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

Device device(int n, bool current = false) {
  return {id(n),
          "d" + std::to_string(n),
          DevicePlatform::Linux,
          std::nullopt,
          *common::parse_rfc3339("2024-01-01T00:00:00Z"),
          std::nullopt,
          current};
}

std::vector<int> order(const DevicesView& v) {
  std::vector<int> out;
  for (const auto& d : v.devices) out.push_back(d.id.bytes[15]);
  return out;
}

TEST(Devices, TheCurrentDeviceComesFirstAndTheRestKeepTheirOrder) {
  struct Case {
    std::vector<Device> in;
    std::vector<int> want;
  };
  // The second case has no current device and its ids are out of order, so sorting by id would
  // fail it. In the first, 3 moves to the front and 1, 2, 4 close up behind it.
  const Case cases[] = {
      {{device(1), device(2), device(3, true), device(4)}, {3, 1, 2, 4}},
      {{device(4), device(2), device(3)}, {4, 2, 3}},
      {{device(1, true), device(2)}, {1, 2}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(devices_view(kAccount, {c.in})), c.want);
  }
}

TEST(Devices, AnswerLeavesAbsentKeysOut) {
  // This device has its optional fields set while device(1) has none, so one answer shows both
  // forms. It is passed second but expected first, being current. The text also fixes the time
  // format: .5 becomes .500, and a whole second has no fraction.
  Device full = device(2, true);
  full.platform = DevicePlatform::Macos;
  full.client_version = "1.2.3";
  full.last_seen_at = *common::parse_rfc3339("2024-02-03T04:05:06.5Z");
  EXPECT_EQ(write_devices_json(devices_view(kAccount, {{device(1), full}})),
            R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","devices":[)"
            R"({"id":"00000000-0000-0000-0000-000000000002","name":"d2","platform":"macos",)"
            R"("clientVersion":"1.2.3","createdAt":"2024-01-01T00:00:00Z",)"
            R"("lastSeenAt":"2024-02-03T04:05:06.500Z","current":true},)"
            R"({"id":"00000000-0000-0000-0000-000000000001","name":"d1","platform":"linux",)"
            R"("createdAt":"2024-01-01T00:00:00Z","current":false}]})");
  // An account without devices still gets the `devices` key, with an empty array.
  EXPECT_EQ(write_devices_json(devices_view(kAccount, {})),
            R"({"accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","devices":[]})");
}

TEST(DevicesAgainstTheService, ListsCurrentFirstAndRevokesWithWipe) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  auto me = peer.run(engine::get_json<model::Me>(peer.api("token-alice"), "/me"));
  ASSERT_TRUE(me);
  const auto user = common::format_uuid(me->user.id);
  const std::string alice_id(user.data(), user.size());
  // Two more devices of Alice's; the list is asked for from the third.
  std::vector<std::string> added;
  for (const char* token : {"token-alice-tablet", "token-alice-phone"}) {
    // Each new token comes with a device of its own. Its id is kept in the order of creation:
    // added[0] is the tablet, added[1] the phone.
    auto made =
        peer.admin(net::http::verb::post, "/tokens",
                   std::string(R"({"token":")") + token + R"(","user":")" + alice_id + "\"}");
    ASSERT_TRUE(made.find("device")) << token;
    added.push_back(made.find("device")->as_string());
  }
  // The token used for the request decides which device is current, so the phone is expected first
  // although it was added last. The device of token-alice and the tablet follow in that order.
  const auto phone = peer.api("token-alice-phone");
  auto list = peer.run(list_devices(phone, kAccount));
  ASSERT_TRUE(list) << state::fmt_core_error(list.error());
  ASSERT_EQ(list->devices.size(), 3u);
  EXPECT_EQ(list->account_id, kAccount);
  EXPECT_EQ(list->devices[0].id, *common::parse_uuid(added[1]));
  EXPECT_TRUE(list->devices[0].current);
  EXPECT_EQ(list->devices[1].id, me->device_id);
  EXPECT_EQ(list->devices[1].client_version, "0.1.0");
  EXPECT_EQ(list->devices[2].id, *common::parse_uuid(added[0]));
  // No request is made with the tablet's token in this test, and its version must be absent rather
  // than an empty string.
  EXPECT_EQ(list->devices[2].client_version, std::nullopt);
  EXPECT_FALSE(list->devices[1].current || list->devices[2].current);

  auto revoked = peer.run(revoke_device(phone, list->devices[2].id));
  ASSERT_TRUE(revoked) << state::fmt_core_error(revoked.error());
  // Revoking the same device again must surface the service's refusal as an error, not pass as a
  // success.
  auto again = peer.run(revoke_device(phone, list->devices[2].id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, state::CoreError::Kind::Server);
  EXPECT_EQ(again.error().code, protocol::ErrorCode::NotFound);
  // The peer's record of requests proves that both calls reached the service: the first was
  // answered with 204, the second with 404. The query shows that the wipe was asked for.
  auto deletes = peer.requests("DELETE", "/api/v1/devices/" + added[0]);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].query, "?wipe=1");
  EXPECT_EQ(deletes[0].status, 204u);
  EXPECT_EQ(deletes[1].status, 404u);
  list = peer.run(list_devices(phone, kAccount));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->devices.size(), 2u);
}

TEST(DevicesAgainstTheService, AnAnswerWithoutDevicesIsAProtocolError) {
  testing::ServicePeer peer;
  ASSERT_TRUE(peer.ok()) << peer.failure();
  // The status is 200 and the body is valid JSON, but the list is under `items`. The failure
  // therefore has to come from reading the body, which is why the kind is Protocol and not Server.
  peer.admin(net::http::verb::post, "/script",
             R"({"route":"GET /api/v1/devices","status":200,"body":{"items":[]}})");
  auto list = peer.run(list_devices(peer.api("token-alice"), kAccount));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, state::CoreError::Kind::Protocol);
  EXPECT_TRUE(list.error().text.starts_with("REST body: missing field `devices`"))
      << list.error().text;
}

}  // namespace
}  // namespace talvenor::account
