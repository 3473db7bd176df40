#pragma once
// The core's HTTP/1.1 client over verified TLS (tls.hpp), on Asio coroutines, with a small
// connection pool of its own: at most 2 idle connections per host, each dropped after 90 s idle.
// Proxy settings of the environment are never read. The answer's head arrives with `send`; the
// body is read afterwards, normally through read_body_limited, and only a fully read body gives
// its connection back to the pool.
//
//   auto client = build_http_client(default_http_options());
//   HttpRequest req{http::verb::get, "https://example.com/api/v1/me"};
//   req.set_header("Accept", "application/json");
//   auto resp = co_await (*client)->send(req);
//   auto body = co_await read_body_limited(*resp, 65536);
//
// One client serves many tasks on many threads; the pool takes a lock only for its bookkeeping.
// Pooled connections belong to the io_context they were opened on: drop the client before it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/clock.hpp"
#include "net/account_error.hpp"

namespace talvenor::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};  // TCP connect and TLS handshake
  std::chrono::milliseconds timeout{0};          // from sending to the end of the answer's body
};

// "morquel-account/0.1.0", 10 s, 30 s.
HttpOptions default_http_options();

inline constexpr std::chrono::seconds kPoolIdleTimeout{90};
inline constexpr std::size_t kPoolIdlePerHost = 2;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in diagnostics
};

// A request as built by its caller. A header value the client cannot send (a control character)
// puts the request into an error state instead of failing at once; `send` then refuses it.
struct HttpRequest {
  http::verb method = http::verb::get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;  // in place of the client's own
  std::optional<std::string> error;                  // why the request cannot be sent
  // Told the body bytes each write put on the connection, on the sending task; for the progress
  // of long uploads.
  std::function<void(std::uint64_t)> on_body_sent;

  void set_header(std::string_view name, std::string_view value, bool sensitive = false);
  // None when the request is in its error state.
  std::optional<HttpRequest> try_clone() const;
};

namespace detail {
struct Connection;
class Pool;
}  // namespace detail

// The head of an answer with its body still on the connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  std::optional<std::string_view> header(std::string_view name) const;
  // The body's length when the answer announces it exactly.
  std::optional<std::uint64_t> content_length() const;
  // The next piece of the body, or none at its end.
  asio::awaitable<HttpResult<std::optional<std::string_view>>> next_chunk();
  // The next piece of the body written straight into `into`: everything that has arrived, up to
  // its size, waiting only while nothing has; 0 at the end (or for an empty `into`).
  asio::awaitable<HttpResult<std::size_t>> read_into(std::span<char> into);

 private:
  friend class HttpClient;
  HttpResponse();
  struct State;
  std::unique_ptr<State> s_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(HttpOptions options, std::shared_ptr<asio::ssl::context> tls,
             const common::Clock& clock);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const { return options_; }
  // Sends and receives the answer's head.
  asio::awaitable<HttpResult<HttpResponse>> send(const HttpRequest& request);
  // Connections opened so far (pool reuse shows as fewer).
  std::uint64_t connections_opened() const;

 private:
  HttpOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<detail::Pool> pool_;
};

// `clock` times the pool's idle connections.
Result<std::shared_ptr<HttpClient>> build_http_client(
    const HttpOptions& options, const common::Clock& clock = common::system_clock());

// The whole body, at most `limit` bytes: one byte more is Protocol "response body too large" and
// nothing is kept; a broken body stream is Network with the client's text.
asio::awaitable<Result<std::string>> read_body_limited(HttpResponse& response, std::uint64_t limit);
// The first capacity of the body buffer: the announced length or 1,024 bytes, never above `limit`.
std::uint64_t initial_body_capacity(std::optional<std::uint64_t> content_length,
                                    std::uint64_t limit);

inline constexpr std::string_view kBodyTooLarge = "response body too large";

// Status 200: the body (at most 65,536 bytes). 401: TokenRejected, 403: AccountNotActive, both
// without reading the body; 500 and up: Network "HTTP <status>"; anything else, other 2xx
// included: Protocol "HTTP <status>".
asio::awaitable<Result<std::string>> map_http_status(HttpResponse& response);

struct DohClient {
  std::string endpoint;
  std::shared_ptr<HttpClient> client;
};
// The DNS-over-HTTPS client (2 s to connect, 4 s in all); none, with a warning, when it cannot be
// made.
std::optional<DohClient> doh_client();

}  // namespace talvenor::net
