#pragma once
// One wake-up signal shared by every source the connection task waits on (queues and timers).
// A source puts its item in place first and rings after; the task looks at every source with a
// non-blocking poll and waits on the bell only when all were empty. Because the bell keeps one
// ring pending, a ring between the poll and the wait is never lost; extra rings are harmless.
//
// clock_wait is a task's wait until a time of a clock, so that a test's clock decides when it ends.
//
// Thread rules: ring() from any thread; wait() from the one task that owns the bell.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/clock.hpp"

namespace talvenor::engine {

namespace asio = boost::asio;

class Doorbell {
 public:
  explicit Doorbell(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void ring() { (void)channel_.try_send(boost::system::error_code{}); }
  // Takes a pending ring, or waits for the next one.
  asio::awaitable<void> wait() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Drops a pending ring without waiting.
  void clear() { (void)channel_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A wait on the clock's monotonic time that the awaiting coroutine can drop.
inline asio::awaitable<void> clock_wait(const common::Clock& clock,
                                        std::chrono::steady_clock::time_point deadline) {
  // Shared with the timer, whose firing may still run after the wait has ended.
  auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
  common::TimerHandle wait = clock.call_at(deadline, [bell] { bell->ring(); });
  co_await bell->wait();
}

}  // namespace talvenor::engine
