#pragma once
// Locks a coroutine may hold across a suspension, where a std::mutex must never be: the guest
// sign-in keeps its lock across requests to the service. Each is built on one bounded channel of
// the asynchronous runtime, so a waiter suspends instead of blocking its thread.
//
//   AsyncMutex lock(executor);
//   auto held = co_await lock.lock();        // released when `held` goes
//   if (auto permit = lock.try_lock()) …     // the one-permit form: none while someone holds it
//
//   WakeAll changed(executor);
//   auto seen = changed.generation();
//   co_await changed.wait(seen);             // returns once notify_all ran after `seen`
//
// Thread rules: any thread, any executor; the locks keep no queue order beyond the channel's.
// A guard must be released before the lock is destroyed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvenor::common {

namespace asio = boost::asio;

class AsyncMutex {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Gives the permit back when it goes.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      release();
      channel_ = std::move(o.channel_);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto c = std::move(channel_)) (void)c->try_send(boost::system::error_code{});
    }
    explicit operator bool() const { return channel_ != nullptr; }

   private:
    std::shared_ptr<Channel> channel_;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : channel_(std::make_shared<Channel>(ex, 1)) {
    (void)channel_->try_send(boost::system::error_code{});
  }

  asio::awaitable<Guard> lock() {
    auto channel = channel_;
    co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Guard(std::move(channel));
  }
  // None when it is held.
  std::optional<Guard> try_lock() {
    bool got = false;
    channel_->try_receive([&](boost::system::error_code) { got = true; });
    if (!got) return std::nullopt;
    return Guard(channel_);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// Wakes every waiter at once; a waiter that comes after the notice it waits for returns at once.
class WakeAll {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit WakeAll(asio::any_io_executor ex) : ex_(ex), channel_(std::make_shared<Channel>(ex, 0)) {}

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void notify_all() {
    std::shared_ptr<Channel> old;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      old = std::exchange(channel_, std::make_shared<Channel>(ex_, 0));
    }
    old->close();  // every receive on it ends
  }
  asio::awaitable<void> wait(std::uint64_t seen) {
    std::shared_ptr<Channel> c;
    {
      std::lock_guard lock(mutex_);
      if (generation_ != seen) co_return;
      c = channel_;
    }
    co_await c->async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Channel> channel_;
};

}  // namespace talvenor::common
