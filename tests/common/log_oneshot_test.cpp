/*
 * Tests two small utilities: the log, from captured events to the exact text of a line, and the
 * one-shot channel that passes a single value from a sender to a receiver. The log tests build
 * records by hand and compare whole lines, so quoting and field order are covered too. The channel
 * tests cover a receiver that waits first, a value sent first and a sender that goes away.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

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
  // Shows that the Debug event was dropped, and guards the entries[0] accesses below.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "engine");
  // Captured fields are compared as text, so the integer 70000 comes back as "70000".
  EXPECT_EQ(entries[0].field("bytes"), "70000");
  EXPECT_TRUE(capture.contains("frame not encodable"));

  // Only the value with a space gets quotes; the number and the all-zero id are written bare.
  LogField fields[] = {{"reason", "two words"}, {"n", 3}, {"id", Uuid{}}};
  LogRecord record{LogLevel::Info, "core", "run", fields};
  EXPECT_EQ(format_log_line(record),
            "INFO core: run reason=\"two words\" n=3 id=00000000-0000-0000-0000-000000000000");
}

// A value from outside keeps to its one line: every control character is written escaped.
TEST(Log, ControlCharactersInAValueAreEscaped) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  // Quotes appear for an empty value, a space, a quote, or a control character. Newline, return
  // and tab get short escapes, other control characters a hex form such as \x1b, and 0x7f counts
  // as one. The UTF-8 bytes of the last row pass through unquoted.
  const Case cases[] = {
      {"plain", "text=plain"},
      {"", "text=\"\""},
      {"a\nb", "text=\"a\\nb\""},
      {"ok\rWARN core: forged", "text=\"ok\\rWARN core: forged\""},
      {"tab\there", "text=\"tab\\there\""},
      {"\x1b[2Kgone", "text=\"\\x1b[2Kgone\""},
      {"del\x7f", "text=\"del\\x7f\""},
      {"say \"hi\" \\", "text=\"say \\\"hi\\\" \\\\\""},
      {"caf\xc3\xa9", "text=caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    LogField fields[] = {{"text", c.value}};
    LogRecord record{LogLevel::Warn, "engine", "fetch failed", fields};
    EXPECT_EQ(format_log_line(record), fmt::format("WARN engine: fetch failed {}", c.written))
        << c.value;
  }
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
  // Runs the coroutine up to its receive, where it suspends. The pending coroutine must keep the
  // context from stopping, since run is called below without a restart.
  io.poll();
  EXPECT_FALSE(got);
  tx.send(42);
  io.run();
  ASSERT_TRUE(got);
  // The first star opens the optional, which says whether the coroutine finished; the second opens
  // the expected, which would hold OneshotClosed for a dropped sender.
  EXPECT_EQ(**got, 42);
}

TEST(Oneshot, DroppedSenderClosesAndEarlyValueWaits) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(tx); }
    // The sender was destroyed at the end of the inner block, so this blocking call returns an
    // error. With a live sender it would hang, as no other thread could send.
    auto r = rx.receive_blocking();
    EXPECT_FALSE(r);
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    tx.send("early");
    // The value was sent before anyone asked for it, so it has to be stored in the channel until
    // this call.
    auto r = rx.try_receive();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "early");
  }
}

}  // namespace
}  // namespace talvenor::common
