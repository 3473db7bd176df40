#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(RestAgainstTheService, GetsTheProfile) {
  asio::io_context ioc;  // outlives the client's pooled connections
  testing::ReferenceService svc({"--seed", "small"});
  ASSERT_TRUE(svc.ok()) << svc.failure();
  auto http = client_trusting(svc.ca_file());
  ASSERT_TRUE(http);
  auto service = net::validate_service_url(svc.base_url());
  ASSERT_TRUE(service);

  ApiClient alice{*service, "token-alice", http};
  auto me = testing::run_awaitable(ioc, get_json<model::Me>(alice, "/me"));
  ASSERT_TRUE(me) << state::fmt_core_error(me.error());
  EXPECT_EQ(me->company.name, "Acme");

  ApiClient stranger{*service, "token-nobody", http};
  auto refused = testing::run_awaitable(ioc, get_json<model::Me>(stranger, "/me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, state::CoreError::Kind::Server);
  EXPECT_EQ(http->connections_opened(), 1u);
}

}  // namespace
}  // namespace talvenor::engine
