/*
 * Carries websocket traffic over a TCP or TLS stream and leaves the frame format to the detail
 * helpers. Connecting goes through address look-up, TCP, optional TLS and the HTTP upgrade, and
 * gives up at the first stage that fails. The finished stream is then shared by two halves: the
 * reader loop feeds bytes to a parser and queues what comes out, while the writer masks a frame
 * into its buffer and sends it. Socket errors become TransportErrors with a stage prefix.
 */
#include "engine/websocket.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "net/tls.hpp"

namespace talvenor::engine {

namespace {

using boost::system::error_code;
// Makes awaited operations return their error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBufferSize = 1024;
// A larger buffer is replaced after its write, so one big message does not hold its memory for the
// life of the connection.
constexpr std::size_t kWriteBufferKeepMax = 16384;

// Base64 gives 4 characters for each 3 bytes begun, padding included: the 16 key bytes become 24
// characters and a 20-byte SHA-1 digest becomes 28.
std::string base64_standard(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A TLS peer that drops the connection without a closing alert shows up as stream_truncated, which
// counts as an ordinary end here.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The texts the transport reports for the two ends of a stream it names on its own.
std::string io_text(const error_code& ec, std::string_view eof_text) {
  if (is_end_of_stream(ec)) return std::string(eof_text);
  return ec.message();
}

// Address parsing and the TLS name need the bare literal, while the Host header keeps the
// brackets.
std::string_view strip_ipv6_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Accepts one trailing dot, at most 253 characters, and labels of 1 to 63 letters, digits, hyphens
// or underscores with no hyphen at either end.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes the size so that an empty last label is looked at: "a.." loses one dot, and
  // the empty label after the other makes it fail.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// The count can be ignored, since async_read reports success only once the buffer is full.
asio::awaitable<error_code> WsStream::read_exact(std::span<std::uint8_t> out) {
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return asio::async_read(s, asio::buffer(out.data(), out.size()), kTuple); },
      stream_);
  (void)n;
  co_return ec;
}

// Returns after a single read, so got may be less than the span's size.
asio::awaitable<error_code> WsStream::read_some(std::span<std::uint8_t> out, std::size_t& got) {
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return s.async_read_some(asio::buffer(out.data(), out.size()), kTuple); },
      stream_);
  got = n;
  co_return ec;
}

asio::awaitable<error_code> WsStream::write_all(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple); },
      stream_);
  if (!ec && n != bytes.size()) ec = asio::error::make_error_code(asio::error::eof);
  co_return ec;
}

// For TLS this acts on the TCP socket underneath, so it needs no awaited TLS exchange.
void WsStream::shutdown_send() {
  error_code ignored;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Tcp>) {
          s.shutdown(Tcp::shutdown_send, ignored);
        } else {
          s.next_layer().shutdown(Tcp::shutdown_send, ignored);
        }
      },
      stream_);
}

// Closing the socket makes a read or write still outstanding complete with an error, which wakes
// the task waiting on it.
void WsStream::close() {
  error_code ignored;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Tcp>) {
          s.close(ignored);
        } else {
          s.lowest_layer().close(ignored);
        }
      },
      stream_);
}

// Both halves own the stream, so it lives until the later of them is gone.
std::pair<WsReadHalf, WsWriteHalf> split_stream(std::shared_ptr<WsStream> stream) {
  return {WsReadHalf{stream}, WsWriteHalf{stream, new_write_buffer()}};
}

std::vector<std::uint8_t> new_write_buffer() {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kWriteBufferSize);
  return buffer;
}

// RFC 6455 hashes the base64 text of the key followed by this fixed GUID, so the key must be
// passed as sent, not decoded.
std::string websocket_accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(kGuid);
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64_standard(digest);
}

