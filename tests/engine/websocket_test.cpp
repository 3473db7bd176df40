// The websocket client against a raw scripted server: the upgrade bytes, every reader rule and
// the writer's framing, over TCP and TLS.

#include "engine/websocket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/support/script_server.hpp"
#include "support/fakes.hpp"
#include "support/hex.hpp"

namespace talvenor::engine {
namespace {

using testing::from_hex;
using testing::Peer;
using testing::ScriptServer;

// Turns a reader item into one comparable string, so ReaderRules can hold its expectations as
// plain string lists. std::visit needs a call for each alternative of ReaderItem, so a new
// alternative without an overload here does not compile.
std::string text_of(const ReaderItem& item) {
  struct {
    std::string operator()(const WsBinary& b) {
      // More than 16 bytes print as their count, so the 65,536-byte message reads "binary:65536"
      // and a failure stays readable. Its content is then not compared, while "binary:abcdef"
      // compares the bytes themselves.
      if (b.data.size() > 16) return "binary:" + std::to_string(b.data.size());
      return "binary:" + std::string(b.data.begin(), b.data.end());
    }
    std::string operator()(const WsPing& p) { return "ping:" + std::to_string(p.data.size()); }
    // The close reason is not printed: a close with code 1001 and the text "bye" gives
    // "close:1001".
    std::string operator()(const WsClose& c) { return "close:" + std::to_string(c.code); }
    std::string operator()(const TransportError& e) { return "error:" + fmt_transport_error(e); }
  } v;
  return std::visit(v, item);
}

class WebsocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Drawn on for the handshake key, which is therefore the same in every test: sixteen bytes of
  // 0x5A.
  testing::FixedRandom random{{0x5A}};

  WsEndpoint endpoint(std::uint16_t port, std::string path = {}) {
    return {"127.0.0.1", port, false, std::move(path)};
  }

  // Runs one connect to its end, together with any server script waiting on the same io. The
  // lambda captures by reference, which holds because io.run() returns before this frame ends.
  std::expected<WsConnection, TransportError> connect(const WsEndpoint& ep) {
    std::optional<std::expected<WsConnection, TransportError>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await connect_websocket(ep, random)); },
        asio::detached);
    io.run();
    // A context that has run out of work stays stopped, and a later run() would return at once.
    // The restart lets one test connect many times.
    io.restart();
    // Needs the coroutine to have finished; otherwise the optional is still empty here.
    return std::move(*result);
  }

  // The server answers the upgrade, then writes `frames` and waits for the client to go.
  std::vector<std::string> read_items(std::string frames, bool then_close = false) {
    ScriptServer server(io);
    server.serve([frames, then_close](Peer& peer) -> asio::awaitable<void> {
      auto head = co_await peer.read_head();
      co_await peer.write(testing::upgrade_answer_for(head));
      co_await peer.write(frames);
      // Waiting keeps the connection open, so an expected error must come from the frame bytes and
      // not from an end of stream. The end-of-file cases pass then_close to skip the wait.
      if (!then_close) (void)co_await peer.read_exact(1);
    });
    std::vector<std::string> items;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await connect_websocket(endpoint(server.port()), random);
          if (!conn) {
            // A failed connect becomes an item too, so it shows up in the comparison with its text
            // instead of being dereferenced below.
            items.push_back("connect:" + fmt_transport_error(conn.error()));
            co_return;
          }
          auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
          auto queue = make_queue<ReaderItem>(co_await asio::this_coro::executor,
                                              kReaderQueueSize, bell);
          auto& tx = queue.sender;
          auto& rx = queue.receiver;
          // The reader runs as a second coroutine and uses conn->reader, which lives in this
          // frame, so this coroutine has to outlast it. The sender moves into the reader, and the
          // loop below drains the queue until a receive comes back empty.
          asio::co_spawn(co_await asio::this_coro::executor,
                         read_ws_frames(conn->reader, std::move(tx)), asio::detached);
          while (auto item = co_await rx.receive()) items.push_back(text_of(*item));
          // Closing ends the server's read of one byte. Without it the script would keep waiting
          // and io.run() would not return.
          conn->writer.stream->close();
        },
        asio::detached);
    io.run();
    io.restart();
    return items;
  }
};

