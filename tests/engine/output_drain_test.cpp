/*
 * Runs lists of engine outputs through encode_client_frame on a private io_context, then checks
 * which frames were written, in what order the runtime was called and which CloseRequest came
 * back. FakeRuntime takes the place of the socket and keeps two records: written holds accepted
 * payloads, while calls holds the attempts, including refused writes. Expected frames come from
 * encode_client_frame_bytes, so the tests pin the drain's behaviour and not the wire format.
 */
#include "engine/output_drain.hpp"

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

namespace talvenor::engine {
namespace {

namespace asio = boost::asio;

using Action = EngineOutput;
namespace client = protocol::client;
using protocol::encode_client_frame_bytes;

// The id travels as the seq of a fetch::Before, and perform_output prints it back, so fetch_of(7)
// appears in calls as "fetch 7".
Action fetch_of(int id) { return out::Fetch{fetch::Before{Uuid{}, static_cast<std::uint64_t>(id)}}; }

// Records what the drain step did, in order; writes complete after a round trip through the
// executor, as a socket's do, and fail from the chosen one on.
class FakeRuntime final : public OutputRuntime {
 public:
  std::vector<std::string> written;
  std::vector<std::string> calls;
  // Zero-based index of the first write to refuse: 0 fails them all, 1 lets one through.
  std::size_t fail_from = SIZE_MAX;

  asio::awaitable<bool> write_binary(std::span<const std::uint8_t> payload) override {
    // The payload is read only after this suspension, so the caller's buffer must stay alive until
    // the write has completed.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    calls.push_back("write 2");
    // Successes plus failures give the index of this attempt. With fail_from 1, the second attempt
    // sees 1 + 0 >= 1 and fails; the sum does not shrink, so later attempts fail too.
    if (written.size() + failures >= fail_from) {
      ++failures;
      co_return false;
    }
    written.emplace_back(payload.begin(), payload.end());
    co_return true;
  }
  void handle_moved_frame(const SessionEnd& end) override {
    // An end that is not a SessionMoved is recorded as "moved -".
    auto* moved = std::get_if<SessionMoved>(&end);
    calls.push_back("moved " + (moved ? moved->url : std::string("-")));
  }
  void perform_output(EngineOutput o) override {
    if (auto* f = std::get_if<out::Fetch>(&o)) {
      // std::get throws for another kind of fetch, so tests should build theirs with fetch_of.
      calls.push_back("fetch " + std::to_string(std::get<fetch::Before>(f->kind).seq));
    }
  }

 private:
  std::size_t failures = 0;
};

CloseRequest drain(std::vector<Action> actions, FakeRuntime& rt) {
  asio::io_context io;
  auto done =
      asio::co_spawn(io, encode_client_frame(std::move(actions), rt), asio::use_future);
  // Returns once the coroutine has finished, so the get below does not block; it rethrows whatever
  // the drain threw.
  io.run();
  return done.get();
}

Action send(std::string type, std::uint32_t rid = 0) {
  return out::Send{client::Other{std::move(type)}, rid};
}

std::string frame_of(std::string type, std::uint32_t rid = 0) {
  return *encode_client_frame_bytes(client::Other{std::move(type)}, rid);
}

TEST(ActionDrain, CloseStopsLaterFrames) {
  FakeRuntime rt;
  auto result = drain({send("a"), out::Close{4000}, send("b")}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 4000}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("a")});
}

// 1006 is WebSocket's code for an abnormal closure. The single "write 2" shows that "b" is not
// even attempted after "a" fails.
TEST(ActionDrain, FailedWriteClosesAbnormallyButFetchesStillStart) {
  FakeRuntime rt;
  rt.fail_from = 0;
  auto result = drain({send("a"), fetch_of(1), send("b"), fetch_of(2)}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 1006}));
  EXPECT_TRUE(rt.written.empty());
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"write 2", "fetch 1", "fetch 2"}));
}

// The failed "b" first sets 1006, then the explicit close turns it into 4000. In the second half
// an end without a URL turns 4001 into 1000.
TEST(ActionDrain, LaterCloseOrMoveReplacesTheCode) {
  FakeRuntime rt;
  rt.fail_from = 1;
  auto result = drain({send("a"), send("b"), out::Close{4000}}, rt);
  EXPECT_EQ(result, (CloseRequest{true, 4000}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("a")});

  FakeRuntime moved;
  result =
      drain({out::Close{4001}, out::End{SessionUpdateRequired{}}}, moved);
  EXPECT_EQ(result, (CloseRequest{true, 1000}));
}

TEST(ActionDrain, MovedClosesByWhetherItCarriesAUrl) {
  FakeRuntime rt;
  EXPECT_EQ(drain({out::End{SessionUnauthorized{}}}, rt),
            (CloseRequest{true, 1000}));
  EXPECT_EQ(drain({out::End{SessionMoved{"wss://eu2.example.com"}}}, rt), (CloseRequest{true, 4004}));
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"moved -", "moved wss://eu2.example.com"}));
}

TEST(ActionDrain, UnencodableFrameIsLoggedAndSkipped) {
  common::LogCapture log;
  FakeRuntime rt;
  client::MsgSend big;
  big.body.assign(70000, 'x');
  auto result = drain({out::Send{big, 9}, send("after", 10)}, rt);
  EXPECT_EQ(result, (CloseRequest{false, 0}));
  EXPECT_EQ(rt.written, std::vector<std::string>{frame_of("after", 10)});
  ASSERT_TRUE(log.contains("frame not encodable"));
  auto entries = log.entries();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [](const auto& e) { return e.message == "frame not encodable"; });
  // The body alone is 70000 bytes and the envelope adds a few more, so only the leading digits of
  // the size are fixed.
  EXPECT_TRUE(it->field("error").starts_with("frame of 700"));
  EXPECT_TRUE(it->field("error").ends_with(" bytes exceeds 65536"));
}

TEST(ActionDrain, FramesGoOutInOrderWithTheirRequestIds) {
  FakeRuntime rt;
  auto result = drain({send("a", 1), fetch_of(7), send("b", 0), send("c", 3)}, rt);
  EXPECT_EQ(result, (CloseRequest{false, 0}));
  EXPECT_EQ(rt.written,
            (std::vector<std::string>{frame_of("a", 1), frame_of("b"), frame_of("c", 3)}));
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"write 2", "fetch 7", "write 2", "write 2"}));
}

}  // namespace
}  // namespace talvenor::engine
