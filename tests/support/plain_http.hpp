#pragma once
// One plain HTTP/1.1 request to a peer on 127.0.0.1, on its own connection, for test set-up and
// checks against peers that speak plain HTTP (Radicale, the OpenID provider).
//
//   auto a = plain_http_request(port, "POST", "/_test/knobs", "{}", {{"Content-Type", "application/json"}});
//
// Thread rules: any thread; the call blocks.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace talvenor::testing {

struct PlainAnswer {
  unsigned status = 0;
  std::string body;
  std::string etag;
};

inline PlainAnswer plain_http_request(unsigned short port, std::string_view method,
                                      std::string_view path, std::string body,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), std::string(path), 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body(), std::string(res[http::field::etag])};
}

}  // namespace talvenor::testing
