#pragma once
// A one-shot channel: one value from one sender to one receiver, for replies to commands. The
// receiver learns when the sender was dropped without sending.

#include "common/expected.hpp"
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace talvenor::common {

namespace asio = boost::asio;

// The receiver's failure: the sender went away without a value.
struct OneshotClosed {
  friend bool operator==(OneshotClosed, OneshotClosed) = default;
};

namespace detail {

template <class T>
struct OneshotState {
  using Result = Expected<T, OneshotClosed>;
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result> result;
  // The waiting receiver's handler, already bound to post itself to its own executor.
  std::move_only_function<void(Result)> waiter;

  // Stores the result once; hands it to a waiting receiver on that receiver's executor.
  void complete(Result r) {
    std::unique_lock lock(mutex);
    if (result) return;
    if (waiter) {
      auto handler = std::move(waiter);
      lock.unlock();
      handler(std::move(r));
      return;
    }
    result.emplace(std::move(r));
    lock.unlock();
    ready.notify_all();
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the value; a second send, or one after the receiver is gone, is dropped.
  void send(T value) {
    if (auto s = std::exchange(state_, nullptr)) s->complete(std::move(value));
  }

 private:
  void close() {
    if (auto s = std::exchange(state_, nullptr)) s->complete(std::unexpected(OneshotClosed{}));
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = Expected<T, OneshotClosed>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  // Completes with the value, or OneshotClosed once the sender is gone. Call at most once.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(Result)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->result) {
            Result r = std::move(*state->result);
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable {
              std::move(h)(std::move(r));
            });
            return;
          }
          state->waiter = [h = std::move(handler)](Result r) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
              std::move(h)(std::move(r));
            });
          };
        },
        token);
  }

  // Blocks the calling thread until the result is there.
  Result receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

  // The result when it is already there.
  std::optional<Result> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (!state_->result) return std::nullopt;
    return std::move(*state_->result);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace talvenor::common
