#pragma once
// An HTTPS server on 127.0.0.1 with a port chosen at start, running on its own thread, for the
// client's tests: it answers each request with what the test's handler returns, keeps
// connections alive as HTTP/1.1 does, and counts the connections it accepted.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/test_ca.hpp"

namespace talvenor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;     // sent in chunked transfer encoding, without a length
  bool then_close = false;  // the connection is closed after the answer, as an idle peer does
  std::size_t cut = 0;      // the body's last bytes left unsent under its full length, then closed
  bool close_notify = false;  // with `cut`: the close is TLS's own, not a dropped connection
};

class HttpsServer {
 public:
  using Request = http::request<http::string_body>;
  using Handler = std::function<Reply(const Request&)>;

  HttpsServer(const TestCert& cert, Handler handler)
      : tls_(asio::ssl::context::tls_server),
        handler_(std::move(handler)),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HttpsServer() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "") const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int connections() const { return accepted_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(socket), tls_);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tok);
    if (hec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      auto [rec, rn] = co_await http::async_read(s, buffer, req, tok);
      if (rec) co_return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      if (reply.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      if (reply.cut > 0) {
        std::ostringstream whole;
        whole << res;
        std::string bytes = std::move(whole).str();
        bytes.resize(bytes.size() - std::min(reply.cut, reply.body.size()));
        (void)co_await asio::async_write(s, asio::buffer(bytes), tok);
        if (reply.close_notify) (void)co_await s.async_shutdown(tok);
        co_return;
      }
      auto [wec, wn] = co_await http::async_write(s, res, tok);
      if (wec || !req.keep_alive() || reply.then_close) co_return;
    }
  }

  asio::io_context ioc_;
  asio::ssl::context tls_;
  Handler handler_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

// One CA for the whole test program, trusted through SSL_CERT_FILE as the core trusts the system's
// store. Made on first use, before any client reads the variable.
inline const TestCa& trusted_test_ca() {
  static const TestCa* ca = [] {
    auto* made = new TestCa("Trusted Test CA");
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("talvenor-test-ca-" + std::to_string(::getpid()) + ".pem");
    made->write_pem(file);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    std::atexit([] { std::filesystem::remove(file); });
    return made;
  }();
  return *ca;
}

// Runs one awaitable to its end on `ioc` and gives its value.
template <class T>
T run_awaitable(asio::io_context& ioc, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.restart();
  ioc.run();
  return fut.get();
}

}  // namespace talvenor::testing
