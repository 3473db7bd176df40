#pragma once
// The byte-level half of the websocket client, kept free of sockets so that the reader's rules can
// be driven (and fuzzed) from plain buffers: the upgrade response collector, the upgrade check,
// the server-frame parser and the client-frame encoder. The socket code in websocket.cpp only
// moves bytes between these and the stream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/transport_error.hpp"

namespace talvenor::engine::detail {

inline constexpr std::size_t kWsMessageMax = 65536;
inline constexpr std::size_t kWsControlMax = 125;
inline constexpr std::size_t kUpgradeResponseMax = 8192;

// Collects the upgrade response one byte at a time, so that nothing after the header block is
// consumed from the stream.
class UpgradeCollector {
 public:
  enum class Step { More, Complete, TooLarge };
  Step push(std::uint8_t byte);
  const std::string& block() const { return block_; }

 private:
  std::string block_;
};

// Checks a complete header block against the key that was sent.
std::expected<void, TransportError> check_upgrade_response(std::string_view block,
                                                           std::string_view key);

// The request line and the five headers, in their fixed order.
std::string upgrade_request(std::string_view path, std::string_view host_header,
                            std::string_view key);

// What one complete server frame gave the reader.
struct WsBinary {
  std::vector<std::uint8_t> data;
  friend bool operator==(const WsBinary&, const WsBinary&) = default;
};
struct WsPing {
  std::vector<std::uint8_t> data;
  friend bool operator==(const WsPing&, const WsPing&) = default;
};
struct WsClose {
  std::uint16_t code = 1005;
  friend bool operator==(const WsClose&, const WsClose&) = default;
};

// Parses server frames from exactly the byte counts it asks for. `want()` names how many bytes the
// next `take()` needs; `eof_text()` names the I/O error when the stream ends before them.
class FrameParser {
 public:
  using Event = std::variant<std::monostate, WsBinary, WsPing, WsClose>;

  std::size_t want() const { return want_; }
  std::string_view eof_text() const;
  // Consumes exactly want() bytes. Answers an event when a frame completed one (monostate when
  // the frame completed nothing, or more bytes are needed), or the protocol failure.
  std::expected<Event, TransportError> take(std::span<const std::uint8_t> bytes);

 private:
  enum class Stage { Header, Length16, Length64, Payload };
  std::expected<Event, TransportError> start_payload(std::uint64_t length);
  std::expected<Event, TransportError> finish_frame(std::span<const std::uint8_t> payload);

  Stage stage_ = Stage::Header;
  std::size_t want_ = 2;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  bool assembling_ = false;
  std::vector<std::uint8_t> message_;
};

// One masked client frame with FIN set and the shortest length form, into `out` (cleared first).
void encode_client_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                         std::span<const std::uint8_t> payload, const std::uint8_t (&mask)[4]);

}  // namespace talvenor::engine::detail
