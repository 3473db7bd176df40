/*
 * Runs the HTTPS client against local TLS servers to pin down which certificates it accepts, how
 * it limits and frames bodies, how it pools connections and how failures read to a caller. A
 * typical test starts a server with a certificate issued by a test CA, builds a client, and drives
 * a coroutine to its end on the fixture's io_context. A request has two stages that fail
 * separately: sending yields a response or an error, then the body is read from that response.
 * Pool tests depend on reading each body to its end before the next request, and on a clock the
 * test advances by hand.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/tls.hpp"
#include "support/fakes.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace talvenor::net {
namespace {

using testing::HttpsServer;
using testing::Reply;
using testing::run_awaitable;

// Holds the outcome of a request whose send succeeded. When reading the body fails, the body field
// carries the formatted error instead, so a test must compare the text and not just check that a
// value came back.
struct Got {
  unsigned status = 0;
  std::string body;
};

// Each test gets its own io_context and clock. Clients made by client() refer to that clock, so
// moving it forward ages the connections they keep idle.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : ca_(&testing::trusted_test_ca()) {}

  std::shared_ptr<HttpClient> client() {
    auto c = build_http_client(default_http_options(), clock_);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(c) << fmt_account_error(c.error());
    return *c;
  }

  // A failed send comes back as the error of the result, while a failed body read comes back as a
  // value with the error text in it. The default limit is 1 MiB.
  HttpResult<Got> get(HttpClient& c, const std::string& url, std::uint64_t limit = 1 << 20) {
    // The lambda captures by reference and its closure is a temporary. That holds because the
    // closure lives to the end of the full expression, and run_awaitable hands back the finished
    // value within it.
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
  // Each refused case breaks one condition: the issuer, the validity period or the host name. The
  // other two stay valid, so a refusal can be traced to the one check.
  const Case cases[] = {
      {"trusted", ca_->issue("IP:127.0.0.1,DNS:localhost"), true},
      {"unknown CA", stranger.issue("IP:127.0.0.1,DNS:localhost"), false},
      {"expired", ca_->issue("IP:127.0.0.1,DNS:localhost", -10 * 86400, -86400), false},
      {"other host", ca_->issue("DNS:other.example"), false},
  };
  // One client serves all four cases, each with its own server, so a handshake accepted in the
  // first case must not let a later one through.
  auto c = client();
  for (const auto& cs : cases) {
    HttpsServer server(cs.cert, hello);
    auto got = get(*c, server.url("/x"));
    EXPECT_EQ(got.has_value(), cs.ok) << cs.name;
    if (got) {
      EXPECT_EQ(got->body, "hello");
    } else {
      // The failure must be classed as a network error and name the handshake, which tells it
      // apart from a refused connect or a bad status.
      AccountError e = network_error(got.error());
      EXPECT_EQ(e.kind, AccountError::Kind::Network);
      EXPECT_TRUE(e.text.starts_with("tls handshake: ")) << e.text;
    }
  }
}

// The shared context and stream preparation that other connections (the websocket) use.
TEST_F(HttpClientTest, SharedTlsContextVerifiesPlainSocketStreams) {
  // Always connects to the loopback address, whatever the host argument says; host is just the
  // name the certificate is checked against. A failed connect returns its own message and a failed
  // preparation its formatted error, so neither can pass for the "refused" expected of a failed
  // handshake.
  auto handshake = [&](const HttpsServer& server, const std::string& host) {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<std::string> {
      asio::ssl::stream<asio::ip::tcp::socket> s(ioc_, tls_client_context());
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port());
      // as_tuple delivers the error code as a value, so a failure is handled by the next line and
      // does not leave the coroutine as an exception.
      auto [cec] = co_await s.next_layer().async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return cec.message();
      // Preparation must come before the handshake, because it binds the stream to the host name
      // that the handshake then verifies.
      if (auto ok = prepare_tls_stream(s, host); !ok) co_return fmt_account_error(ok.error());
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
      if (hec) co_return "refused";
      co_return "ok";
    }());
  };
  HttpsServer server(ca_->issue("IP:127.0.0.1,DNS:localhost"), hello);
  EXPECT_EQ(handshake(server, "127.0.0.1"), "ok");
  EXPECT_EQ(handshake(server, "localhost"), "ok");
  EXPECT_EQ(handshake(server, "other.example"), "refused");
  testing::TestCa stranger("Unknown CA");
  HttpsServer unknown(stranger.issue("IP:127.0.0.1"), hello);
  EXPECT_EQ(handshake(unknown, "127.0.0.1"), "refused");
}

TEST_F(HttpClientTest, ProxySettingsAreIgnored) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), hello);
  // The variables are set before the client is built, so reading them at build time or at send
  // time would both show up as a request that misses the server.
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:9", 1);
  }
  auto got = get(*client(), server.url("/direct?x=1"));
  // Cleared before the first assertion, since a failing ASSERT returns from the test at once and
  // would leave the variables set for the tests that follow.
  for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "HTTP_PROXY"}) ::unsetenv(var);
  ASSERT_TRUE(got) << got.error().message;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target(), "/direct?x=1");
  EXPECT_EQ(reqs[0][http::field::user_agent], "morquel-account/0.1.0");
  // The port is part of the Host value because it is not the default HTTPS port.
  EXPECT_EQ(reqs[0][http::field::host], "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, BodyLimitHoldsAtTheLimitAndRefusesOneByteMore) {
  const std::uint64_t limit = 100000;  // above Beast's own default, which must not apply
  // With a declared length the client can know the size before reading; with chunks it learns it
  // only as data arrives. Both paths must stop at the same byte count.
  for (bool chunked : {false, true}) {
    HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request& r) {
      return Reply{200, {}, std::string(r.target() == "/exact" ? limit : limit + 1, 'b'), chunked};
    });
    auto c = client();
    auto exact = get(*c, server.url("/exact"), limit);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), limit) << chunked;
    auto over = get(*c, server.url("/over"), limit);
    // Sending still succeeds here: the limit applies to the body read, so the 100001-byte reply
    // yields a value whose body is the error text.
    ASSERT_TRUE(over);
    EXPECT_EQ(over->body, "protocol: response body too large") << chunked;
  }
  // The capacity reserved up front follows the declared length but not beyond the limit: 1 MiB
  // declared under a limit of 65536 reserves 65536, and 10 declared reserves 10. With no declared
  // length it starts at 1024.
  EXPECT_EQ(initial_body_capacity(std::nullopt, 16384), 1024u);
  EXPECT_EQ(initial_body_capacity(1u << 20, 65536), 65536u);
  EXPECT_EQ(initial_body_capacity(10, 65536), 10u);
}

TEST_F(HttpClientTest, MapHttpStatus) {
  // The path steers the reply. "/200" gives status 200 and 65536 bytes; "/200+" is longer than
  // four characters, so it gives the same status and 65537 bytes. Status 204 gets an empty body.
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [](const HttpsServer::Request& r) {
    unsigned status = std::stoul(std::string(r.target().substr(1, 3)));
    std::size_t size = status == 204 ? 0 : r.target().size() > 4 ? 65537 : 65536;
    return Reply{status, {}, std::string(size, 'x')};
  });
  auto c = client();
  struct Case {
    std::string path, want;
  };
  // Of the statuses tried, just 200 hands the body over; 201 and 204 are protocol errors although
  // they are successes in HTTP. 401 and 403 have kinds of their own, and the 5xx cases count as
  // network errors, unlike 404. The first two rows set the body limit at exactly 65536 bytes.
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
  // After 89 idle seconds the connection is still reused; after 90 it is dropped and a second one
  // is opened. The boundary itself therefore counts as expired.
  clock_.advance(std::chrono::seconds(89));
  ASSERT_TRUE(get(*c, server.url("/3")));
  EXPECT_EQ(c->connections_opened(), 1u);
  clock_.advance(std::chrono::seconds(90));
  ASSERT_TRUE(get(*c, server.url("/4")));
  EXPECT_EQ(c->connections_opened(), 2u);
  // The server's own count confirms the client's, so a connection opened without being counted
  // would be noticed.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, AKeptConnectionThePeerClosedIsReplaced) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [](const HttpsServer::Request&) {
    return Reply{200, {}, "once", false, true};
  });
  auto c = client();
  // No connection outlives its reply, so three requests need three connections. The caller must
  // not see the closed one as an error: the client has to replace it by itself.
  for (int i = 0; i < 3; ++i) {
    auto got = get(*c, server.url("/"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "once");
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpClientTest, DohClientFailsFast) {
  // Only the configured options are inspected and no query is sent, so the test needs no outside
  // network.
  auto doh = doh_client();
  ASSERT_TRUE(doh);
  EXPECT_TRUE(doh->endpoint.starts_with("https://"));
  EXPECT_EQ(doh->client->options().connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(doh->client->options().timeout, std::chrono::seconds(4));
  EXPECT_EQ(doh->client->options().user_agent, "morquel-account/0.1.0");
}

TEST_F(HttpClientTest, PoolKeepsAtMostTwoIdleConnectionsPerHost) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), hello);
  auto c = client();
  // Holds three responses at once, which forces three connections, because a connection with an
  // unread body cannot carry another request. Once all are drained two stay idle and the third is
  // dropped. The second round therefore reuses two and opens one, taking the total from 3 to 4.
  auto three_at_once = [&] {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<bool> {
      std::vector<HttpResponse> held;
      for (int i = 0; i < 3; ++i) {
        HttpRequest req{http::verb::get, server.url("/")};
        auto resp = co_await c->send(req);
        if (!resp) co_return false;
        held.push_back(std::move(*resp));
      }
      // Reading starts only after all three sends. Draining each response inside the first loop
      // would free its connection, and a single one would serve all three requests.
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
  // A line break in a header value could start a new header line. The value is refused when set,
  // and the request keeps the error until it is sent.
  bad.set_header("Authorization", "Bearer a\nb", true);
  ASSERT_TRUE(bad.error);
  EXPECT_FALSE(bad.try_clone());
  // The message must not repeat the refused value, since a credential would then end up in logs or
  // on screen.
  EXPECT_EQ(bad.error->find("a\nb"), std::string::npos);
  auto c = client();
  auto sent = run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<unsigned>> {
    // Sending such a request reports its stored error, again without the value.
    auto r = co_await c->send(bad);
    if (!r) co_return std::unexpected(r.error());
    co_return r->status();
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message.find("Bearer"), std::string::npos);

  // An address that would not stay one request line is never sent.
  HttpsServer server(ca_->issue("IP:127.0.0.1,DNS:localhost"), hello);
  // The NUL entry is built with a count because the literal "\0" would convert to an empty string
  // and test nothing.
  const std::string bad_bytes[] = {"\r\n", "\n", "\r", " ", "\t", std::string(1, '\0'), "\x7f"};
  for (const std::string& bad : bad_bytes) {
    // With "\r\n" in between, the address would read as two request lines if it were written out
    // unchecked.
    auto split = get(*c, server.url("/a") + bad + "GET /b");
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message, "builder error: invalid URL");
  }
  // No connection at all was made, so the URL is checked before connecting and not merely before
  // writing.
  EXPECT_EQ(server.connections(), 0);

  // Port 1 on the loopback has no listener.
  auto refused = get(*c, "https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("error trying to connect: "))
      << refused.error().message;
}

// A length the caller names keeps its place among the caller's headers and frames the body; one
// that does not match the body is never sent.
TEST_F(HttpClientTest, ANamedContentLengthKeepsItsPlace) {
  std::vector<std::string> order;
  std::string received;
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request& r) {
    // Cleared on each request, so the list shows the header order of the latest one and not a
    // running total.
    order.clear();
    for (const auto& f : r) order.emplace_back(f.name_string());
    received = r.body();
    return Reply{200, {}, "ok"};
  });
  auto c = client();
  auto post = [&](std::string_view length, std::string body) {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<unsigned>> {
      HttpRequest req{http::verb::post, server.url("/up")};
      req.set_header("X-First", "1");
      req.set_header("Content-Type", "application/octet-stream");
      // An empty length argument means the caller names none, which leaves the framing to the
      // client.
      if (!length.empty()) req.set_header("Content-Length", length);
      req.set_header("Authorization", "Bearer t", true);
      req.body = body;
      auto resp = co_await c->send(req);
      if (!resp) co_return std::unexpected(resp.error());
      auto drained = co_await read_body_limited(*resp, 64);
      (void)drained;
      co_return resp->status();
    }());
  };
  // The explicit count of 4 keeps the NUL byte and what follows it; built from a plain C string,
  // the body would end after "a".
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(post("4", bytes));
  EXPECT_EQ(received, bytes);
  // Host and User-Agent, supplied by the client, come first, followed by the caller's headers in
  // the order they were set. Content-Length stays between its neighbours and appears once.
  EXPECT_EQ(order, (std::vector<std::string>{"Host", "User-Agent", "X-First", "Content-Type",
                                             "Content-Length", "Authorization"}));
  // Without one, the client adds it after the caller's headers.
  ASSERT_TRUE(post("", "xyz"));
  EXPECT_EQ(order.back(), "Content-Length");
  EXPECT_EQ(received, "xyz");

  // Emptied so that the check below shows the mismatched request never reached the handler;
  // otherwise "xyz" from the previous request would still be there.
  received.clear();
  auto wrong = post("3", bytes);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "builder error: Content-Length does not match the body");
  EXPECT_EQ(received, "");
}

// A followed body is told in pieces that add up to the whole; the peer gets every byte.
TEST_F(HttpClientTest, AFollowedBodyIsToldPieceByPiece) {
  std::string received;
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request& r) {
    received = r.body();
    return Reply{200, {}, "ok"};
  });
  auto c = client();
  std::string body(300000, 'u');
  // One differing byte marks a position, so a body with the right length but shifted content fails
  // the comparison.
  body[123456] = 'v';
  std::vector<std::uint64_t> pieces;
  auto sent = run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<unsigned>> {
    HttpRequest req{http::verb::put, server.url("/up")};
    req.body = body;
    // The callback gets the size of each piece and not a running total, which is why the sizes are
    // summed below.
    req.on_body_sent = [&pieces](std::uint64_t n) { pieces.push_back(n); };
    auto resp = co_await c->send(req);
    if (!resp) co_return std::unexpected(resp.error());
    auto drained = co_await read_body_limited(*resp, 64);
    (void)drained;
    co_return resp->status();
  }());
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(received, body);
  // At least five pieces for 300000 bytes means an average of 60000 or less, so progress is
  // reported along the way and not once at the end.
  EXPECT_GE(pieces.size(), 5u);
  std::uint64_t total = 0;
  for (auto n : pieces) total += n;
  EXPECT_EQ(total, body.size());
}

// A body read into the caller's buffer comes whole and in order, whether framed by its length or
// chunked, and leaves the connection clean for the next request.
TEST_F(HttpClientTest, ABodyReadIntoTheCallersBufferIsWholeAndKeepsTheConnection) {
  std::string body(300000, 'a');
  // The pattern repeats every 23 bytes, and 40000 is not a multiple of 23, so a buffer-sized block
  // that is lost or swapped breaks the pattern.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  for (bool chunked : {false, true}) {
    HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request& r) {
      return r.target() == "/big" ? Reply{200, {}, body, chunked} : Reply{200, {}, "next"};
    });
    auto c = client();
    auto got = run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<std::string>> {
      HttpRequest req{http::verb::get, server.url("/big")};
      auto resp = co_await c->send(req);
      if (!resp) co_return std::unexpected(resp.error());
      std::string out;
      // Far smaller than the body: 300000 bytes need at least eight reads, so data is carried
      // across many calls into the same buffer.
      std::array<char, 40000> into{};
      for (;;) {
        auto n = co_await resp->read_into(into);
        if (!n) co_return std::unexpected(n.error());
        // Zero marks the end of the body, not a temporary lack of data, so the loop may stop only
        // here or on an error.
        if (*n == 0) break;
        out.append(into.data(), *n);
      }
      co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
    EXPECT_TRUE(*got == body) << chunked << " " << got->size();
    auto next = get(*c, server.url("/next"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "next") << chunked;
    // Still one connection after the second request: the body was consumed exactly to its end, and
    // no leftover bytes were taken for the next reply.
    EXPECT_EQ(c->connections_opened(), 1u) << chunked;
  }
}

// A body that ends before its length fails as the connection's error, whether the peer drops the
// connection or closes TLS cleanly, never as a whole shorter body.
TEST_F(HttpClientTest, ABodyCutShortFailsAsTheConnectionsError) {
  for (bool notify : {false, true}) {
    HttpsServer server(ca_->issue("IP:127.0.0.1"), [&](const HttpsServer::Request&) {
      return Reply{.body = std::string(100000, 'x'), .cut = 40000, .close_notify = notify};
    });
    auto c = client();
    // Declared outside the coroutine so that the count is still available after the read has
    // failed.
    std::size_t read = 0;
    auto got = run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<std::size_t>> {
      HttpRequest req{http::verb::get, server.url("/cut")};
      auto resp = co_await c->send(req);
      if (!resp) co_return std::unexpected(resp.error());
      std::array<char, 16384> into{};
      for (;;) {
        auto n = co_await resp->read_into(into);
        if (!n) co_return std::unexpected(n.error());
        // Reaching zero here would mean that the short body passed as complete, which the
        // assertion below reports with the byte count.
        if (*n == 0) co_return read;
        read += *n;
      }
    }());
    ASSERT_FALSE(got) << notify << " ended whole after " << *got << " bytes";
    EXPECT_TRUE(got.error().message.starts_with("error decoding response body")) << got.error().message;
    // Of 100000 bytes 40000 are cut, so at most 60000 can have been read. Fewer is allowed, as
    // bytes in transit may be lost with the connection.
    EXPECT_LE(read, 60000u) << notify;
  }
}

// A request's own time limit stands in for the client's, shorter or longer.
TEST_F(HttpClientTest, ARequestsTimeLimitReplacesTheClients) {
  HttpsServer server(ca_->issue("IP:127.0.0.1"), [](const HttpsServer::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Reply{200, {}, "late"};
  });
  HttpOptions quick = default_http_options();
  // The limits sit well apart on both sides of the 400 ms reply: 100 ms for the client must
  // expire, and 20 s for the request must not.
  quick.timeout = std::chrono::milliseconds(100);
  auto c = build_http_client(quick, clock_);
  ASSERT_TRUE(c);
  auto fetch = [&](std::optional<std::chrono::milliseconds> limit) {
    return run_awaitable(ioc_, [&]() -> asio::awaitable<HttpResult<std::string>> {
      HttpRequest req{http::verb::get, server.url("/slow")};
      req.timeout = limit;
      auto resp = co_await (*c)->send(req);
      if (!resp) co_return std::unexpected(resp.error());
      auto body = co_await read_body_limited(*resp, 64);
      // A timeout may strike while the body is read. Turning that error into an HttpError puts its
      // text where a send error would be, so the check below covers both stages.
      if (!body) co_return std::unexpected(HttpError{fmt_account_error(body.error())});
      co_return *body;
    }());
  };
  auto longer = fetch(std::chrono::seconds(20));
  ASSERT_TRUE(longer) << longer.error().message;
  EXPECT_EQ(*longer, "late");
  // Without a limit of its own the request falls back to the client's 100 ms. It follows the
  // longer request on the same client, so that limit must not have stuck.
  auto client_own = fetch(std::nullopt);
  ASSERT_FALSE(client_own);
  EXPECT_NE(client_own.error().message.find("timed out"), std::string::npos) << client_own.error().message;
}

}  // namespace
}  // namespace talvenor::net
