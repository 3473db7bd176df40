#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "net/service_url.hpp"

namespace talvenor::net {
namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool is_ip_literal(std::string_view host) {
  std::string bare(strip_ipv6_brackets(host));
  unsigned char buf[16];
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

// Whether `dir` holds the subject-hash names (8 hex digits, a dot, a number) OpenSSL looks
// certificates up by.
bool hashed_directory(const char* dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || name[8] != '.') continue;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), digit))
      return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> tls_client_config() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::unexpected(network_text_error("tls: " + openssl_error_text()));
  }
  // The system store is loaded from its compiled-in places and SSL_CERT_FILE added to it;
  // OpenSSL's own default paths would let the variable replace the system store instead.
  // A hashed directory is read on demand, one certificate as verification asks for it, while
  // the bundle file is decoded whole, tens of milliseconds for every client built. Where the
  // directory is hashed it holds the same store (the system's tools write both), so the file is
  // read only where it is not.
  bool loaded = false;
  std::error_code fs_ec;
  const char* sys_file = X509_get_default_cert_file();
  const char* sys_dir = X509_get_default_cert_dir();
  const bool dir_hashed = hashed_directory(sys_dir);
  if (!dir_hashed && std::filesystem::is_regular_file(sys_file, fs_ec) &&
      SSL_CTX_load_verify_locations(native, sys_file, nullptr) == 1) {
    loaded = true;
  }
  if (std::filesystem::is_directory(sys_dir, fs_ec) &&
      SSL_CTX_load_verify_locations(native, nullptr, sys_dir) == 1) {
    loaded = true;
  }
  ERR_clear_error();
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0') {
    if (SSL_CTX_load_verify_locations(native, extra, nullptr) != 1) {
      return std::unexpected(network_text_error("tls: platform verifier: " + openssl_error_text()));
    }
    loaded = true;
  }
  if (!loaded) {
    return std::unexpected(
        network_text_error("tls: platform verifier: no CA certificates could be loaded"));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
    return std::unexpected(network_text_error("tls: " + openssl_error_text()));
  }
  return ctx;
}

asio::ssl::context& tls_client_context() {
  static asio::ssl::context* ctx = [] {
    if (auto made = tls_client_config()) {
      return new asio::ssl::context(std::move(**made));
    } else {
      common::log_event(common::LogLevel::Error, "net::tls", "TLS client configuration failed",
                        {{"error", fmt_account_error(made.error())}});
    }
    auto* empty = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX_set_verify(empty->native_handle(), SSL_VERIFY_PEER, nullptr);
    return empty;
  }();
  return *ctx;
}

namespace detail {

std::string verification_host(std::string_view host) {
  return std::string(strip_ipv6_brackets(host));
}

Result<void> prepare_tls_native(SSL* ssl, std::string_view host) {
  if (!is_ip_literal(host)) {
    std::string name(host);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return std::unexpected(network_text_error("tls: " + openssl_error_text()));
    }
  }
  if (SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0) {
    return std::unexpected(network_text_error("tls: " + openssl_error_text()));
  }
  return {};
}

}  // namespace detail

Result<void> prepare_tls_stream(asio::ssl::stream<asio::ip::tcp::socket>& s,
                                std::string_view host) {
  return prepare_tls_stream<asio::ip::tcp::socket>(s, host);
}

}  // namespace talvenor::net
