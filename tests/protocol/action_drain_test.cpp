/*
 * Drains lists of actions through encode_client_frame and checks the close request it returns, the
 * frames written and the order of the calls. drain() runs the coroutine to its end on an
 * io_context of its own, while FakeRuntime records what happens and can make writes fail. send()
 * and frame_of() build the same frame as an action and as bytes, so the tests compare order and
 * choice of frames, not the byte layout.
 */
#include "protocol/action_drain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "common/log.hpp"

namespace talvenor::protocol {
namespace {

namespace asio = boost::asio;

struct Fetch {
  int id = 0;
};
using Action = EngineAction<Fetch>;

// Records what the drain step did, in order; writes complete after a round trip through the
// executor, as a socket's do, and fail from the chosen one on.
class FakeRuntime final : public ActionRuntime<Fetch> {
 public:
  // Holds payloads of successful writes only; `calls` also records the attempts that failed.
  std::vector<std::string> written;
  std::vector<std::string> calls;
  // Zero-based index of the first write to fail. The default is never reached, so writes succeed
  // unless a test sets it.
  std::size_t fail_from = SIZE_MAX;

  asio::awaitable<std::error_code> write_ws_frame(std::uint8_t opcode,
                                                  std::string_view payload) override {
    // The payload is a view that is read after this suspension, so the caller must keep its bytes
    // alive until the write completes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    calls.push_back("write " + std::to_string(opcode));
    // The sum is the number of earlier attempts. With fail_from at 1, the first write sees 0 and
    // succeeds and the second sees 1 and breaks. Neither count goes down, so every write after a
    // failure fails too.
    if (written.size() + failures >= fail_from) {
      ++failures;
      co_return std::make_error_code(std::errc::broken_pipe);
    }
    written.emplace_back(payload);
    co_return std::error_code{};
  }
  void handle_moved_frame(const MovedAction& moved) override {
    calls.push_back("moved " + moved.url.value_or("-"));
  }
  void spawn_sync_fetch(Fetch f) override { calls.push_back("fetch " + std::to_string(f.id)); }

 private:
  std::size_t failures = 0;
};

// The coroutine starts inside io.run(), which returns once no work is left, so the future is ready
// by then. get() also rethrows anything the coroutine threw.
CloseRequest drain(std::vector<Action> actions, FakeRuntime& rt) {
  asio::io_context io;
  auto done =
      asio::co_spawn(io, encode_client_frame<Fetch>(std::move(actions), rt), asio::use_future);
  io.run();
  return done.get();
}

Action send(std::string type, std::uint32_t rid = 0) {
  return SendAction{client::Other{std::move(type)}, rid};
}

std::string frame_of(std::string type, std::uint32_t rid = 0) {
  return *encode_client_frame_bytes(client::Other{std::move(type)}, rid);
}

TEST(ActionDrain, CloseStopsLaterFrames) {
  FakeRuntime rt;
  auto result = drain({send("a"), CloseAction{4000}, send("b")}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 4000}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("a")});
}

// "write 2" appears once: after the failure the second frame isn't even attempted, yet the fetch
// behind it still starts. The 2 is the WebSocket opcode for a binary frame.
TEST(ActionDrain, FailedWriteClosesAbnormallyButFetchesStillStart) {
  FakeRuntime rt;
  rt.fail_from = 0;
  auto result = drain({send("a"), Fetch{1}, send("b"), Fetch{2}}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 1006}));
  EXPECT_TRUE(rt.written.empty());
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"write 2", "fetch 1", "fetch 2"}));
}

// The second write fails and asks for 1006, then the explicit close overrides it with 4000. In the
// second half a move without a url turns 4001 into 1000.
TEST(ActionDrain, LaterCloseOrMoveReplacesTheCode) {
  FakeRuntime rt;
  rt.fail_from = 1;
  auto result = drain({send("a"), send("b"), CloseAction{4000}}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 4000}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("a")});

  FakeRuntime moved;
  result =
      drain({CloseAction{4001}, MovedAction{std::nullopt, MovedReason::UpdateRequired}}, moved);
  EXPECT_EQ(result, (CloseRequest{true, 1000}));
}

TEST(ActionDrain, MovedClosesByWhetherItCarriesAUrl) {
  FakeRuntime rt;
  EXPECT_EQ(drain({MovedAction{std::nullopt, MovedReason::SignInRequired}}, rt),
            (CloseRequest{true, 1000}));
  EXPECT_EQ(drain({MovedAction{"wss://eu2.example.com", {}}}, rt), (CloseRequest{true, 4004}));
  // Both drains share one runtime, so the calls of the first are still in the list.
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"moved -", "moved wss://eu2.example.com"}));
}

TEST(ActionDrain, UnencodableFrameIsLoggedAndSkipped) {
  common::LogCapture log;
  FakeRuntime rt;
  client::MsgSend big;
  // The body alone is over the 65536-byte limit. The frame is dropped without asking for a close,
  // and the next one still goes out.
  big.body.assign(70000, 'x');
  auto result = drain({SendAction{big, 9}, send("after", 10)}, rt);
  EXPECT_EQ(result, (CloseRequest{false, 0}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("after", 10)});
  // Must stop the test on failure, since `it` is dereferenced below without a check against end().
  ASSERT_TRUE(log.contains("frame not encodable"));
  auto entries = log.entries();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [](const auto& e) { return e.message == "frame not encodable"; });
  // The envelope adds some bytes to the 70000 of the body, so the last two digits are left open.
  EXPECT_TRUE(it->field("error").starts_with("frame of 700"));
  EXPECT_TRUE(it->field("error").ends_with(" bytes exceeds 65536"));
}

TEST(ActionDrain, FramesGoOutInOrderWithTheirRequestIds) {
  FakeRuntime rt;
  auto result = drain({send("a", 1), Fetch{7}, send("b", 0), send("c", 3)}, rt);
  EXPECT_EQ(result, (CloseRequest{false, 0}));
  EXPECT_EQ(rt.written,
            (std::vector<std::string>{frame_of("a", 1), frame_of("b"), frame_of("c", 3)}));
  // The fetch starts between the writes around it instead of waiting for the end of the list.
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"write 2", "fetch 7", "write 2", "write 2"}));
}

}  // namespace
}  // namespace talvenor::protocol
