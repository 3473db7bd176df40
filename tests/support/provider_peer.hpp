#pragma once
// The OpenID provider of service/idp beside the reference service, for tests of a member account
// whose integrations hand out the provider's access token (the calendar, the Drive exchange, the
// meeting server). The provider names each login by the service's address (<login>@acme.test),
// and the service trusts the provider, asking its userinfo about the tokens it issues, so every
// access token a refresh gives is known there. `refresh_token` signs a login in as a browser does
// (service/idp/login.js) and gives the refresh token a finished sign-in stores.
//
//   ProviderPeer idp(service);                     // or (service, {"--caldav", url, "--htpasswd", f})
//   secrets->set(account::credential_key(false, idp.issuer_url(), "alice", device),
//                idp.refresh_token("alice"));
//
// Thread rules: construct it on a thread that lives as long as it does (child_process.hpp);
// every call blocks.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/service_url.hpp"
#include "support/dns_peers.hpp"
#include "support/plain_http.hpp"
#include "support/reference_service.hpp"

namespace talvenor::testing {

class ProviderPeer {
 public:
  static constexpr const char* kLogins[] = {"alice", "bob", "carol", "gina"};

  explicit ProviderPeer(const ReferenceService& service, std::vector<std::string> args = {})
      : service_(service) {
    std::vector<std::string> argv{"node", TALVENOR_SOURCE_DIR "/service/idp/idp.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<PeerProcess>(std::move(argv));
    auto line = process_->wait_for("\"issuer\"");
    auto start = line.find("http://");
    if (start == std::string::npos) return;
    issuer_ = line.substr(start, line.find('"', start) - start);
    port_ = static_cast<unsigned short>(std::stoi(issuer_.substr(issuer_.rfind(':') + 1)));
    std::string claims;
    for (const char* login : kLogins)
      claims += fmt::format(R"({}"{}":{{"email":"{}@acme.test"}})", claims.empty() ? "" : ",",
                            login, login);
    knobs(fmt::format(R"({{"claims":{{{}}}}})", claims));
    service.admin("PATCH", "/settings",
                  fmt::format(R"({{"askIssuer":true,"trustedIssuers":["{}"]}})", issuer_));
  }

  // The service stops asking the provider, as the rest of its program expects.
  ~ProviderPeer() { service_.admin("PATCH", "/settings", R"({"askIssuer":false,"trustedIssuers":[]})"); }
  ProviderPeer(const ProviderPeer&) = delete;
  ProviderPeer& operator=(const ProviderPeer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& issuer() const { return issuer_; }
  net::ServiceUrl issuer_url() const { return *net::validate_service_url(issuer_); }

  // A refresh token issued to `login` by a whole browser sign-in with offline access; empty when
  // the sign-in failed.
  std::string refresh_token(const std::string& login) const {
    std::unique_ptr<FILE, int (*)(FILE*)> p(
        ::popen(("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --refresh " + issuer_ + " " +
                 login)
                    .c_str(),
                "r"),
        ::pclose);
    std::string out;
    char buf[512];
    while (auto n = ::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.find_first_of(" \n") == std::string::npos ? out : std::string();
  }

  // A request to the provider itself (its test routes, its calendar front).
  std::string request(std::string_view method, std::string_view path, std::string body = {}) const {
    return plain_http_request(port_, method, path, std::move(body),
                              {{"Content-Type", "application/json"}})
        .body;
  }
  void knobs(const std::string& json) const { request("POST", "/_test/knobs", json); }

 private:
  const ReferenceService& service_;
  std::unique_ptr<PeerProcess> process_;
  std::string issuer_;
  unsigned short port_ = 0;
};

}  // namespace talvenor::testing
