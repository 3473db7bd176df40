#pragma once
// The seams through which the core reads time, waits for it and draws randomness, so that tests
// can fix all three. Waiting goes through the clock too: a fake clock fires its waiters when a
// test advances it, so timed behaviour is tested without sleeping.
//
//   auto wait = clock.call_at(clock.monotonic() + 1s, [bell] { bell->ring(); });
//   // dropping `wait` (or wait->cancel()) before the deadline means `fire` never runs

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace talvenor::common {

// A wall-clock instant as the operating system gives it: the distance from the epoch as whole
// seconds and nanoseconds, with a flag that it lies before the epoch.
struct SystemTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool before_epoch = false;
};

// A pending wait on a clock. Dropping it cancels the wait.
class TimerWait {
 public:
  virtual ~TimerWait() = default;
  // After this returns, `fire` does not start (one already running may still finish).
  virtual void cancel() = 0;
};
using TimerHandle = std::unique_ptr<TimerWait>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The real-time clock (CLOCK_REALTIME).
  virtual SystemTime wall() const = 0;
  // A clock that never goes back, for timeouts and intervals.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Runs `fire` once monotonic() has reached `deadline`, on no particular thread: `fire` must
  // only hand the news on (ring a doorbell, post to an executor). The default waits on the
  // operating system's monotonic clock from one timer thread shared by the process.
  virtual TimerHandle call_at(std::chrono::steady_clock::time_point deadline,
                              std::move_only_function<void()> fire) const;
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
