#include "net/http_client.hpp"

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log.hpp"
#include "net/service_url.hpp"
#include "net/tls.hpp"

namespace talvenor::net {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Parser = http::response_parser<http::buffer_body>;
// The body is the caller's own, borrowed for the send: a 64 MiB upload is not copied again.
using OutgoingRequest = http::request<http::span_body<const char>>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

HttpOptions default_http_options() {
  return HttpOptions{"morquel-account/0.1.0", std::chrono::seconds(10), std::chrono::seconds(30)};
}

namespace {

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string_view value, bool sensitive) {
  if (error) return;
  if (name.empty()) {
    error = "invalid header name";
    return;
  }
  for (unsigned char c : name) {
    if (!token_char(c)) {
      error = "invalid header name";
      return;
    }
  }
  // The value is never repeated in the error: it may be a token.
  if (!header_value_ok(value)) {
    error = "invalid header value";
    return;
  }
  headers.push_back(HttpHeader{std::string(name), std::string(value), sensitive});
}

std::optional<HttpRequest> HttpRequest::try_clone() const {
  if (error) return std::nullopt;
  return *this;
}

namespace detail {

struct Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<asio::ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
};

class Pool {
 public:
  explicit Pool(const common::Clock& clock) : clock_(clock) {}

  // The newest idle connection to `key` that is still open, after dropping those idle too long.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& q = it->second;
    const auto now = clock_.monotonic();
    while (!q.empty() && now - q.front().since >= kPoolIdleTimeout) q.pop_front();
    while (!q.empty()) {
      auto conn = std::move(q.back().conn);
      q.pop_back();
      if (still_open(*conn)) return conn;
    }
    return nullptr;
  }

  void give(const std::string& key, std::unique_ptr<Connection> conn) {
    conn->tcp().expires_never();
    std::lock_guard lock(mu_);
    auto& q = idle_[key];
    q.push_back(Idle{std::move(conn), clock_.monotonic()});
    while (q.size() > kPoolIdlePerHost) q.pop_front();
  }

  std::atomic<std::uint64_t> opened{0};