// The default depends on the scheme: port 443 is left out for https but written for http.
std::string websocket_host_header(const WsEndpoint& endpoint) {
  std::uint16_t default_port = endpoint.https ? 443 : 80;
  if (endpoint.port == default_port) return endpoint.host;
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

asio::awaitable<std::expected<WsConnection, TransportError>> connect_websocket(
    const WsEndpoint& endpoint, common::RandomSource& random) {
  auto executor = co_await asio::this_coro::executor;
  std::string host(strip_ipv6_brackets(endpoint.host));
  auto fail = [](TransportError e) { return std::unexpected(std::move(e)); };

  std::vector<asio::ip::tcp::endpoint> addresses;
  error_code ec;
  // A literal address skips the resolver. Otherwise the resolver's error stays in ec for the
  // message below.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.emplace_back(literal, endpoint.port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto resolved = co_await resolver.async_resolve(host, std::to_string(endpoint.port), kTuple);
    if (!std::get<0>(resolved)) {
      for (const auto& entry : std::get<1>(resolved)) addresses.push_back(entry.endpoint());
    }
    ec = std::get<0>(resolved);
  }
  asio::ip::tcp::socket socket(executor);
  // Holds the look-up error or the text for an empty result until an attempt fails; after that,
  // the last address's error is the one reported.
  std::string connect_failure = ec ? ec.message() : "could not resolve to any address";
  bool connected = false;
  for (const auto& address : addresses) {
    error_code ignored;
    // async_connect opens a closed socket for the address's own family, so closing first lets an
    // IPv4 address follow a failed IPv6 one.
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(address, kTuple);
    if (!cec) {
      connected = true;
      break;
    }
    connect_failure = cec.message();
  }
  if (!connected) co_return fail(network_error("websocket connect: " + connect_failure));

  std::shared_ptr<WsStream> stream;
  if (endpoint.https) {
    error_code name_ec;
    asio::ip::make_address(host, name_ec);
    // IP literals are exempt from the name check, so a TLS connection to a bare address is still
    // possible.
    if (name_ec && !is_dns_name(host)) {
      co_return fail({TransportError::Kind::Invalid, "invalid TLS server name"});
    }
    WsStream::Tls tls(std::move(socket), net::tls_client_context());
    // The host has to be set on the TLS stream before the handshake that uses it.
    if (auto prepared = net::prepare_tls_stream(tls, host); !prepared) {
      co_return fail({TransportError::Kind::Invalid, "invalid TLS server name"});
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      co_return fail(network_error("websocket tls: " + io_text(hec, "tls handshake eof")));
    }
    stream = std::make_shared<WsStream>(std::move(tls));
  } else {
    stream = std::make_shared<WsStream>(std::move(socket));
  }

  std::array<std::uint8_t, 16> key_bytes{};
  if (!random.fill(key_bytes)) {
    co_return fail(network_error("websocket: random source failed"));
  }
  std::string key = base64_standard(key_bytes);
  std::string request =
      detail::upgrade_request(endpoint.path + "/v1/ws", websocket_host_header(endpoint), key);
  auto wec = co_await stream->write_all(
      {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (wec) {
    co_return fail(network_error("websocket: " + io_text(wec, "write zero")));
  }

  // Reading one byte at a time stops exactly at the end of the response. Frames the server sends
  // straight after it stay in the stream for read_ws_frames; a larger read could swallow their
  // first bytes.
  detail::UpgradeCollector collector;
  for (;;) {
    std::uint8_t byte = 0;
    std::size_t got = 0;
    auto rec = co_await stream->read_some({&byte, 1}, got);
    // A read of nothing without an error is treated as the end of the stream, so the loop cannot
    // spin on it.
    if (rec || got == 0) {
      co_return fail(network_error("websocket: " + io_text(rec ? rec : asio::error::eof,
                                                           "unexpected end of file")));
    }
    auto step = collector.push(byte);
    if (step == detail::UpgradeCollector::Step::Complete) break;
    if (step == detail::UpgradeCollector::Step::TooLarge) {
      co_return fail(protocol_error("websocket handshake response too large"));
    }
  }
  // The key is the text sent in the request, which the response must answer.
  if (auto checked = detail::check_upgrade_response(collector.block(), key); !checked) {
    co_return fail(std::move(checked.error()));
  }
  auto halves = split_stream(std::move(stream));
  co_return WsConnection{std::move(halves.first), std::move(halves.second)};
}

// The parser decides how many bytes come next and this loop reads exactly that many, so the two
// stay in step. A read or parse failure is queued as the last item.
asio::awaitable<void> read_ws_frames(WsReadHalf reader, QueueSender<ReaderItem> out) {
  detail::FrameParser parser;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    bytes.resize(parser.want());
    auto ec = co_await reader.stream->read_exact(bytes);
    if (ec) {
      ReaderItem failure = network_error("websocket: " + io_text(ec, parser.eof_text()));
      (void)co_await out.send(std::move(failure));
      co_return;
    }
    auto event = parser.take(bytes);
    if (!event) {
      ReaderItem failure = std::move(event.error());
      (void)co_await out.send(std::move(failure));
      co_return;
    }
    // The parser needs more input before it has something to hand on. Since this is handled here,
    // the monostate branch below exists just so the visitor compiles for each alternative.
    if (std::holds_alternative<std::monostate>(*event)) continue;
    bool closing = std::holds_alternative<WsClose>(*event);
    ReaderItem item = std::visit(
        [](auto&& e) -> ReaderItem {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
            return WsClose{};
          } else {
            return std::move(e);
          }
        },
        std::move(*event));
    bool handed_on = co_await out.send(std::move(item));
    // Nothing is read after a close frame or once the queue refuses an item.
    if (!handed_on || closing) co_return;
  }
}

// Draws a new mask for the frame before touching the buffer, so a failed draw leaves the buffer as
// it was.
std::expected<void, TransportError> encode_ws_frame(WsWriteHalf& writer,
                                                    common::RandomSource& random,
                                                    std::uint8_t opcode,
                                                    std::span<const std::uint8_t> payload) {
  std::uint8_t mask[4] = {};
  if (!random.fill(mask)) return std::unexpected(network_error("websocket: random source failed"));
  detail::encode_client_frame(writer.buffer, opcode, payload, mask);
  return {};
}

asio::awaitable<std::expected<void, TransportError>> flush_ws_frame(WsWriteHalf& writer) {
  auto ec = co_await writer.stream->write_all(writer.buffer);
  // The check waits for the write to finish because the write reads from this buffer. It runs
  // after a failed write too.
  if (writer.buffer.capacity() > kWriteBufferKeepMax) writer.buffer = new_write_buffer();
  if (ec) co_return std::unexpected(network_error("websocket: " + io_text(ec, "write zero")));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> write_ws_frame(
    WsWriteHalf& writer, common::RandomSource& random, std::uint8_t opcode,
    std::span<const std::uint8_t> payload) {
  if (auto encoded = encode_ws_frame(writer, random, opcode, payload); !encoded) {
    co_return std::unexpected(std::move(encoded.error()));
  }
  co_return co_await flush_ws_frame(writer);
}

}  // namespace talvenor::engine
