#pragma once
// The TLS rules of every connection the core opens: TLS 1.3 and 1.2, certificates verified
// against the system's trust store and the file named by SSL_CERT_FILE when set (tests trust
// their own CA that way), host-name verification, SNI only for DNS names, ALPN "http/1.1".
//
//   asio::ssl::stream<asio::ip::tcp::socket> s(exec, tls_client_context());
//   if (auto ok = prepare_tls_stream(s, host); !ok) ...;   // before the handshake
//
// The process-wide context is made on first use and is safe to share between threads.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "net/account_error.hpp"

namespace talvenor::net {

namespace asio = boost::asio;

// A fresh client configuration, or Network "tls: …" / "tls: platform verifier: …".
Result<std::shared_ptr<asio::ssl::context>> tls_client_config();

// One process-wide client context made by tls_client_config. Should that fail, the context
// trusts nothing, so every handshake is refused rather than left unverified.
asio::ssl::context& tls_client_context();

namespace detail {
Result<void> prepare_tls_native(SSL* ssl, std::string_view host);
std::string verification_host(std::string_view host);
}  // namespace detail

// SNI for DNS names only, peer and host-name verification, ALPN "http/1.1". `host` may be an IPv6
// literal with its brackets.
template <class Stream>
Result<void> prepare_tls_stream(asio::ssl::stream<Stream>& s, std::string_view host) {
  if (auto ok = detail::prepare_tls_native(s.native_handle(), host); !ok) return ok;
  boost::system::error_code ec;
  s.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    s.set_verify_callback(asio::ssl::host_name_verification(detail::verification_host(host)), ec);
  }
  if (ec) return std::unexpected(network_text_error("tls: " + ec.message()));
  return {};
}

Result<void> prepare_tls_stream(asio::ssl::stream<asio::ip::tcp::socket>& s, std::string_view host);

}  // namespace talvenor::net
