#pragma once
// The reference service with a client that trusts it, for tests of commands that talk to it:
// the REST client of a seeded user, the test controls, and the requests the service logged.
//
//   ServicePeer peer;                       // --seed small
//   ASSERT_TRUE(peer.ok()) << peer.failure();
//   auto sent = peer.run(engine::send_json_request(peer.api("token-alice"), …));
//   auto puts = peer.requests("PUT", "/api/v1/me/dnd");
//
// One thread: every operation runs on the peer's own io_context until it ends.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "engine/rest.hpp"
#include "net/http_client.hpp"
#include "net/service_url.hpp"
#include "support/https_server.hpp"
#include "support/reference_service.hpp"

namespace talvenor::testing {

struct LoggedRequest {
  std::string method, path, query;
  std::optional<std::string> body;
  unsigned status = 0;
  codec::JsonValue headers;  // the ones the service logs, by lower-case name
};

class ServicePeer {
 public:
  explicit ServicePeer(std::vector<std::string> args = {"--seed", "small"})
      : svc_(std::move(args)) {
    if (!svc_.ok()) {
      failure_ = svc_.failure();
      return;
    }
    // The service's CA is trusted only by the client made while it is named.
    const char* before = std::getenv("SSL_CERT_FILE");
    std::string saved = before ? before : "";
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    auto client = net::build_http_client(net::default_http_options());
    if (before) {
      ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto service = net::validate_service_url(svc_.base_url());
    if (!client || !service) {
      failure_ = "no client for the service";
      return;
    }
    http_ = *client;
    service_ = *service;
  }

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  const std::string& ca_file() const { return svc_.ca_file(); }
  engine::ApiClient api(std::string token) const { return {*service_, std::move(token), http_}; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_awaitable(ioc_, std::move(a));
  }

  // A test control under the admin URL ("/log", "/tokens" …); its answer, null when it has none.
  codec::JsonValue admin(net::http::verb method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    return svc_.admin(std::string(net::http::to_string(method)), path, body.value_or(""));
  }

  // The logged REST requests with this method and path, oldest first.
  std::vector<LoggedRequest> requests(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> out;
    for (const codec::JsonValue& e : svc_.log_of("http")) {
      const codec::JsonValue* m = e.find("method");
      const codec::JsonValue* p = e.find("path");
      if (!m || !p || m->as_string() != method || p->as_string() != path) continue;
      LoggedRequest r{method, path, {}, std::nullopt, 0, {}};
      if (const auto* q = e.find("query")) r.query = q->as_string();
      if (const auto* b = e.find("body")) r.body = b->as_string();
      if (const auto* s = e.find("status")) r.status = static_cast<unsigned>(s->as_u64());
      if (const auto* h = e.find("headers")) r.headers = *h;
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  boost::asio::io_context ioc_;  // outlives the client's pooled connections
  ReferenceService svc_;
  std::shared_ptr<net::HttpClient> http_;
  std::optional<net::ServiceUrl> service_;
  std::string failure_;
};

}  // namespace talvenor::testing
