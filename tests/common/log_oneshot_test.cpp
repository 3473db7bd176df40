#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/oneshot.hpp"
#include "common/uuid.hpp"

namespace talvenor::common {
namespace {

TEST(Log, CaptureAndLineFormat) {
  LogCapture capture;
  log_event(LogLevel::Warn, "engine", "frame not encodable", {{"type", "msg.send"}, {"bytes", 70000}});
  log_event(LogLevel::Debug, "engine", "dropped below the level");
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "engine");
  EXPECT_EQ(entries[0].field("bytes"), "70000");
  EXPECT_TRUE(capture.contains("frame not encodable"));

  LogField fields[] = {{"reason", "two words"}, {"n", 3}, {"id", Uuid{}}};
  LogRecord record{LogLevel::Info, "core", "run", fields};
  EXPECT_EQ(format_log_line(record),
            "INFO core: run reason=\"two words\" n=3 id=00000000-0000-0000-0000-000000000000");
}

TEST(Oneshot, DeliversAValueToACoroutine) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<std::expected<int, OneshotClosed>> got;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        got = co_await rx.async_receive(asio::use_awaitable);
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(got);
  tx.send(42);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 42);
}

TEST(Oneshot, DroppedSenderClosesAndEarlyValueWaits) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(tx); }
    auto r = rx.receive_blocking();
    EXPECT_FALSE(r);
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    tx.send("early");
    auto r = rx.try_receive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "early");
  }
}

}  // namespace
}  // namespace talvenor::common
