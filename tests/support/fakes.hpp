#pragma once
// Clocks and random sources that tests control.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.hpp"

namespace talvenor::testing {

// A wall clock set by the test, in microseconds since the epoch (negative before it), and a
// monotonic clock that moves only when advanced.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(std::int64_t wall_micros = 0) : wall_micros_(wall_micros) {}
  void set_wall_micros(std::int64_t v) { wall_micros_ = v; }
  void advance(std::chrono::microseconds d) {
    wall_micros_ += d.count();
    mono_ += d;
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
  std::atomic<std::int64_t> wall_micros_;
  std::chrono::steady_clock::duration mono_{std::chrono::hours(1)};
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
