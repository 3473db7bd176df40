#pragma once
// A mutual-exclusion lock for coroutines that may be held across network waits: a waiting task
// yields instead of blocking its thread, waiters are served in arrival order, and a waiter that is
// abandoned leaves the queue. Built on a channel of one slot: a value in the slot means "held".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvenor::account::detail {

namespace asio = boost::asio;

class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Releases the lock when it goes, also when the coroutine holding it is destroyed.
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncLock* lock_;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace talvenor::account::detail
