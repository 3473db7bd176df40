#pragma once
// A raw TCP or TLS server for transport tests, scripted byte by byte: it can send what websocket
// libraries refuse to (reserved bits, oversized frames, broken upgrade answers). It accepts one
// connection on 127.0.0.1 at a port chosen at start and runs the script on it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace talvenor::testing {

namespace asio = boost::asio;

// A test CA trusted through SSL_CERT_FILE, a certificate for 127.0.0.1 and localhost, and one for
// another host, made once per test program with the openssl tool.
struct TestPki {
  std::string dir;
  std::string ca, good_cert, good_key, other_cert, other_key;
};

inline const TestPki& test_pki() {
  static const TestPki pki = [] {
    TestPki p;
    char pattern[] = "/tmp/talvenor-engine-pki-XXXXXX";
    p.dir = ::mkdtemp(pattern);
    p.ca = p.dir + "/ca.pem";
    p.good_cert = p.dir + "/good.pem";
    p.good_key = p.dir + "/good.key";
    p.other_cert = p.dir + "/other.pem";
    p.other_key = p.dir + "/other.key";
    std::string d = p.dir;
    std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1"
        " && for n in good other; do"
        " openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n "
        ">/dev/null 2>&1 || exit 1; done"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > good.ext"
        " && printf 'subjectAltName=DNS:other.example\\n' > other.ext"
        " && for n in good other; do"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile $n.ext -out $n.pem >/dev/null 2>&1 || exit 1; done";
    if (std::system(script.c_str()) != 0) std::abort();
    static std::string made = p.dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    ::setenv("SSL_CERT_FILE", p.ca.c_str(), 1);
    return p;
  }();
  return pki;
}

// The server side of one accepted connection.
class Peer {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<Tcp>;
  explicit Peer(Tcp s) : s_(std::move(s)) {}
  explicit Peer(Tls s) : s_(std::move(s)) {}

  asio::awaitable<void> write(std::string_view bytes) {
    co_await std::visit(
        [&](auto& s) {
          return asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                   asio::as_tuple(asio::use_awaitable));
        },
        s_);
  }
  // Reads up to and including the empty line that ends an HTTP header block.
  asio::awaitable<std::string> read_head() {
    std::string out;
    while (!out.ends_with("\r\n\r\n")) {
      char c;
      auto [ec, n] = co_await std::visit(
          [&](auto& s) {
            return asio::async_read(s, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
          },
          s_);
      if (ec) co_return out;
      out.push_back(c);
    }
    co_return out;
  }
  asio::awaitable<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await std::visit(
        [&](auto& s) {
          return asio::async_read(s, asio::buffer(out.data(), n),
                                  asio::as_tuple(asio::use_awaitable));
        },
        s_);
    out.resize(got);
    co_return out;
  }
  // One client frame, unmasked: {first byte, payload}; the raw header bytes in `header`.
  struct Frame {
    std::uint8_t b0 = 0;
    std::string header;
    std::string payload;
  };
  asio::awaitable<Frame> read_frame() {
    Frame f;
    f.header = co_await read_exact(2);
    if (f.header.size() < 2) co_return f;
    f.b0 = static_cast<std::uint8_t>(f.header[0]);
    std::uint64_t len = static_cast<std::uint8_t>(f.header[1]) & 0x7F;
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (ext) {
      std::string e = co_await read_exact(ext);
      f.header += e;
      len = 0;
      for (char c : e) len = len << 8 | static_cast<std::uint8_t>(c);
    }
    std::string mask = co_await read_exact(4);
    f.header += mask;
    f.payload = co_await read_exact(len);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
    co_return f;
  }
  void close() {
    boost::system::error_code ignored;
    std::visit([&](auto& s) { asio::ip::tcp::socket& t = lowest(s); t.close(ignored); }, s_);
  }

 private:
  static Tcp& lowest(Tcp& s) { return s; }
  static Tcp& lowest(Tls& s) { return s.next_layer(); }
  std::variant<Tcp, Tls> s_;
};

// The Sec-WebSocket-Key header of a request, and the accept value a server computes from it.
inline std::string request_key(std::string_view request) {
  auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string_view::npos) return {};
  at += 19;
  return std::string(request.substr(at, request.find("\r\n", at) - at));
}
inline std::string server_accept(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  char out[29] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, 20);
  return out;
}
// A well-formed 101 answer to the request.
inline std::string upgrade_answer_for(std::string_view request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + server_accept(request_key(request)) + "\r\n\r\n";
}

class ScriptServer {
 public:
  using Script = std::function<asio::awaitable<void>(Peer&)>;
  enum class Cert { None, Good, Other };

  ScriptServer(asio::io_context& io, Cert cert = Cert::None)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), cert_(cert) {
    if (cert != Cert::None) {
      const auto& pki = test_pki();
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert == Cert::Good ? pki.good_cert : pki.other_cert);
      tls_->use_private_key_file(cert == Cert::Good ? pki.good_key : pki.other_key,
                                 asio::ssl::context::pem);
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one connection and runs the script on it; the connection closes when it returns.
  void serve(Script script) {
    asio::co_spawn(
        io_,
        [this, script = std::move(script)]() -> asio::awaitable<void> {
          auto accepted = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (std::get<0>(accepted)) co_return;
          auto socket = std::move(std::get<1>(accepted));
          if (tls_) {
            Peer::Tls tls(std::move(socket), *tls_);
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
            Peer peer(std::move(tls));
            if (!hec) co_await script(peer);
            peer.close();
          } else {
            Peer peer(std::move(socket));
            co_await script(peer);
            peer.close();
          }
        },
        asio::detached);
  }

 private:
  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  Cert cert_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace talvenor::testing
