#pragma once
// The one TLS client configuration of the process, and the per-connection set-up every TLS client
// of the core applies before its handshake.

#include <expected>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "net/account_error.hpp"

namespace talvenor::net {

namespace asio = boost::asio;

// TLS 1.2 and later, peers verified against the system store plus the file named by
// SSL_CERT_FILE when it is set. Built on first use; shared by every connection.
asio::ssl::context& tls_client_context();

// SNI for DNS names only, host name verification, ALPN "http/1.1".
std::expected<void, AccountError> prepare_tls_stream(asio::ssl::stream<asio::ip::tcp::socket>& s,
                                                     std::string_view host);

}  // namespace talvenor::net
