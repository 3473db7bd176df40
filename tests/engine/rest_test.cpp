/*
 * Drives the REST client against a local HTTPS server whose replies are scripted per path, and
 * checks both the results and the requests that arrived. A test fills a queue with script, calls
 * get_page, retry or send_once, which turn the outcome into a short string, and then reads
 * server_.requests(). The clock and id seams are replaced, so retries take no real time and
 * idempotency keys are predictable.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rest.hpp"
#include "support/https_server.hpp"

namespace talvenor::engine {
namespace {

using testing::HttpsServer;
using testing::Reply;
using testing::run_awaitable;

// The details are spliced in as raw JSON, so passing "null" gives a JSON null and not a string.
std::string rate_limited(std::string details) {
  return R"({"error":{"code":"RATE_LIMITED","message":"slow down","details":)" + details + "}}";
}

// A page with no messages, enough for get_page to decode and report "ok".
constexpr const char* kPage = R"({"messages":[],"has_more_before":false,"has_more_after":false})";

// A scripted service: each path answers with its queue of replies, the last one repeated.
class RestTest : public ::testing::Test {
 protected:
  RestTest()
      : server_(testing::trusted_test_ca().issue("IP:127.0.0.1,DNS:localhost"),
                [this](const HttpsServer::Request& r) { return answer(r); }) {
    auto http = net::build_http_client(net::default_http_options());
    EXPECT_TRUE(http);
    client_ = ApiClient{*net::validate_service_url(server_.url()), "tok-1", *http};
    // Records the wait and returns at once, so tests can assert the exact back-off without
    // spending it.
    seams_.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      sleeps_.push_back(d);
      co_return;
    };
    // Ids count up from 1 in the last byte, so the first key of a test ends in 01 and the next in
    // 02.
    seams_.new_id = [this] {
      common::Uuid u{};
      u.bytes[15] = static_cast<std::uint8_t>(++ids_);
      return u;
    };
  }

  // Replaces whatever was left in the queue for that target. Targets are full request paths, with
  // the /api/v1 prefix and any query string.
  void script(const std::string& target, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(replies);
  }

  Reply answer(const HttpsServer::Request& r) {
    std::lock_guard lock(mu_);
    // Indexing creates an empty queue for an unscripted target, which then answers 404 with no
    // body.
    auto& q = replies_[std::string(r.target())];
    if (q.empty()) return Reply{404, {}, ""};
    Reply out = q.front();
    // The last reply stays in place, so a script of one 429 answers every attempt of a retry loop
    // with it.
    if (q.size() > 1) q.erase(q.begin());
    return out;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return run_awaitable(ioc_, std::move(a));
  }

  // Takes a path without the /api/v1 prefix, so get_page("/me") reads the script for "/api/v1/me".
  std::string get_page(const std::string& path) {
    auto got = run(detail::get_json<model::rest::MessagePage>(client_, path, seams_));
    return got ? "ok" : state::fmt_core_error(got.error());
  }

  // On success gives the response written back as JSON text, so an empty 204 shows as "null"; on
  // failure gives the error text.
  std::string retry(const std::string& method, const std::string& path,
                    std::optional<codec::JsonValue> body = std::nullopt) {
    auto got = run(detail::send_with_retry(client_, method, path, std::move(body), seams_));
    if (!got) return state::fmt_core_error(got.error());
    std::string out;
    codec::write_json_value_tree(*got, out);
    return out;
  }

  std::string send_once(const std::string& path, std::optional<std::string> body = std::nullopt) {
    auto got = run(send_json_request(client_, net::http::verb::post, path, std::move(body)));
    return got ? "ok" : state::fmt_core_error(got.error());
  }

  // The lock and the queues are declared before server_ because its callback uses them. Members
  // are destroyed in reverse order, so the server is gone before they are.
  std::mutex mu_;
  std::map<std::string, std::vector<Reply>> replies_;
  HttpsServer server_;
  // Declared before client_ so that it outlives the connections the client holds.
  asio::io_context ioc_;
  ApiClient client_;
  RestSeams seams_;
  std::vector<std::chrono::milliseconds> sleeps_;
  int ids_ = 0;
};

TEST(RestUrls, PathsAndMimeTypes) {
  EXPECT_EQ(api_url("https://h/p", "/me"), "https://h/p/api/v1/me");
  common::Uuid ch{};
  ch.bytes[15] = 1;
  const std::string base = "/channels/00000000-0000-0000-0000-000000000001/messages?limit=";
  // The limit is clamped to 1..200: 0 becomes 1 and 500 becomes 200. When both cursors are given,
  // before wins and after is dropped.
  EXPECT_EQ(messages_path(ch, 0, std::nullopt, std::nullopt), base + "1");
  EXPECT_EQ(messages_path(ch, 500, std::nullopt, 7), base + "200&after=7");
  EXPECT_EQ(messages_path(ch, 50, 9, 7), base + "50&before=9");
  struct Case {
    std::optional<std::string> in;
    std::string want;
  };
  // Parameters after the semicolon are cut, blanks around the type are trimmed and letters lowered
  // before the type is compared. A control character makes the header count as absent, so both
  // cases report an empty type.
  const Case cases[] = {
      {"IMAGE/PNG; charset=x", "image/png"},
      {" image/svg+xml\t", "image/svg+xml"},
      {"image/webp", "image/webp"},
      {"image/bmp", "protocol: image of type image/bmp"},
      {"image/png\x01", "protocol: image of type "},
      {std::nullopt, "protocol: image of type "},
  };
  for (const auto& c : cases) {
    auto got = image_mime_type(c.in);
    EXPECT_EQ(got ? *got : state::fmt_core_error(got.error()), c.want);
  }
}

// Four sends have three waits between them, and a hint of 0 ms is still waited as 1 ms. The final
// 429 is then returned as the error.
TEST_F(RestTest, RateLimitedAnswersAreWaitedOutFourSendsAtMost) {
  script("/api/v1/me", {Reply{429, {}, rate_limited(R"({"retry_after_ms":0})")}});
  EXPECT_EQ(get_page("/me"), "server: RateLimited: slow down");
  EXPECT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1)));

  // 5000 ms is the longest hint that is waited out; the next test shows 5001 being refused.
  script("/api/v1/x",
         {Reply{429, {}, rate_limited(R"({"retry_after_ms":5000})")}, Reply{200, {}, kPage}});
  sleeps_.clear();
  EXPECT_EQ(get_page("/x"), "ok");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
}

// A retry needs a usable retry_after_ms in the details. Too long a hint, null or missing details,
// or a body that is not JSON returns the error after one send.
TEST_F(RestTest, OtherRateLimitedAnswersAreNotRetried) {
  const std::pair<std::string, std::string> cases[] = {
      {rate_limited(R"({"retry_after_ms":5001})"), "server: RateLimited: slow down"},
      {rate_limited("null"), "server: RateLimited: slow down"},
      {R"({"error":{"code":"RATE_LIMITED","message":"m"}})", "server: RateLimited: m"},
      {"too many", "server: Unknown: HTTP 429"},
  };
  for (const auto& [body, want] : cases) {
    // The server's request list grows across the cases, so each one compares against the count
    // just before it.
    const auto before = server_.requests().size();
    script("/api/v1/me", {Reply{429, {}, body}});
    EXPECT_EQ(get_page("/me"), want);
    EXPECT_EQ(server_.requests().size(), before + 1) << body;
  }
  script("/api/v1/bad", {Reply{503, {}, ""}});
  EXPECT_EQ(get_page("/bad"), "network: HTTP 503");
  EXPECT_TRUE(sleeps_.empty());
}

// The key is drawn once per call and not per send: the 429 and its retry share id 1, while the
// second call gets id 2. A service can thus recognise a repeated POST.
TEST_F(RestTest, SendWithRetryKeepsOneIdempotencyKeyPerCall) {
  script("/api/v1/guest/refresh", {Reply{429, {}, rate_limited(R"({"retry_after_ms":2})")},
                                   Reply{200, {}, R"({"ok":true})"}});
  codec::JsonValue body = codec::JsonValue::object({{"a", codec::JsonValue(std::uint64_t{1})}});
  EXPECT_EQ(retry("POST", "/guest/refresh", std::move(body)), R"({"ok":true})");
  script("/api/v1/guest/refresh", {Reply{204, {}, ""}});
  EXPECT_EQ(retry("POST", "/guest/refresh"), "null");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["idempotency-key"], reqs[1]["idempotency-key"]);
  EXPECT_NE(reqs[1]["idempotency-key"], reqs[2]["idempotency-key"]);
  EXPECT_EQ(reqs[0]["idempotency-key"], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(reqs[0].body(), R"({"a":1})");
  EXPECT_EQ(reqs[0]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["x-talvenor-guest-support"], "1");
  // A space is not allowed in an HTTP method name, so this is refused as a method.
  EXPECT_EQ(retry("NOT A METHOD", "/x"), "invalid: method");
}

// An empty 204 reads as null, which is no message page, so decoding fails with the "REST body"
// prefix. The lone brace fails earlier, while the JSON is parsed, and carries a different text.
TEST_F(RestTest, NoContentAndUndecodableBodies) {
  script("/api/v1/me", {Reply{204, {}, ""}});
  EXPECT_TRUE(get_page("/me").starts_with("protocol: REST body: ")) << get_page("/me");
  script("/api/v1/v", {Reply{200, {}, "{"}});
  EXPECT_TRUE(retry("GET", "/v").starts_with("protocol: ")) << retry("GET", "/v");
  EXPECT_FALSE(retry("GET", "/v").starts_with("protocol: REST body"));
}

// The body of a success is not decoded: "ignored" is not JSON and still gives "ok". The 429 on /d
// has a hint that get_page would wait out, but four calls here leave exactly four requests.
TEST_F(RestTest, SendJsonRequestSendsOnce) {
  script("/api/v1/a", {Reply{201, {}, "ignored"}});
  script("/api/v1/b", {Reply{404, {}, ""}});
  script("/api/v1/c", {Reply{503, {}, ""}});
  script("/api/v1/d", {Reply{429, {}, rate_limited(R"({"retry_after_ms":0})")}});
  EXPECT_EQ(send_once("/a", R"({"x":1})"), "ok");
  EXPECT_EQ(send_once("/b"), "server: Unknown: HTTP 404");
  EXPECT_EQ(send_once("/c"), "network: HTTP 503");
  EXPECT_EQ(send_once("/d"), "server: RateLimited: slow down");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body(), R"({"x":1})");
  EXPECT_EQ(reqs[0]["content-type"], "application/json");
  EXPECT_EQ(reqs[0].count("accept"), 0u);
  EXPECT_EQ(reqs[1]["authorization"], "Bearer tok-1");
}

TEST_F(RestTest, BodyLimitsHoldAtTheLimitAndOneByteOver) {
  auto padded = [](std::string json, std::size_t size) {
    // Trailing blanks are legal in JSON, so the body keeps its meaning at any padded size. The
    // size must exceed the text, since resize would otherwise cut it.
    json.resize(size, ' ');
    return json;
  };
  const std::string err = R"({"error":{"code":"CONFLICT","message":"m"}})";
  script("/api/v1/big", {Reply{200, {}, padded(kPage, kGetJsonLimit)}});
  script("/api/v1/big+", {Reply{200, {}, padded(kPage, kGetJsonLimit + 1)}});
  script("/api/v1/r", {Reply{200, {}, padded("1", kSendWithRetryLimit)}});
  script("/api/v1/r+", {Reply{200, {}, padded("1", kSendWithRetryLimit + 1)}});
  // Error bodies of send_json_request have a limit of their own, apart from those for pages and
  // retried calls.
  script("/api/v1/e", {Reply{409, {}, padded(err, kSendJsonErrorLimit)}});
  script("/api/v1/e+", {Reply{409, {}, padded(err, kSendJsonErrorLimit + 1)}});
  EXPECT_EQ(get_page("/big"), "ok");
  EXPECT_EQ(get_page("/big+"), "protocol: response body too large");
  EXPECT_EQ(retry("GET", "/r"), "1");
  EXPECT_EQ(retry("GET", "/r+"), "protocol: response body too large");
  EXPECT_EQ(send_once("/e"), "server: Conflict: m");
  EXPECT_EQ(send_once("/e+"), "protocol: response body too large");
  auto over = run(send_json_request(client_, net::http::verb::post, "/e+"));
  ASSERT_FALSE(over);
  // The text begins with "protocol:", yet the kind is Account, so callers must not infer the kind
  // from the prefix.
  EXPECT_EQ(over.error().kind, state::CoreError::Kind::Account);
}

// A line break in the token would end the Authorization header early and start another. The two
// paths report this differently, and the error text must not repeat any of the token.
TEST_F(RestTest, AnUnusableTokenFailsBeforeAnythingIsSent) {
  client_.access_token = "tok\r\nX-Evil: 1";
  EXPECT_EQ(get_page("/me"), "invalid: request cannot be retried");
  EXPECT_TRUE(send_once("/me").starts_with("network: ")) << send_once("/me");
  EXPECT_EQ(send_once("/me").find("tok"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

// A relative address goes to the service with the token; an absolute one on another host goes
// without it. The same test server plays both parts, since localhost counts as a different host
// from the service's own.
TEST_F(RestTest, ImagesCarryTheTokenOnlyToTheService) {
  const std::string png(100, 'p');
  script("/avatars/1", {Reply{200, {{"Content-Type", "IMAGE/PNG; charset=x"}}, png}});
  script("/ext.png?s=1", {Reply{200, {{"Content-Type", "image/jpeg"}}, png}});
  script("/bmp", {Reply{200, {{"Content-Type", "image/bmp"}}, png}});
  script("/gone", {Reply{404, {}, R"({"error":{"code":"NOT_FOUND","message":"m"}})"}});
  auto fetch = [&](std::string url, std::uint64_t limit = 1000) {
    auto got = run(fetch_image(client_, std::move(url), limit));
    return got ? got->mime + " " + std::to_string(got->bytes.size())
               : state::fmt_core_error(got.error());
  };
  EXPECT_EQ(fetch("/avatars/1"), "image/png 100");
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(fetch("https://localhost:" + port + "/ext.png?s=1"), "image/jpeg 100");
  EXPECT_EQ(fetch("/bmp"), "protocol: image of type image/bmp");
  // The body names NOT_FOUND, but the error shows only the status: image fetches do not take the
  // code from the body.
  EXPECT_EQ(fetch("/gone"), "server: Unknown: HTTP 404");
  // The picture has 100 bytes, so 99 is one too few and 100 just fits.
  EXPECT_EQ(fetch("/avatars/1", 99), "protocol: response body too large");
  EXPECT_EQ(fetch("/avatars/1", 100), "image/png 100");
  EXPECT_EQ(fetch("http://127.0.0.1:" + port + "/ext.png"),
            "invalid: URL must start with https://");
  EXPECT_EQ(fetch("ftp://x/y"), "invalid: URL must start with https://");
  EXPECT_EQ(fetch("https://a b/"),
            "invalid: URL must not contain a query, fragment, credentials or spaces");
  auto reqs = server_.requests();
  // The first two fetches that reached the server are the relative one and the localhost one, in
  // that order.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["x-talvenor-guest-support"], "1");
  EXPECT_EQ(reqs[0]["accept"], "image/*");
  EXPECT_EQ(reqs[1].count("authorization"), 0u);
  EXPECT_EQ(reqs[1].count("x-talvenor-guest-support"), 0u);
}

}  // namespace
}  // namespace talvenor::engine
