#pragma once
// The OpenID provider of service/idp, started on 127.0.0.1 for one test and stopped with it, with
// helpers for its test knobs and counters, and a browser-like sign-in through its interactions.

#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "account/oauth.hpp"
#include "codec/codec.hpp"
#include "net/encoding.hpp"
#include "net/http_client.hpp"
#include "support/dns_peers.hpp"

namespace talvenor::testing {

// One context for every test of the program: the HTTP client's pooled connections belong to it.
inline boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  auto& io = test_io();
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

class IdpPeer {
 public:
  IdpPeer()
      : process_({"node", TALVENOR_SOURCE_DIR "/service/idp/idp.js"}),
        http_(net::build_http_client(net::default_http_options()).value()) {
    auto line = process_.wait_for("\"issuer\"");
    auto start = line.find("http://");
    issuer_text_ = line.substr(start, line.find('"', start) - start);
    issuer_ = *net::validate_service_url(issuer_text_);
  }

  const net::ServiceUrl& issuer() const { return issuer_; }
  const std::string& issuer_text() const { return issuer_text_; }
  std::shared_ptr<net::HttpClient> http() const { return http_; }

  // Holds the provider still until resume(): requests sent meanwhile are answered only then.
  void pause() { process_.pause(); }
  void resume() { process_.resume(); }

  // Merges the JSON object into the provider's knobs.
  void knobs(const std::string& json) {
    call(boost::beast::http::verb::post, "/_test/knobs", json);
  }
  // The number of successful grants of a type ("refresh_token", …).
  int grants(const std::string& type) {
    auto body = call(boost::beast::http::verb::get, "/_test/counts", "");
    auto at = body.find("\"" + type + "\":");
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + type.size() + 3));
  }
  int introspections() {
    auto body = call(boost::beast::http::verb::get, "/_test/counts", "");
    return std::stoi(body.substr(body.find("\"introspections\":") + 17));
  }

  // Signs `login` in as a browser would and returns the raw redirect to the client.
  std::string sign_in(const std::string& authorize_url, const std::string& login) {
    std::string cmd =
        "node " TALVENOR_SOURCE_DIR "/service/idp/login.js '" + authorize_url + "' " + login;
    return read_command(cmd);
  }
  void approve_device(const std::string& verify_url, const std::string& user_code,
                      const std::string& login) {
    read_command("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --device '" + verify_url +
                 "' " + user_code + " " + login);
  }
  // The user aborts at the login page: the raw redirect carrying the provider's error.
  std::string abort_sign_in(const std::string& authorize_url) {
    return read_command("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --abort '" +
                        authorize_url + "'");
  }
  void refuse_device(const std::string& verify_url, const std::string& user_code) {
    read_command("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --device-abort '" +
                 verify_url + "' " + user_code);
  }

 private:
  static std::string read_command(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (auto n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string call(boost::beast::http::verb verb, const std::string& path,
                   const std::string& json) {
    return run_task([&]() -> boost::asio::awaitable<std::string> {
      net::HttpRequest req{verb, issuer_text_ + path};
      if (!json.empty()) {
        req.set_header("Content-Type", "application/json");
        req.body = json;
      }
      auto resp = co_await http_->send(req);
      auto body = co_await net::read_body_limited(*resp, 65536);
      co_return *body;
    }());
  }

  PeerProcess process_;
  std::shared_ptr<net::HttpClient> http_;
  std::string issuer_text_;
  net::ServiceUrl issuer_;
};

// A PKCE pair: the verifier and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
inline Pkce make_pkce(std::string verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string_view bytes(reinterpret_cast<const char*>(digest), sizeof digest);
  return {verifier, net::base64_encode(bytes, net::kBase64UrlSafe, false)};
}

inline std::string authorize_url(const account::OAuthClient& c, const Pkce& pkce,
                                 const std::string& state) {
  return c.authorization_endpoint + "?" +
         net::form_encode({{"client_id", c.client_id},
                           {"response_type", "code"},
                           {"redirect_uri", c.redirect_uri},
                           {"scope", "openid email offline_access"},
                           {"state", state},
                           {"code_challenge", pkce.challenge},
                           {"code_challenge_method", "S256"}});
}

}  // namespace talvenor::testing
