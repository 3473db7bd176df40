// The asynchronous locks on one io context: a second locker waits for the first guard to go, the
// try form fails while the lock is held, and a wake-all notice reaches every waiter, also one that
// comes after it.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async_lock.hpp"

namespace talvenor::common {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, OneHolderAtATime) {
  asio::io_context io;
  AsyncMutex lock(io.get_executor());
  std::string trace;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto held = co_await lock.lock();
    trace += "second ";
  }, asio::detached);
  io.poll();
  EXPECT_EQ(trace, "");
  first.reset();  // the guard goes: the waiter gets the permit
  io.restart();
  io.poll();
  EXPECT_EQ(trace, "second ");
  EXPECT_TRUE(lock.try_lock());  // and gave it back
}

TEST(WakeAll, EveryWaiterAndALateOne) {
  asio::io_context io;
  WakeAll notice(io.get_executor());
  int woken = 0;
  const auto seen = notice.generation();
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await notice.wait(seen);
      ++woken;
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  notice.notify_all();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await notice.wait(seen);  // the notice it waits for already came
    ++woken;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace talvenor::common
