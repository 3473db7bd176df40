#pragma once
// A TCP relay on 127.0.0.1 in front of a server, which TLS passes through untouched, that can stop
// reading what its clients write while it still hands on what the server sends: a proxy or path
// that takes bytes and then stalls. Its receive buffers are small, so a client's writes block
// soon after.
//
// Thread rules: the relay runs on a thread of its own; its public functions may be called from
// any one other thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio.hpp>

namespace talvenor::testing {

class StallingRelay {
 public:
  explicit StallingRelay(std::uint16_t server_port) : server_port_(server_port) {
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    // Accepted sockets inherit both, which must be set before the handshake: the small segment
    // size offered to the client keeps the client's own send buffer, sized from it, small too.
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(kSmallBuffer));
    acceptor_.set_option(
        boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>(kSmallSegment));
    acceptor_.bind(at);
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingRelay() {
    on_thread([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& link : links_) link->close();
    });
    work_.reset();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

  // The links open now stop reading from their clients (once the read under way is handed on);
  // later links relay both ways.
  void stop_reading() {
    on_thread([this] {
      for (auto& link : links_) link->reading = false;
    });
  }

 private:
  static constexpr int kSmallBuffer = 4096;
  static constexpr int kSmallSegment = 536;
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  struct Link {
    explicit Link(boost::asio::io_context& io) : client(io), server(io), parked(io) {}
    void close() {
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
      parked.cancel();
    }
    Socket client;
    Socket server;
    boost::asio::steady_timer parked;
    bool reading = true;
  };

  template <class F>
  void on_thread(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto link = std::make_shared<Link>(io_);
      auto [ec] = co_await acceptor_.async_accept(link->client, kTuple);
      if (ec) co_return;
      ++accepted_;
      link->client.set_option(boost::asio::socket_base::send_buffer_size(kSmallBuffer));
      auto [cec] = co_await link->server.async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), server_port_}, kTuple);
      if (cec) {
        link->close();
        continue;
      }
      links_.push_back(link);
      boost::asio::co_spawn(io_, pump(link, link->client, link->server, true),
                            boost::asio::detached);
      boost::asio::co_spawn(io_, pump(link, link->server, link->client, false),
                            boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<Link> link, Socket& from, Socket& to,
                                           bool from_client) {
    std::array<std::uint8_t, kSmallBuffer> buffer{};
    for (;;) {
      if (from_client && !link->reading) {
        // Parked until the other direction fails, which happens once the client goes.
        link->parked.expires_at(boost::asio::steady_timer::time_point::max());
        (void)co_await link->parked.async_wait(kTuple);
        break;
      }
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, written] =
          co_await boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) break;
    }
    link->close();
  }

  std::uint16_t server_port_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<Link>> links_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace talvenor::testing
