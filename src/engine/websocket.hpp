#pragma once
// The client side of the account's websocket: binary messages, fragmentation on receive, ping,
// pong and close, nothing else. `connect_websocket` resolves, connects, runs TLS and the upgrade;
// `read_ws_frames` is the reader task that turns the byte stream into `ReaderItem`s on the reader
// queue; `write_ws_frame` writes one masked frame.
//
// Thread rules: the reader task and the connection task share the stream and must both run on the
// account's strand; there is at most one read (the reader's) and one write (the connection
// task's) outstanding at a time, which Asio allows on one strand for TCP and TLS alike.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/clock.hpp"
#include "engine/detail/ws_frames.hpp"
#include "engine/queue.hpp"
#include "engine/transport_error.hpp"

namespace talvenor::engine {

namespace asio = boost::asio;

inline constexpr std::uint8_t kWsOpBinary = 2;
inline constexpr std::uint8_t kWsOpClose = 8;
inline constexpr std::uint8_t kWsOpPing = 9;
inline constexpr std::uint8_t kWsOpPong = 10;
inline constexpr std::size_t kReaderQueueSize = 64;

// Where the websocket goes: the parts of the service URL the upgrade needs.
struct WsEndpoint {
  std::string host;  // as written in the URL (an IPv6 literal with its brackets)
  std::uint16_t port = 443;
  bool https = true;
  std::string path;  // empty, or a prefix starting with "/" without a trailing "/"
};

using WsBinary = detail::WsBinary;
using WsPing = detail::WsPing;
using WsClose = detail::WsClose;
using ReaderItem = std::variant<WsBinary, WsPing, WsClose, TransportError>;

// A TCP or TLS stream behind one read and one write operation.
class WsStream {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<Tcp>;
  explicit WsStream(Tcp socket) : stream_(std::move(socket)) {}
  explicit WsStream(Tls stream) : stream_(std::move(stream)) {}

  // Reads exactly out.size() bytes.
  asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> out);
  asio::awaitable<boost::system::error_code> read_some(std::span<std::uint8_t> out,
                                                       std::size_t& got);
  asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Ends the write direction (TCP half-close); failures are ignored.
  void shutdown_send();
  void close();

 private:
  std::variant<Tcp, Tls> stream_;
};

// The read half belongs to the reader task.
struct WsReadHalf {
  std::shared_ptr<WsStream> stream;
};

// The write half and its reused buffer belong to the connection task.
struct WsWriteHalf {
  std::shared_ptr<WsStream> stream;
  std::vector<std::uint8_t> buffer;
};

struct WsConnection {
  WsReadHalf reader;
  WsWriteHalf writer;
};

std::pair<WsReadHalf, WsWriteHalf> split_stream(std::shared_ptr<WsStream> stream);
std::vector<std::uint8_t> new_write_buffer();

// The expected Sec-WebSocket-Accept value for the key text sent.
std::string websocket_accept_key(std::string_view key);

// The Host header value: the host as written, with ":port" unless it is the scheme's default.
std::string websocket_host_header(const WsEndpoint& endpoint);

// Opens the websocket at the endpoint's path followed by "/v1/ws". The caller bounds it with the
// connect deadline. A random source that fails refuses the attempt rather than send a guessable
// key.
asio::awaitable<std::expected<WsConnection, TransportError>> connect_websocket(
    const WsEndpoint& endpoint, common::RandomSource& random);

// The reader task: runs until it handed on a close or a failure, or the queue's receiver is gone.
asio::awaitable<void> read_ws_frames(WsReadHalf reader, QueueSender<ReaderItem> out);

// Writes one complete frame. A failing random source fails the write (the mask must be
// unpredictable), which ends the connection.
asio::awaitable<std::expected<void, TransportError>> write_ws_frame(
    WsWriteHalf& writer, common::RandomSource& random, std::uint8_t opcode,
    std::span<const std::uint8_t> payload);

// The same write in two steps, for a caller that races it against a deadline: the frame is masked
// into the write buffer at once (the payload may go after that), then the buffer is written. A
// write given up half-way leaves a frame cut on the wire: the caller must close the stream then.
std::expected<void, TransportError> encode_ws_frame(WsWriteHalf& writer,
                                                    common::RandomSource& random,
                                                    std::uint8_t opcode,
                                                    std::span<const std::uint8_t> payload);
asio::awaitable<std::expected<void, TransportError>> flush_ws_frame(WsWriteHalf& writer);

}  // namespace talvenor::engine
