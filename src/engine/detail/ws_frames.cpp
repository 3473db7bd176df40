/*
 * Turns bytes into websocket steps and back without doing any I/O: the caller reads and writes,
 * and this code decides what the bytes mean. A connection starts with the upgrade request,
 * collects the response byte by byte until its blank line, then has the block checked against the
 * key that was sent. After that the parser runs as a small state machine: each call consumes the
 * bytes asked for by want_, picks the next stage and may yield an event. Fragments gather in
 * message_ until the final one arrives. Outgoing frames are built separately and share no state
 * with the parser.
 */
#include "engine/detail/ws_frames.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"
#include "engine/websocket.hpp"

namespace talvenor::engine::detail {

namespace {

// Valid input is copied as is. Otherwise each code point is decoded and encoded again; utf8_decode
// moves pos forward, which is why the loop has no step of its own.
std::string lossy_utf8(std::string_view bytes) {
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    common::append_utf8(out, common::utf8_decode(bytes, pos).cp);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Unicode White_Space, as the header value trim is specified.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // The decoder moves a copy, so begin stays in front of the first character that is not white
    // space. The backward loop does the same with prev.
    std::size_t next = begin;
    if (!common::is_white_space(common::utf8_decode(s, next).cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t prev = end;
    if (!common::is_white_space(common::utf8_decode_before(s, prev).cp)) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

UpgradeCollector::Step UpgradeCollector::push(std::uint8_t byte) {
  block_.push_back(static_cast<char>(byte));
  // Completion is tested before the size limit, so a block whose blank line ends exactly at
  // kUpgradeResponseMax is still accepted. Stopping at that byte leaves whatever follows for the
  // frame parser.
  if (block_.size() >= 4 && block_.ends_with("\r\n\r\n")) return Step::Complete;
  if (block_.size() >= kUpgradeResponseMax) return Step::TooLarge;
  return Step::More;
}

std::expected<void, TransportError> check_upgrade_response(std::string_view block,
                                                           std::string_view key) {
  std::string text = lossy_utf8(block);
  // These views point into text, which must stay alive and unchanged until the checks are done.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find("\r\n");
    // When no line break is left, at is npos and substr takes the whole remainder, so lines has at
    // least one entry and front() below is valid.
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  std::string_view status = lines.front();
  auto first_space = status.find(' ');
  std::string_view code;
  if (first_space != std::string_view::npos) {
    // "HTTP/1.1 101 Switching Protocols" gives "101": the text between the first and second space,
    // or up to the end if there is no second one.
    code = status.substr(first_space + 1);
    code = code.substr(0, code.find(' '));
  }
  if (first_space == std::string_view::npos || code != "101") {
    return std::unexpected(network_error("websocket upgrade refused: " + std::string(status)));
  }
  std::string expected = websocket_accept_key(key);
  // Starts at 1 to skip the status line. A line without a colon or with a different value does not
  // end the search; failure is reported after the last line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(lines[i].substr(0, colon), "sec-websocket-accept")) continue;
    if (trim_white_space(lines[i].substr(colon + 1)) == expected) return {};
  }
  return std::unexpected(protocol_error("websocket handshake: bad Sec-WebSocket-Accept"));
}

// The key must be the same one later given to check_upgrade_response, which derives the expected
// answer from it.
std::string upgrade_request(std::string_view path, std::string_view host_header,
                            std::string_view key) {
  std::string out;
  out.reserve(160 + path.size() + host_header.size());
  out.append("GET ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host_header).append("\r\n");
  out.append("Upgrade: websocket\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  out.append("Sec-WebSocket-Version: 13\r\n\r\n");
  return out;
}

std::string_view FrameParser::eof_text() const {
  return stage_ == Stage::Length16 || stage_ == Stage::Length64 ? "unexpected end of file"
                                                                : "early eof";
}

// Expects the want_ bytes of the current stage and indexes them without a size check. An empty
// Event means there is nothing to deliver yet and reading goes on.
std::expected<FrameParser::Event, TransportError> FrameParser::take(
    std::span<const std::uint8_t> bytes) {
  switch (stage_) {
    case Stage::Header: {
      fin_ = (bytes[0] & 0x80) != 0;
      if (bytes[0] & 0x70) return std::unexpected(protocol_error("websocket: reserved bits set"));
      opcode_ = bytes[0] & 0x0F;
      if (bytes[1] & 0x80) {
        return std::unexpected(protocol_error("websocket: server frames must not be masked"));
      }
      std::uint8_t length = bytes[1] & 0x7F;
      if (length == 126) {
        stage_ = Stage::Length16;
        want_ = 2;
        return Event{};
      }
      if (length == 127) {
        stage_ = Stage::Length64;
        want_ = 8;
        return Event{};
      }
      return start_payload(length);
    }
    case Stage::Length16:
      // Big-endian: bytes 0x01 0x00 give 256.
      return start_payload(static_cast<std::uint64_t>(bytes[0]) << 8 | bytes[1]);
    case Stage::Length64: {
      std::uint64_t length = 0;
      for (std::uint8_t b : bytes.first(8)) length = length << 8 | b;
      return start_payload(length);
    }
    case Stage::Payload:
      return finish_frame(bytes);
  }
  return Event{};
}

// message_ never grows past kWsMessageMax, so the subtraction cannot wrap, while adding a huge
// 64-bit length to the size could.
std::expected<FrameParser::Event, TransportError> FrameParser::start_payload(std::uint64_t length) {
  // Taken for every frame, control frames included, so a ping cannot grow a nearly full message.
  if (length > kWsMessageMax - message_.size()) {
    return std::unexpected(protocol_error("websocket: message too large"));
  }
  if ((opcode_ & 0x08) && (length > kWsControlMax || !fin_)) {
    return std::unexpected(protocol_error("websocket: illegal control frame"));
  }
  // An empty payload has no bytes to wait for, so the frame is finished at once instead of
  // entering the Payload stage.
  if (length == 0) return finish_frame({});
  stage_ = Stage::Payload;
  want_ = static_cast<std::size_t>(length);
  return Event{};
}

std::expected<FrameParser::Event, TransportError> FrameParser::finish_frame(
    std::span<const std::uint8_t> payload) {
  // Reset before the opcode is looked at, so every event returned below leaves the parser ready
  // for the next two-byte header.
  stage_ = Stage::Header;
  want_ = 2;
  auto unexpected_opcode = [] {
    return std::unexpected(protocol_error("websocket: unexpected opcode"));
  };
  switch (opcode_) {
    case 0:
      if (!assembling_) return unexpected_opcode();
      message_.insert(message_.end(), payload.begin(), payload.end());
      if (!fin_) return Event{};
      assembling_ = false;
      // The exchange empties message_, which gives the next message the full size budget again.
      return Event{WsBinary{std::exchange(message_, {})}};
    case 1:
      return std::unexpected(protocol_error("websocket: text frame"));
    case 2:
      if (assembling_) return unexpected_opcode();
      if (fin_) return Event{WsBinary{{payload.begin(), payload.end()}}};
      message_.assign(payload.begin(), payload.end());
      // A flag is needed besides message_, because a first fragment may be empty. Control frames
      // touch neither, so they can arrive between fragments.
      assembling_ = true;
      return Event{};
    case 8: {
      // 1005 stands for a close without a code and also covers a one-byte payload. Bytes 0x03 0xE8
      // give 1000; any reason text after them is dropped.
      std::uint16_t code = 1005;
      if (payload.size() >= 2) code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
      return Event{WsClose{code}};
    }
    case 9:
      return Event{WsPing{{payload.begin(), payload.end()}}};
    case 10:
      return Event{};
    default:
      return unexpected_opcode();
  }
}

// Overwrites out, so a caller can reuse one buffer, but payload must not point into it. FIN is set
// on every frame: nothing is sent in fragments.
void encode_client_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                         std::span<const std::uint8_t> payload, const std::uint8_t (&mask)[4]) {
  out.clear();
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  std::uint64_t length = payload.size();
  // The shortest length form is chosen, with the mask bit set in each: 125 becomes 0xFD, 126
  // becomes 0xFE 0x00 0x7E, and 65536 needs 0xFF and eight bytes.
  if (length < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else if (length < 65536) {
    out.push_back(0xFE);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
  }
  out.insert(out.end(), mask, mask + 4);
  std::size_t start = out.size();
  out.resize(start + payload.size());
  // The mask index counts from the start of the payload, not of the frame, so the header's length
  // does not shift it.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = payload[i] ^ mask[i % 4];
}

}  // namespace talvenor::engine::detail
