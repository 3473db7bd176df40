#include "net/tls.hpp"

#include <cstdlib>
#include <string>

#include <openssl/ssl.h>

namespace talvenor::net {

asio::ssl::context& tls_client_context() {
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      ctx->load_verify_file(file, ec);
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
    return ctx;
  }();
  return *context;
}

std::expected<void, AccountError> prepare_tls_stream(asio::ssl::stream<asio::ip::tcp::socket>& s,
                                                     std::string_view host) {
  std::string name(host);
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  if (!is_ip && !SSL_set_tlsext_host_name(s.native_handle(), name.c_str())) {
    return std::unexpected(AccountError{AccountError::Kind::Invalid, "invalid TLS server name", {}});
  }
  s.set_verify_callback(asio::ssl::host_name_verification(name));
  return {};
}

}  // namespace talvenor::net