 private:
  // A peer that closed an idle connection (or sent anything unasked) makes it unusable.
  static bool still_open(Connection& c) {
    char byte;
    ssize_t n = ::recv(c.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  const common::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace detail

namespace {

struct Target {
  bool tls = true;
  std::string host;          // as in the URL, brackets kept
  std::string connect_host;  // without brackets
  std::uint16_t port = 443;
  std::string target;  // path and query
  std::string host_header;
  std::string pool_key;
};

std::optional<Target> parse_url(std::string_view url) {
  // The target is written into the request line as it stands: a space or a line break in it
  // (an address some peer chose, such as a picture's) would start a request of its own on the
  // connection, sent with the headers that follow, the token among them.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  Target t;
  auto lower_prefix = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  if (lower_prefix("https://")) {
    url.remove_prefix(8);
  } else if (lower_prefix("http://")) {
    t.tls = false;
    t.port = 80;
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  const std::uint16_t default_port = t.port;
  if (!port.empty()) {
    std::uint32_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    t.port = static_cast<std::uint16_t>(v);
  }
  t.host.assign(host);
  for (char& c : t.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.connect_host.assign(strip_ipv6_brackets(t.host));
  if (rest.empty() || rest.front() == '?') {
    t.target = "/";
    t.target += rest;
  } else {
    t.target.assign(rest);
  }
  t.host_header = t.port == default_port ? t.host : fmt::format("{}:{}", t.host, t.port);
  t.pool_key = fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
  return t;
}

HttpError describe(std::string_view stage, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return HttpError{fmt::format("{}: operation timed out", stage)};
  return HttpError{fmt::format("{}: {}", stage, ec.message())};
}

// Piece by piece when someone follows the body's progress, else in one write.
template <class Stream>
asio::awaitable<beast::error_code> write_request(Stream& s, OutgoingRequest& req,
                                                 const HttpRequest& request) {
  if (!request.on_body_sent || req.body().empty()) {
    auto [ec, n] = co_await http::async_write(s, req, kAwait);
    co_return ec;
  }
  http::request_serializer<http::span_body<const char>> sr(req);
  sr.limit(64 * 1024);
  auto [hec, hn] = co_await http::async_write_header(s, sr, kAwait);
  if (hec) co_return hec;
  while (!sr.is_done()) {
    auto [ec, n] = co_await http::async_write_some(s, sr, kAwait);
    if (ec) co_return ec;
    request.on_body_sent(n);
  }
  co_return beast::error_code{};
}

template <class Stream>
asio::awaitable<beast::error_code> exchange_head(Stream& s, OutgoingRequest& req,
                                                 const HttpRequest& request,
                                                 beast::flat_buffer& buffer, Parser& parser) {
  if (auto wec = co_await write_request(s, req, request)) co_return wec;
  auto [rec, rn] = co_await http::async_read_header(s, buffer, parser, kAwait);
  co_return rec;
}

template <class Stream>
asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some(Stream& s,
                                                                     beast::flat_buffer& buffer,
                                                                     Parser& parser) {
  auto [ec, n] = co_await http::async_read_some(s, buffer, parser, kAwait);
  co_return std::pair(ec, n);
}

}  // namespace

struct HttpResponse::State {
  std::shared_ptr<detail::Pool> pool;
  std::string key;
  std::unique_ptr<detail::Connection> conn;
  std::unique_ptr<Parser> parser;
  std::chrono::steady_clock::time_point deadline;
  bool done = false;
  // A body framed by its Content-Length is read past the parser, straight into the caller's
  // buffer and as much as has arrived at once: a large download then costs one pass through the
  // event loop per burst instead of several per TLS record. Set at the first read of such a body:
  // the bytes still to come.
  bool framing_known = false;
  std::optional<std::uint64_t> remaining;
  beast::error_code broken;  // met after bytes that were handed out first
  std::array<char, 16384> chunk;

  void finish() {
    done = true;
    if (conn && remaining) {
      boost::system::error_code ignored;
      conn->tcp().socket().non_blocking(false, ignored);
    }
    if (conn && parser->keep_alive()) {
      pool->give(key, std::move(conn));
    }
    conn.reset();
  }

  HttpError fail(const beast::error_code& ec) {
    done = true;
    conn.reset();
    return describe("error decoding response body", ec);
  }

  // Whether the body goes past the parser; the socket turns non-blocking for the reads that
  // take only what has arrived.
  bool framed() {
    if (!framing_known) {
      framing_known = true;
      Parser& p = *parser;
      boost::system::error_code ec;
      if (!p.is_done() && !p.chunked() && p.content_length()) {
        conn->tcp().socket().non_blocking(true, ec);
        if (!ec) remaining = *p.content_length();
      }
    }
    return remaining.has_value();
  }

  // What has arrived of a framed body, up to `want` bytes, without waiting; the error of the
  // connection when it broke. Bytes the head's read took along come first.
  std::size_t take_arrived(char* into, std::size_t want, beast::error_code& ec) {
    std::size_t got = 0;
    if (conn->buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(into, want), conn->buffer.data());
      conn->buffer.consume(got);
    }
    while (got < want && !ec) {
      const auto free = asio::buffer(into + got, want - got);
      got += conn->secure ? conn->secure->read_some(free, ec) : conn->plain->read_some(free, ec);
    }
    if (ec == asio::error::would_block) ec = {};
    return got;
  }
};

HttpResponse::HttpResponse() : s_(std::make_unique<State>()) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return s_->parser->get().result_int(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const auto& fields = s_->parser->get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto n = s_->parser->content_length();
  if (!n) return std::nullopt;
  return *n;
}

asio::awaitable<HttpResult<std::optional<std::string_view>>> HttpResponse::next_chunk() {
  auto got = co_await read_into(s_->chunk);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (*got == 0) co_return std::nullopt;
  co_return std::string_view(s_->chunk.data(), *got);
}

asio::awaitable<HttpResult<std::size_t>> HttpResponse::read_into(std::span<char> into) {
  State& s = *s_;
  if (s.done || into.empty()) co_return 0;
  if (s.framed()) {
    // The parser is not told: the framing is all it would check, and it is counted here.
    if (*s.remaining == 0) {
      s.finish();
      co_return 0;
    }
    if (s.broken) co_return std::unexpected(s.fail(s.broken));
    // Reads that find data never wait, so the answer's time limit is checked here as well.
    if (std::chrono::steady_clock::now() >= s.deadline)
      co_return std::unexpected(s.fail(beast::error::timeout));
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(into.size(), *s.remaining));
    beast::error_code ec;
    std::size_t got = s.take_arrived(into.data(), want, ec);
    if (!ec && got == 0) {
      // Nothing has arrived: wait for the next piece the asynchronous way, under the time limit.
      const auto free = asio::buffer(into.data(), want);
      auto [aec, n] = s.conn->secure ? co_await s.conn->secure->async_read_some(free, kAwait)
                                     : co_await s.conn->plain->async_read_some(free, kAwait);
      ec = aec;
      got = n;
      if (!ec && got < want) got += s.take_arrived(into.data() + got, want - got, ec);
    }
    // The end of the stream inside the body is what the parser would call it.
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec && got == 0) co_return std::unexpected(s.fail(ec));
    s.broken = ec;
    *s.remaining -= got;
    if (*s.remaining == 0) s.finish();
    co_return got;
  }
  Parser& p = *s.parser;
  while (!p.is_done()) {
    p.get().body().data = into.data();
    p.get().body().size = into.size();
    auto [ec, n] = s.conn->secure ? co_await read_some(*s.conn->secure, s.conn->buffer, p)
                                  : co_await read_some(*s.conn->plain, s.conn->buffer, p);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(s.fail(ec));
    const std::size_t got = into.size() - p.get().body().size;
    if (got > 0) co_return got;
  }
  s.finish();
  co_return 0;
}

HttpClient::HttpClient(HttpOptions options, std::shared_ptr<asio::ssl::context> tls,
                       const common::Clock& clock)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      pool_(std::make_shared<detail::Pool>(clock)) {}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return pool_->opened.load(); }

namespace {

asio::awaitable<HttpResult<std::unique_ptr<detail::Connection>>> open_connection(
    const Target& t, const HttpOptions& options, asio::ssl::context& tls) {
  auto exec = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  tcp::resolver resolver(exec);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(t.connect_host, std::to_string(t.port), kAwait);
  if (rec) co_return std::unexpected(describe("dns error", rec));
  auto conn = std::make_unique<detail::Connection>();
  beast::tcp_stream stream(exec);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kAwait);
  if (cec) co_return std::unexpected(describe("error trying to connect", cec));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!t.tls) {
    conn->plain.emplace(std::move(stream));
    co_return conn;
  }
  conn->secure.emplace(std::move(stream), tls);
  if (auto ok = prepare_tls_stream(*conn->secure, t.host); !ok) {
    co_return std::unexpected(HttpError{ok.error().text});
  }
  auto [hec] = co_await conn->secure->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) {
    HttpError e = describe("tls handshake", hec);
    long verify = SSL_get_verify_result(conn->secure->native_handle());
    if (verify != X509_V_OK) {
      e.message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return std::unexpected(std::move(e));
  }
  co_return conn;
}

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(const HttpRequest& request) {
  if (request.error) co_return std::unexpected(HttpError{"builder error: " + *request.error});
  auto target = parse_url(request.url);
  if (!target) co_return std::unexpected(HttpError{"builder error: invalid URL"});

  OutgoingRequest req{request.method, target->target, 11};
  req.set(http::field::host, target->host_header);
  req.set(http::field::user_agent, options_.user_agent);
  for (const auto& h : request.headers) req.set(h.name, h.value);
  if (request.body) req.body() = {request.body->data(), request.body->size()};
  // A length the caller names stays where the caller put it (services read the order); it must
  // still frame the body exactly, or the connection would carry a broken request.
  if (auto named = req.find(http::field::content_length); named != req.end()) {
    if (named->value() != std::to_string(req.body().size()))
      co_return std::unexpected(HttpError{"builder error: Content-Length does not match the body"});
  } else {
    req.prepare_payload();
  }

  // A request's own limit stands in for the client's, also when longer: a Drive download may run
  // for half an hour on a client whose other requests give up after 30 s.
  const auto timeout = request.timeout.value_or(options_.timeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? pool_->take(target->pool_key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await open_connection(*target, options_, *tls_);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      conn = std::move(*opened);
      pool_->opened.fetch_add(1);
    }
    conn->tcp().expires_at(deadline);
    auto parser = std::make_unique<Parser>();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(64 * 1024);
    beast::error_code ec =
        conn->secure ? co_await exchange_head(*conn->secure, req, request, conn->buffer, *parser)
                     : co_await exchange_head(*conn->plain, req, request, conn->buffer, *parser);
    if (ec) {
      // A kept connection the peer closed while idle fails before any answer: send afresh.
      if (reused && ec != beast::error::timeout && !parser->got_some()) continue;
      co_return std::unexpected(describe("error sending request", ec));
    }
    HttpResponse resp;
    resp.s_->pool = pool_;
    resp.s_->key = target->pool_key;
    resp.s_->conn = std::move(conn);
    resp.s_->parser = std::move(parser);
    resp.s_->deadline = deadline;
    co_return resp;
  }
}

