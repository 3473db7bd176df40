// The manager asks guest access for a linked sync when a company account appears or its profile
// changes: Alice signs in through the OpenID provider, her account comes online, and the
// reference service's log shows her installation asking for the guest profiles linked to her
// address, once after the confirmed sign-in and once more when the service reports her profile
// changed (she set do-not-disturb from another device).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "codec/json_value.hpp"
#include "features/guests/leases.hpp"
#include "manager/sign_in_support.hpp"
#include "net/http_client.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::guests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class F>
bool wait_for(F done) {
  return talvenor::testing::eventually(std::move(done));
}

// The POST /guests/linked requests in the log: the bearer's user and the parsed body.
struct LinkedRequest {
  std::string user;
  codec::JsonValue body;
};
std::vector<LinkedRequest> linked_requests(const talvenor::testing::ReferenceService& svc) {
  std::vector<LinkedRequest> out;
  for (const codec::JsonValue& e : svc.log_of("http")) {
    if (e.find("path")->as_string() != "/api/v1/guests/linked") continue;
    LinkedRequest r;
    if (const auto* auth = e.find("auth"); auth && auth->find("user"))
      r.user = auth->find("user")->as_string();
    if (const auto* b = e.find("body"); b && b->kind() == codec::JsonValue::Kind::String)
      if (auto parsed = codec::parse_json_value(b->as_string())) r.body = *parsed;
    out.push_back(std::move(r));
  }
  return out;
}

bool no_sync_running(manager::ClientCore& core) {
  auto& state = core.guest_state();
  std::lock_guard lock(state.servers_mutex);
  return state.servers_in_sync.empty();
}

TEST(GuestSyncHooks, AConfirmedSignInAndAProfileChangeEachRunTheLinkedSync) {
  manager::testing::SignInPeers peers;
  manager::testing::SignInCore c(peers, true, std::make_shared<manager::testing::TempDir>(),
                                 std::make_shared<CoreGuestHooks>());
  const auto& svc = peers.service();
  common::Uuid sign_in;
  ASSERT_TRUE(c.browser_sign_in("alice", &sign_in));
  svc.admin("DELETE", "/log");
  auto account = c.run(c.flows->confirm_sign_in(sign_in));
  ASSERT_TRUE(account) << state::fmt_core_error(account.error());
  const std::string alice = common::to_string(c.core->account_records().at(0).user_id);
  ASSERT_TRUE(wait_for([&] { return !linked_requests(svc).empty(); }));
  const auto first = linked_requests(svc);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].user, alice);
  const auto* identity = first[0].body.find("identity_token");
  ASSERT_TRUE(identity && identity->kind() == codec::JsonValue::Kind::String);
  EXPECT_FALSE(identity->as_string().empty());
  EXPECT_FALSE(first[0].body.find("refresh_token"));
  ASSERT_TRUE(c.wait_connection(*account, views::ConnectionState::Online));
  ASSERT_TRUE(wait_for([&] { return no_sync_running(*c.core); }));

  // Her profile changes at the service, from a device of her own that is not this one.
  svc.admin("POST", "/tokens",
            R"({"token":"alice-phone","user":")" + alice + R"(","device_name":"phone"})");
  svc.admin("DELETE", "/log");
  auto http = net::build_http_client(net::default_http_options()).value();
  const std::string status = talvenor::testing::run_task([&]() -> asio::awaitable<std::string> {
    net::HttpRequest req{net::http::verb::put, peers.service_url() + "/api/v1/me/dnd"};
    req.set_header("Authorization", "Bearer alice-phone");
    req.set_header("Content-Type", "application/json");
    req.set_header("X-Talvenor-Guest-Support", "1");
    req.body = R"({"until":"2099-01-01T00:00:00Z"})";
    auto resp = co_await http->send(req);
    if (!resp) co_return std::string("send failed");
    auto body = co_await net::read_body_limited(*resp, 1 << 16);
    co_return std::to_string(resp->status()) + " " + (body ? *body : std::string());
  }());
  EXPECT_EQ(status.front(), '2') << status;
  EXPECT_TRUE(c.wait_profile_changed(*account));
  ASSERT_TRUE(wait_for([&] { return !linked_requests(svc).empty(); }));
  const auto again = linked_requests(svc);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].user, alice);
  ASSERT_TRUE(wait_for([&] { return no_sync_running(*c.core); }));
}

}  // namespace
}  // namespace talvenor::features::guests
