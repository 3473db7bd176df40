#pragma once
// Clocks and random sources that tests control.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/clock.hpp"

namespace talvenor::testing {

// A wall clock set by the test, in microseconds since the epoch (negative before it), and a
// monotonic clock that moves only when advanced. Waits on it fire, in deadline order and on the
// advancing thread, when an advance reaches their deadline.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(std::int64_t wall_micros = 0) : wall_micros_(wall_micros) {}
  void set_wall_micros(std::int64_t v) { wall_micros_ = v; }
  void advance(std::chrono::microseconds d) {
    {
      std::lock_guard lock(waits_->mutex);
      wall_micros_ += d.count();
      mono_ += d;
    }
    fire_due();
  }
  // Waits not yet fired nor cancelled.
  std::size_t pending_waits() const {
    std::lock_guard lock(waits_->mutex);
    return waits_->entries.size();
  }
  // The earliest pending deadline, or nothing.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const {
    std::lock_guard lock(waits_->mutex);
    if (waits_->entries.empty()) return std::nullopt;
    return waits_->entries.begin()->first;
  }
  common::TimerHandle call_at(std::chrono::steady_clock::time_point deadline,
                              std::move_only_function<void()> fire) const override {
    std::unique_lock lock(waits_->mutex);
    auto it = waits_->entries.emplace(deadline, std::make_shared<Entry>(std::move(fire)));
    auto handle = std::make_unique<Wait>(waits_, it->second);
    bool due = deadline <= std::chrono::steady_clock::time_point(mono_);
    lock.unlock();
    if (due) fire_due();
    return handle;
  }
  common::SystemTime wall() const override {
    std::int64_t v = wall_micros_;
    if (v >= 0)
      return {static_cast<std::uint64_t>(v / 1000000), static_cast<std::uint32_t>(v % 1000000 * 1000),
              false};
    std::uint64_t mag = static_cast<std::uint64_t>(-(v + 1)) + 1;
    return {mag / 1000000, static_cast<std::uint32_t>(mag % 1000000 * 1000), true};
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(mono_);
  }

 private:
  struct Entry {
    explicit Entry(std::move_only_function<void()> f) : fire(std::move(f)) {}
    std::move_only_function<void()> fire;
  };
  struct Waits {
    mutable std::mutex mutex;
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> entries;
  };
  class Wait final : public common::TimerWait {
   public:
    Wait(std::shared_ptr<Waits> w, std::shared_ptr<Entry> e) : waits_(std::move(w)), entry_(std::move(e)) {}
    ~Wait() override { cancel(); }
    void cancel() override {
      std::lock_guard lock(waits_->mutex);
      for (auto it = waits_->entries.begin(); it != waits_->entries.end(); ++it) {
        if (it->second == entry_) {
          waits_->entries.erase(it);
          break;
        }
      }
    }

   private:
    std::shared_ptr<Waits> waits_;
    std::shared_ptr<Entry> entry_;
  };

  void fire_due() const {
    for (;;) {
      std::unique_lock lock(waits_->mutex);
      auto first = waits_->entries.begin();
      if (first == waits_->entries.end() ||
          first->first > std::chrono::steady_clock::time_point(mono_)) {
        return;
      }
      auto entry = first->second;
      waits_->entries.erase(first);
      lock.unlock();
      entry->fire();
    }
  }

  std::atomic<std::int64_t> wall_micros_;
  std::chrono::steady_clock::duration mono_{std::chrono::hours(1)};
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

// Repeats a fixed byte pattern; can be told to fail.
class FixedRandom final : public common::RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> pattern = {0x5A}) : pattern_(std::move(pattern)) {}
  int failures_left = 0;  // the next this many calls fail
  int calls = 0;
  bool fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (failures_left > 0) {
      --failures_left;
      return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_[(pos_ + i) % pattern_.size()];
    pos_ += out.size();
    return true;
  }

 private:
  std::vector<std::uint8_t> pattern_;
  std::size_t pos_ = 0;
};

}  // namespace talvenor::testing
