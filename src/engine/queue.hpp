#pragma once
// A bounded queue with any number of senders and one receiver, which reports "closed" to the
// receiver once the last sender handle is gone and every queued item was taken, and to senders
// once the receiver is gone. Sends ring the receiver's doorbell, so the receiver can wait on
// several queues at once without racing receives against each other.
//
//   auto [tx, rx] = make_queue<int>(executor, 256, bell);
//   tx.try_send(1);            // false when full or closed: the item is dropped
//   co_await tx.send(2);       // waits for room; false when the receiver is gone
//   auto polled = rx.try_receive();
//
// Thread rules: senders may be copied and used from any thread; the receiver belongs to one task.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "engine/doorbell.hpp"

namespace talvenor::engine {

namespace detail {

template <class T>
struct QueueCore {
  QueueCore(asio::any_io_executor ex, std::size_t capacity, std::shared_ptr<Doorbell> b)
      : channel(std::move(ex), capacity), bell(std::move(b)) {}
  // Items travel as optionals: the channel needs a payload it can default-construct.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel;
  std::shared_ptr<Doorbell> bell;
  std::atomic<bool> senders_gone{false};
  void ring() {
    if (bell) bell->ring();
  }
};

// Held by every copy of a sender; its end is the end of the last sender.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<QueueCore<T>> c) : core(std::move(c)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    core->senders_gone.store(true, std::memory_order_release);
    core->ring();
  }
  std::shared_ptr<QueueCore<T>> core;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}

  explicit operator bool() const { return token_ != nullptr; }

  // Puts the item on the queue only when a slot is free and the receiver still exists.
  bool try_send(T item) {
    if (!token_) return false;
    auto& core = *token_->core;
    if (!core.channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)))) {
      return false;
    }
    core.ring();
    return true;
  }

  // Waits for a free slot; false (the item dropped) when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    if (!token_) co_return false;
    auto core = token_->core;
    // A named payload: GCC 12 destroys some temporaries of a co_await expression twice.
    std::optional<T> payload(std::move(item));
    auto [ec] = co_await core->channel.async_send(boost::system::error_code{}, std::move(payload),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    core->ring();
    co_return true;
  }

  // Lets go of this handle; the queue closes when it was the last.
  void reset() { token_.reset(); }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

enum class PollState { Item, Empty, Closed };

template <class T>
struct Polled {
  PollState state = PollState::Empty;
  std::optional<T> item;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~QueueReceiver() { close(); }

  Polled<T> try_receive() {
    Polled<T> out;
    if (!core_) {
      out.state = PollState::Closed;
      return out;
    }
    // Read the flag before polling: items sent before the last sender left are still taken.
    bool gone = core_->senders_gone.load(std::memory_order_acquire);
    (void)core_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
      if (!ec && item) out.item.emplace(std::move(*item));
    });
    if (out.item) {
      out.state = PollState::Item;
    } else if (gone) {
      out.state = PollState::Closed;
    }
    return out;
  }

  // Waits for the next item on the queue's doorbell; nothing when the queue is closed. Only for
  // receivers whose bell serves this queue alone.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto polled = try_receive();
      if (polled.state == PollState::Item) co_return std::move(polled.item);
      if (polled.state == PollState::Closed) co_return std::nullopt;
      co_await core_->bell->wait();
    }
  }

  // Refuses further sends, drops what is still queued (so replies waiting in those items are
  // released at once) and wakes senders waiting for room (their items are dropped too).
  void close() {
    if (!core_) return;
    while (core_->channel.try_receive([](boost::system::error_code, std::optional<T>) {})) {
    }
    core_->channel.close();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
struct QueuePair {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
QueuePair<T> make_queue(asio::any_io_executor executor, std::size_t capacity,
                        std::shared_ptr<Doorbell> bell) {
  auto core = std::make_shared<detail::QueueCore<T>>(std::move(executor), capacity, std::move(bell));
  return {QueueSender<T>(std::make_shared<detail::SenderToken<T>>(core)), QueueReceiver<T>(core)};
}

}  // namespace talvenor::engine
