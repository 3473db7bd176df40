#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "net/http_client.hpp"
#include "support/fakes.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace talvenor::net {
namespace {

using testing::HttpsServer;
using testing::Reply;
using testing::run_awaitable;

struct Got {
  unsigned status = 0;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : ca_(&testing::trusted_test_ca()) {}

  std::shared_ptr<HttpClient> client() {
    auto c = build_http_client(default_http_options(), clock_);
    EXPECT_TRUE(c) << fmt_account_error(c.error());
    return *c;
  }

  HttpResult<Got> get(HttpClient& c, const std::string& url, std::uint64_t limit = 1 << 20) {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<Got>> {
      HttpRequest req{http::verb::get, url};
      auto resp = co_await c.send(req);
      if (!resp) co_return std::unexpected(resp.error());
      auto body = co_await read_body_limited(*resp, limit);
      co_return Got{resp->status(), body ? *body : fmt_account_error(body.error())};
    }());
  }

  const testing::TestCa* ca_;
  testing::FakeClock clock_;
  asio::io_context ioc_;
};

Reply hello(const HttpsServer::Request&) { return Reply{200, {}, "hello"}; }

TEST_F(HttpClientTest, OnlyAVerifiedCertificateForTheHostIsAccepted) {
  testing::TestCa stranger("Unknown CA");
  struct Case {
    const char* name;
    testing::TestCert cert;
    bool ok;
  };
  const Case cases[] = {
      {"trusted", ca_->issue("IP:127.0.0.1,DNS:localhost"), true},
      {"unknown CA", stranger.issue("IP:127.0.0.1,DNS:localhost"), false},
      {"expired", ca_->issue("IP:127.0.0.1,DNS:localhost", -10 * 86400, -86400), false},
      {"other host", ca_->issue("DNS:other.example"), false},
  };
  auto c = client();
  for (const auto& cs : cases) {
    HttpsServer server(cs.cert, hello);
    auto got = get(*c, server.url("/x"));
    EXPECT_EQ(got.has_value(), cs.ok) << cs.name;
    if (got) {
      EXPECT_EQ(got->body, "hello");
    } else {
      AccountError e = network_error(got.error());
      EXPECT_EQ(e.kind, AccountError::Kind::Network);
      EXPECT_TRUE(e.text.starts_with("tls handshake: ")) << e.text;
    }
  }
}

TEST_F(HttpClientTest, ProxySettingsAreIgnored) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), hello);
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:9", 1);
  }
  auto got = get(*client(), server.url("/direct?x=1"));
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) ::unsetenv(var);
  ASSERT_TRUE(got) << got.error().message;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target(), "/direct?x=1");
  EXPECT_EQ(reqs[0][http::field::user_agent], "morquel-account/0.1.0");
  EXPECT_EQ(reqs[0][http::field::host], "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, BodyLimitHoldsAtTheLimitAndRefusesOneByteMore) {
  const std::uint64_t limit = 100000;  // above Beast's own default, which must not apply
  for (bool chunked : {false, true}) {
    HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request& r) {
      return Reply{200, {}, std::string(r.target() == "/exact" ? limit : limit + 1, 'b'), chunked};
    });
    auto c = client();
    auto exact = get(*c, server.url("/exact"), limit);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), limit) << chunked;
    auto over = get(*c, server.url("/over"), limit);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->body, "protocol: response body too large") << chunked;
  }
  EXPECT_EQ(initial_body_capacity(std::nullopt, 16384), 1024u);
  EXPECT_EQ(initial_body_capacity(1u << 20, 65536), 65536u);
  EXPECT_EQ(initial_body_capacity(10, 65536), 10u);
}

TEST_F(HttpClientTest, MapHttpStatus) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [](const HttpsServer::Request& r) {
    unsigned status = std::stoul(std::string(r.target().substr(1, 3)));
    std::size_t size = status == 204 ? 0 : r.target().size() > 4 ? 65537 : 65536;
    return Reply{status, {}, std::string(size, 'x')};
  });
  auto c = client();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/200", "65536 bytes"},        {"/200+", "protocol: response body too large"},
      {"/204", "protocol: HTTP 204"}, {"/201", "protocol: HTTP 201"},
      {"/401", "token rejected"},     {"/403", "account not active"},
      {"/404", "protocol: HTTP 404"}, {"/500", "network: HTTP 500"},
      {"/503", "network: HTTP 503"},
  };
  for (const auto& cs : cases) {
    auto got = run_awaitable(ioc_, [&]() -> asio::awaitable<std::string> {
      HttpRequest req{http::verb::get, server.url(cs.path)};
      auto resp = co_await c->send(req);
      if (!resp) co_return resp.error().message;
      auto body = co_await map_http_status(*resp);
      co_return body ? std::to_string(body->size()) + " bytes" : fmt_account_error(body.error());
    }());
    EXPECT_EQ(got, cs.want) << cs.path;
  }
}

TEST_F(HttpClientTest, PoolReusesAndDropsIdleConnections) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), hello);
  auto c = client();
  ASSERT_TRUE(get(*c, server.url("/1")));
  ASSERT_TRUE(get(*c, server.url("/2")));
  EXPECT_EQ(c->connections_opened(), 1u);
  clock_.advance(std::chrono::seconds(89));
  ASSERT_TRUE(get(*c, server.url("/3")));
  EXPECT_EQ(c->connections_opened(), 1u);
  clock_.advance(std::chrono::seconds(90));
  ASSERT_TRUE(get(*c, server.url("/4")));
  EXPECT_EQ(c->connections_opened(), 2u);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, PoolKeepsAtMostTwoIdleConnectionsPerHost) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), hello);
  auto c = client();
  auto three_at_once = [&] {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<bool> {
      std::vector<HttpResponse> held;
      for (int i = 0; i < 3; ++i) {
        HttpRequest req{http::verb::get, server.url("/")};
        auto resp = co_await c->send(req);
        if (!resp) co_return false;
        held.push_back(std::move(*resp));
      }
      for (auto& r : held) {
        if (!co_await read_body_limited(r, 100)) co_return false;
      }
      co_return true;
    }());
  };
  ASSERT_TRUE(three_at_once());
  EXPECT_EQ(c->connections_opened(), 3u);
  ASSERT_TRUE(three_at_once());
  EXPECT_EQ(c->connections_opened(), 4u);
}

TEST_F(HttpClientTest, UnsendableRequestsAndRefusedConnections) {
  HttpRequest bad{http::verb::get, "https://127.0.0.1:1/"};
  bad.set_header("Authorization", "Bearer a\nb", true);
  ASSERT_TRUE(bad.error);
  EXPECT_FALSE(bad.try_clone());
  EXPECT_EQ(bad.error->find("a\nb"), std::string::npos);
  auto c = client();
  auto sent = run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<unsigned>> {
    auto r = co_await c->send(bad);
    if (!r) co_return std::unexpected(r.error());
    co_return r->status();
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.find("Bearer"), std::string::npos);

  // Port 1 on the loopback has no listener.
  auto refused = get(*c, "https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("error trying to connect: "))
      << refused.error().message;
}

}  // namespace
}  // namespace talvenor::net