Result<std::shared_ptr<HttpClient>> build_http_client(const HttpOptions& options,
                                                      const common::Clock& clock) {
  auto tls = tls_client_config();
  if (!tls) return std::unexpected(std::move(tls).error());
  return std::make_shared<HttpClient>(options, std::move(*tls), clock);
}

std::uint64_t initial_body_capacity(std::optional<std::uint64_t> content_length,
                                    std::uint64_t limit) {
  return std::min(limit, content_length.value_or(1024));
}

asio::awaitable<Result<std::string>> read_body_limited(HttpResponse& response,
                                                       std::uint64_t limit) {
  std::string out;
  out.reserve(initial_body_capacity(response.content_length(), limit));
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(network_error(std::move(chunk).error()));
    if (!*chunk) co_return out;
    if (out.size() + (*chunk)->size() > limit) {
      std::string().swap(out);
      co_return std::unexpected(protocol_error(kBodyTooLarge));
    }
    out.append(**chunk);
  }
}

asio::awaitable<Result<std::string>> map_http_status(HttpResponse& response) {
  const unsigned status = response.status();
  if (status == 200) co_return co_await read_body_limited(response, 65536);
  if (status == 401) co_return std::unexpected(account_error(AccountError::Kind::TokenRejected));
  if (status == 403) co_return std::unexpected(account_error(AccountError::Kind::AccountNotActive));
  const std::string text = fmt::format("HTTP {}", status);
  if (status >= 500) co_return std::unexpected(network_text_error(text));
  co_return std::unexpected(protocol_error(text));
}

std::optional<DohClient> doh_client() {
  HttpOptions options = default_http_options();
  options.connect_timeout = std::chrono::seconds(2);
  options.timeout = std::chrono::seconds(4);
  auto client = build_http_client(options);
  if (!client) {
    common::log_event(common::LogLevel::Warn, "net::http", "DNS-over-HTTPS client unavailable",
                      {{"error", fmt_account_error(client.error())}});
    return std::nullopt;
  }
  return DohClient{TALVENOR_DOH_ENDPOINT, std::move(*client)};
}

}  // namespace talvenor::net
