#include <gtest/gtest.h>
#include <stdlib.h>

#include "codec/json_value.hpp"
#include "engine/rest.hpp"
#include "model/rest/me.hpp"
#include "support/https_server.hpp"
#include "support/reference_service.hpp"

namespace talvenor::engine {
namespace {

// The reference service's own CA, trusted only by the client made while it is named.
std::shared_ptr<net::HttpClient> client_trusting(const std::string& ca_file) {
  const char* before = std::getenv("SSL_CERT_FILE");
  std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto client = net::build_http_client(net::default_http_options());
  if (before) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  return client ? *client : nullptr;
}

// The small seed, and an HTTP client that trusts it.
class RestAgainstTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok()) << svc.failure();
    http = client_trusting(svc.ca_file());
    ASSERT_TRUE(http);
    auto url = net::validate_service_url(svc.base_url());
    ASSERT_TRUE(url);
    service = *url;
  }

  asio::io_context ioc;  // outlives the client's pooled connections
  testing::ReferenceService svc{std::vector<std::string>{"--seed", "small"}};
  std::shared_ptr<net::HttpClient> http;
  net::ServiceUrl service;
};

TEST_F(RestAgainstTheService, GetsTheProfile) {
  ApiClient alice{service, "token-alice", http};
  auto me = testing::run_awaitable(ioc, get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me) << state::fmt_core_error(me.error());
  EXPECT_EQ(me->company.name, "Acme");

  ApiClient stranger{service, "token-nobody", http};
  auto refused = testing::run_awaitable(ioc, get_json<model::Me>(stranger, "/me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, state::CoreError::Kind::Server);
  EXPECT_EQ(http->connections_opened(), 1u);
}

// A picture's address comes from whoever posted the card. One that carries a line break must not
// become a second request on the service's connection, one that would go out with the viewer's
// token: here it would have Alice join a channel she never chose.
TEST_F(RestAgainstTheService, APictureAddressCannotSmuggleARequest) {
  ApiClient alice{service, "token-alice", http};
  const std::string lobby = "000000b0-0000-7000-8000-000000000008";
  auto member_of_lobby = [&] {
    auto channels = testing::run_awaitable(
        ioc,
        detail::send_with_retry(alice, "GET", "/channels", std::nullopt, default_rest_seams()));
    EXPECT_TRUE(channels) << state::fmt_core_error(channels.error());
    std::string text;
    if (channels) codec::write_json_value_tree(*channels, text);
    return text.find(lobby) != std::string::npos;
  };
  ASSERT_FALSE(member_of_lobby());

  const std::string host = service.host + ":" + std::to_string(service.port);
  for (const std::string& line_break : {std::string("\r\n"), std::string("\n")}) {
    const std::string src = "/media/x HTTP/1.1" + line_break + "Host: " + host + line_break +
                            line_break + "POST /api/v1/channels/" + lobby + "/join";
    auto got = testing::run_awaitable(ioc, fetch_image(alice, src, 1 << 20));
    ASSERT_FALSE(got);
    EXPECT_EQ(state::fmt_core_error(got.error()), "network: builder error: invalid URL");
  }
  EXPECT_FALSE(member_of_lobby());
}

}  // namespace
}  // namespace talvenor::engine
