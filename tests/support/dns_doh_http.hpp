/*
 * Opens a new loopback connection for each query and sorts the outcome three ways. Connect, write
 * and read failures become the error of the whole call, a status outside 200 to 299 returns
 * without its body being read, and an oversized body yields a reply that has its status but an
 * error as body. The counter and last query are set before connecting, so failed attempts show in
 * them too.
 */
#pragma once
// DNS-over-HTTP in plain text, for the resolver's tests against dnsdist's and the scripted
// responder's http endpoints: one POST per query, the body read with the resolver's limit.

#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/dns_resolver.hpp"
#include "net/http_client.hpp"

namespace talvenor::testing {

class PlainHttpDoh final : public net::DohTransport {
 public:
  PlainHttpDoh(unsigned short port, std::string target) : port_(port), target_(std::move(target)) {}

  int posts = 0;
  std::string last_query;

  boost::asio::awaitable<net::Result<Reply>> post_dns_message(std::string query) override {
    namespace http = boost::beast::http;
    // Completions hand back their error code in a tuple instead of throwing it.
    constexpr auto await = boost::asio::as_tuple(boost::asio::use_awaitable);
    ++posts;
    last_query = query;
    auto fail = [](std::string text) { return std::unexpected(net::network_text_error(text)); };
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    auto [cec] =
        co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), port_}, await);
    if (cec) co_return fail(cec.message());
    http::request<http::string_body> req{http::verb::post, target_, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::accept, "application/dns-message");
    req.set(http::field::content_type, "application/dns-message");
    req.body() = std::move(query);
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, req, await);
    if (wec) co_return fail(wec.message());
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Must be set before the header is read, since a declared length is checked against it there.
    parser.body_limit(net::kDohBodyLimit);
    auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, await);
    // A Content-Length over the limit is refused with the header already read.
    if (hec && hec != http::error::body_limit) co_return fail(hec.message());
    Reply reply;
    reply.status = parser.get().result_int();
    // Tested before the size error, so a 500 with an oversized body is reported as a 500.
    if (reply.status < 200 || reply.status > 299) co_return reply;
    // Carries over a body_limit from the header, which skips the body read. A body sent without a
    // declared length can pass the limit only during that read, and both cases end in the same
    // branch below.
    boost::system::error_code rec = hec;
    if (!rec) std::tie(rec, std::ignore) = co_await http::async_read(socket, buffer, parser, await);
    if (rec == http::error::body_limit)
      reply.body = std::unexpected(net::protocol_error(net::kBodyTooLarge));
    else if (rec)
      co_return fail(rec.message());
    else
      reply.body = std::move(parser.get().body());
    co_return reply;
  }

 private:
  unsigned short port_;
  std::string target_;
};

}  // namespace talvenor::testing
