#include "common/clock.hpp"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

namespace talvenor::common {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime wall() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) {
      // tv_nsec always counts forward from tv_sec, so the magnitude before the epoch is
      // -tv_sec seconds less tv_nsec nanoseconds.
      std::uint64_t secs = static_cast<std::uint64_t>(-(ts.tv_sec + 1));
      std::uint32_t nanos = static_cast<std::uint32_t>(1000000000 - ts.tv_nsec);
      if (nanos == 1000000000) {
        nanos = 0;
        ++secs;
      }
      return {secs, nanos, true};
    }
    return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec), false};
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace talvenor::common
