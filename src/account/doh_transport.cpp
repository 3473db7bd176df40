/*
 * Carries DNS queries as HTTP POST requests. The callable from doh_factory builds an HTTP client
 * with short time limits for the endpoint it is given and wraps it through make_doh_transport; the
 * resulting transport posts raw DNS messages and keeps its client alive through shared ownership.
 */
#include "account/doh_transport.hpp"

#include "common/log.hpp"

namespace talvenor::account {
namespace {

namespace asio = boost::asio;

class HttpDohTransport final : public net::DohTransport {
 public:
  HttpDohTransport(std::shared_ptr<net::HttpClient> client, std::string endpoint)
      : client_(std::move(client)), endpoint_(std::move(endpoint)) {}

  // Failures come back at two levels: without an HTTP answer the outer result is the error, while
  // a body that can't be read becomes an error in reply.body, beside the status.
  asio::awaitable<net::Result<Reply>> post_dns_message(std::string query) override {
    net::HttpRequest req{net::http::verb::post, endpoint_};
    req.set_header("Accept", "application/dns-message");
    req.set_header("Content-Type", "application/dns-message");
    req.body = std::move(query);
    auto resp = co_await client_->send(req);
    if (!resp) co_return std::unexpected(net::network_error(std::move(resp).error()));
    Reply reply;
    reply.status = resp->status();
    // A status such as 503 is returned without reading the body, so reply.body keeps its default
    // value.
    if (reply.status < 200 || reply.status > 299) co_return reply;
    auto body = co_await net::read_body_limited(*resp, net::kDohBodyLimit);
    if (body)
      reply.body = std::move(*body);
    else
      reply.body = std::unexpected(std::move(body).error());
    co_return reply;
  }

 private:
  std::shared_ptr<net::HttpClient> client_;
  std::string endpoint_;
};

}  // namespace

std::shared_ptr<net::DohTransport> make_doh_transport(std::shared_ptr<net::HttpClient> client,
                                                      std::string endpoint) {
  return std::make_shared<HttpDohTransport>(std::move(client), std::move(endpoint));
}

net::DohFactory doh_factory() {
  return [](std::string_view endpoint) -> std::shared_ptr<net::DohTransport> {
    auto options = net::default_http_options();
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(4);
    auto client = net::build_http_client(options);
    if (!client) {
      common::log_event(common::LogLevel::Warn, "account", "DNS-over-HTTPS client unavailable",
                        {{"error", net::fmt_account_error(client.error())}});
      // Users of the factory must expect a null transport.
      return nullptr;
    }
    return make_doh_transport(std::move(*client), std::string(endpoint));
  };
}

}  // namespace talvenor::account