TEST(WebsocketKeys, AcceptKeyAndHostHeader) {
  // Key and answer are the sample pair of RFC 6455, so the calculation is checked against a value
  // from outside this program.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The port is left out just when it is the scheme's default: 443 with TLS, 80 without. Port 80
  // with TLS therefore stays in the header, and a bracketed IPv6 host keeps its brackets.
  struct Case {
    WsEndpoint ep;
    std::string host;
  } cases[] = {
      {{"example.com", 443, true, ""}, "example.com"},
      {{"example.com", 8443, true, ""}, "example.com:8443"},
      {{"example.com", 80, true, ""}, "example.com:80"},
      {{"[::1]", 80, false, ""}, "[::1]"},
      {{"127.0.0.1", 8080, false, ""}, "127.0.0.1:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_host_header(c.ep), c.host) << c.ep.host;
}

TEST_F(WebsocketTest, UpgradeRequestIsByteExact) {
  ScriptServer server(io);
  // Filled by the server script and read after connect() has run io dry, so the two do not
  // overlap.
  std::string request;
  server.serve([&](Peer& peer) -> asio::awaitable<void> {
    request = co_await peer.read_head();
    co_await peer.write(testing::upgrade_answer_for(request));
  });
  auto conn = connect(endpoint(server.port(), "/base"));
  ASSERT_TRUE(conn) << fmt_transport_error(conn.error());
  // The endpoint's path is a prefix: "/base" becomes "/base/v1/ws". The key is sixteen 0x5A bytes
  // in base64: five groups of "Wlpa" for fifteen bytes, then "Wg==" for the last one.
  EXPECT_EQ(request, "GET /base/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: WlpaWlpaWlpaWlpaWlpaWg==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
}

TEST_F(WebsocketTest, UpgradeAnswers) {
  // Builds an answer that is exactly `total` bytes long once the placeholder has been replaced, to
  // test both sides of the size limit.
  auto block_of = [](std::size_t total) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\nX-Pad: ";
    std::size_t accept_len = 28, placeholder = 8;
    // The head has 73 bytes with the 8-byte placeholder and 93 with the 28-byte accept value. The
    // closing blank line takes 4, so a total of 8192 leaves 8095 bytes of padding. A total below
    // 97 would wrap this unsigned subtraction.
    std::size_t pad = total - (head.size() - placeholder + accept_len) - 4;
    return head + std::string(pad, 'p') + "\r\n\r\n";
  };
  // The header name matches in any case, blanks around its value are ignored and the reason phrase
  // is free. The status must be exactly 101 after one space, so 1010 or a double space counts as a
  // refusal (network), while a wrong or unreadable accept value is a protocol error. A head of
  // 8192 bytes still passes.
  struct Case {
    std::string answer;  // "{accept}" stands for the right accept value
    std::string error;   // empty: accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nsEc-WebSocket-ACCEPT:   {accept}  \r\n\r\n", ""},
      {"HTTP/1.1 101 OK\r\nX: y\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", ""},
      {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAApLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept {accept}\r\n\r\n",
       "protocol: websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "network: websocket upgrade refused: HTTP/1.1 401 Unauthorized"},
      {"HTTP/1.1 1010 Switching\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "network: websocket upgrade refused: HTTP/1.1 1010 Switching"},
      {"HTTP/1.1  101 Switching\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "network: websocket upgrade refused: HTTP/1.1  101 Switching"},
      {block_of(8192), ""},
      {block_of(8193), "protocol: websocket handshake response too large"},
      {"HTTP/1.1 101 OK\r\n", "network: websocket: unexpected end of file"},
  };
  for (const auto& c : cases) {
    ScriptServer server(io);
    server.serve([&](Peer& peer) -> asio::awaitable<void> {
      auto head = co_await peer.read_head();
      // The answer depends on the key of this very request, so it is completed here on a copy.
      // Cases without the placeholder, such as the fixed wrong accept value, go out unchanged.
      std::string answer = c.answer;
      if (auto at = answer.find("{accept}"); at != std::string::npos) {
        answer.replace(at, 8, testing::server_accept(testing::request_key(head)));
      }
      co_await peer.write(answer);
    });
    auto conn = connect(endpoint(server.port()));
    EXPECT_EQ(conn ? "" : fmt_transport_error(conn.error()), c.error) << c.answer.substr(0, 60);
  }
}

TEST_F(WebsocketTest, ConnectFailures) {
  std::uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number that was just valid and now has no listener.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = connect(endpoint(closed_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_transport_error(refused.error()), "network: websocket connect: Connection refused");

  // No predictable key is ever sent: a failing random source fails the attempt.
  ScriptServer server(io);
  server.serve([](Peer& peer) -> asio::awaitable<void> { (void)co_await peer.read_head(); });
  // Makes the next draw fail. It is set after the refused connect above, so that attempt cannot
  // use it up.
  random.failures_left = 1;
  auto no_key = connect(endpoint(server.port()));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(fmt_transport_error(no_key.error()), "network: websocket: random source failed");
}

TEST_F(WebsocketTest, ReaderRules) {
  // Exactly the largest message the reader accepts; the cases around it go one byte or more
  // beyond.
  std::string big(65536, 'x');
  // Each case uses a fresh connection, and the item list must match as a whole. Where an error is
  // expected it is the last item, so nothing may follow it.
  struct Case {
    std::string name;
    // In the first byte, 8 marks a final frame and the low digit is the opcode; a second byte of
    // 7E or 7F announces a 2-byte or 8-byte length. The limit covers all held bytes: 9C40 + 7530
    // is 40000 + 30000 = 70000, and FFDC + 64 is 65500 + 100 = 65600 for the ping, both above
    // 65536.
    std::string frames;
    // A ping inside a fragmented message is delivered before that message, which then arrives
    // whole. A close whose payload is too short for a two-byte code, empty or one byte, reads as
    // 1005.
    std::vector<std::string> items;
  } cases[] = {
      {"reserved bit", from_hex("C2 00"), {"error:protocol: websocket: reserved bits set"}},
      {"masked", from_hex("82 81 00000000 41"),
       {"error:protocol: websocket: server frames must not be masked"}},
      {"largest message", from_hex("82 7F 0000000000010000") + big + from_hex("88 00"),
       {"binary:65536", "close:1005"}},
      // Refused from the header alone: the server sends no payload and waits.
      {"one byte too large", from_hex("82 7F 0000000000010001"),
       {"error:protocol: websocket: message too large"}},
      {"fragments too large",
       from_hex("02 7E 9C40") + std::string(40000, 'a') + from_hex("80 7E 7530"),
       {"error:protocol: websocket: message too large"}},
      {"ping over a full buffer", from_hex("02 7E FFDC") + std::string(65500, 'a') + from_hex("89 64"),
       {"error:protocol: websocket: message too large"}},
      {"ping between fragments", from_hex("02 03") + "abc" + from_hex("89 01") + "p" +
                                     from_hex("00 01") + "d" + from_hex("80 02") + "ef" +
                                     from_hex("88 02 03E8"),
       {"ping:1", "binary:abcdef", "close:1000"}},
      {"continuation without message", from_hex("80 01 41"),
       {"error:protocol: websocket: unexpected opcode"}},
      {"binary inside message", from_hex("02 01 41 82 01 42"),
       {"error:protocol: websocket: unexpected opcode"}},
      {"fragmented ping", from_hex("09 00"), {"error:protocol: websocket: illegal control frame"}},
      {"ping of 126", from_hex("89 7E 007E") + std::string(126, 'p'),
       {"error:protocol: websocket: illegal control frame"}},
      {"text", from_hex("81 01 41"), {"error:protocol: websocket: text frame"}},
      {"reserved opcode", from_hex("83 00"), {"error:protocol: websocket: unexpected opcode"}},
      {"pong dropped", from_hex("8A 01 41 82 01 42 88 01 03"), {"binary:B", "close:1005"}},
      {"close with reason", from_hex("88 05 03E9") + "bye", {"close:1001"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_items(c.frames), c.items) << c.name;
  }
  struct EofCase {
    std::string frames;
    // The text depends on where the stream breaks: inside the two-byte header or the payload it is
    // "early eof", inside the extended length "unexpected end of file".
    std::string error;
  } eofs[] = {
      {"", "error:network: websocket: early eof"},
      {from_hex("82"), "error:network: websocket: early eof"},
      {from_hex("82 7E 00"), "error:network: websocket: unexpected end of file"},
      {from_hex("82 05 41"), "error:network: websocket: early eof"},
  };
  for (const auto& c : eofs) {
    EXPECT_EQ(read_items(c.frames, true), std::vector<std::string>{c.error}) << testing::to_hex(c.frames);
  }
}

TEST_F(WebsocketTest, WriterMasksEveryFrameInTheShortestForm) {
  ScriptServer server(io);
  std::vector<Peer::Frame> frames;
  server.serve([&](Peer& peer) -> asio::awaitable<void> {
    auto head = co_await peer.read_head();
    co_await peer.write(testing::upgrade_answer_for(head));
    // Reads four frames although the client tries five: the last one fails before it is sent.
    for (int i = 0; i < 4; ++i) frames.push_back(co_await peer.read_frame());
  });
  // Each mask takes four bytes from a cycle of five, so the first is 11223344 and the second
  // 55112233. Neighbouring frames get different masks, which would expose a mask that is reused.
  testing::FixedRandom masks{{0x11, 0x22, 0x33, 0x44, 0x55}};
  // 125 is the largest length that fits the short form, 126 the first to need two more bytes and
  // 65536 the first to need eight. The empty frame comes last so that the buffer is measured after
  // a small write.
  std::vector<std::size_t> sizes = {125, 126, 65536, 0};
  std::vector<std::string> payloads;
  for (std::size_t n : sizes) {
    std::string p(n, '\0');
    // The pattern repeats after 256 bytes, not after four, so a mask applied at the wrong offset
    // changes the payload.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 7);
    payloads.push_back(p);
  }
  std::size_t capacity_after = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await connect_websocket(endpoint(server.port()), random);
        if (!conn) co_return;
        for (const auto& p : payloads) {
          auto done = co_await write_ws_frame(
              conn->writer, masks, kWsOpBinary,
              {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
          EXPECT_TRUE(done);
        }
        // Read inside the coroutine because the connection ends with it.
        capacity_after = conn->writer.buffer.capacity();
        // A frame without a fresh mask must not go out, so the failing random source has to make
        // the write itself fail.
        masks.failures_left = 1;
        auto refused = co_await write_ws_frame(conn->writer, masks, kWsOpPong, {});
        EXPECT_FALSE(refused);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(frames.size(), 4u);
  // 82 is a final binary frame; fd is the mask bit 80 plus the length 7d, which is 125.
  EXPECT_EQ(testing::to_hex(frames[0].header.substr(0, 2)), "82fd");
  EXPECT_EQ(testing::to_hex(frames[0].header.substr(2)), "11223344");
  EXPECT_EQ(testing::to_hex(frames[1].header.substr(0, 4)), "82fe007e");
  EXPECT_EQ(testing::to_hex(frames[1].header.substr(4)), "55112233");
  // ff is the mask bit plus 127, followed by the length in eight bytes: 0x10000 is 65536.
  EXPECT_EQ(testing::to_hex(frames[2].header.substr(0, 10)), "82ff0000000000010000");
  // An empty frame carries the mask bit as well. The bytes after 8280 are taken from the frame
  // itself, so just the first two are fixed here.
  EXPECT_EQ(testing::to_hex(frames[3].header), "8280" + testing::to_hex(frames[3].header.substr(2)));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].payload, payloads[i]) << sizes[i];
  // The buffer grown by the 65,536-byte frame does not stay pinned.
  EXPECT_LE(capacity_after, 16384u);
}

TEST_F(WebsocketTest, TlsVerifiesTheServer) {
  // Both servers complete the same upgrade script, so the certificate alone decides the outcome.
  struct Case {
    ScriptServer::Cert cert;
    bool ok;
  } cases[] = {{ScriptServer::Cert::Good, true}, {ScriptServer::Cert::Other, false}};
  for (const auto& c : cases) {
    ScriptServer server(io, c.cert);
    server.serve([](Peer& peer) -> asio::awaitable<void> {
      auto head = co_await peer.read_head();
      co_await peer.write(testing::upgrade_answer_for(head));
    });
    auto conn = connect({"127.0.0.1", server.port(), true, ""});
    if (c.ok) {
      EXPECT_TRUE(conn) << fmt_transport_error(conn.error());
    } else {
      ASSERT_FALSE(conn);
      // Just the prefix is fixed; the detail after it may differ.
      EXPECT_TRUE(fmt_transport_error(conn.error()).starts_with("network: websocket tls: "))
          << fmt_transport_error(conn.error());
    }
  }
}

}  // namespace
}  // namespace talvenor::engine
