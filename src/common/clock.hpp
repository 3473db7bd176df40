#pragma once
// The seams through which the core reads time and randomness, so that tests can fix both.

#include <chrono>
#include <cstdint>
#include <span>

namespace talvenor::common {

// A wall-clock instant as the operating system gives it: the distance from the epoch as whole
// seconds and nanoseconds, with a flag that it lies before the epoch.
struct SystemTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool before_epoch = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The real-time clock (CLOCK_REALTIME).
  virtual SystemTime wall() const = 0;
  // A clock that never goes back, for timeouts and intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The process's real clocks.
const Clock& system_clock();

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out with random bytes; false when the source failed (out is then unspecified).
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom). Safe to use from any thread.
RandomSource& system_random();

}  // namespace talvenor::common
