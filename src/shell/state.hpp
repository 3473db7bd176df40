#pragma once
// The two states every IPC command reads: `CoreSlot` (the started core and the pending guest
// invitation) and `ShellState` (timing, benchmark mode, language row, unread count).
//
// Thread rules: both are shared by the main thread, IPC replies and the warm-start thread;
// every field is atomic or behind its own mutex, held only to read or swap a value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvenor::shell {

using StartInstant = std::chrono::steady_clock::time_point;

enum class BenchMode : std::uint8_t { None = 0, Cold = 1, Warm = 2, Memory = 3 };

// Exactly "cold", "warm" or "memory"; anything else (or nothing) is no benchmark.
BenchMode bench_mode_from(const char* value);

// Whole milliseconds since the process started.
std::uint64_t ms_since(StartInstant start);

class CoreSlot {
 public:
  // Once set, never replaced: false when a core was already there.
  bool set_started() { return !started_.exchange(true); }
  bool started() const { return started_.load(); }

  void set_invitation(std::string link) {
    std::lock_guard lock(mutex_);
    invitation_ = std::move(link);
  }
  std::optional<std::string> take_invitation() {
    std::lock_guard lock(mutex_);
    return std::exchange(invitation_, std::nullopt);
  }

 private:
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::optional<std::string> invitation_;
};

struct ShellState {
  ShellState(StartInstant s, BenchMode b) : start(s), bench(b) {}

  const StartInstant start;
  const BenchMode bench;
  std::atomic<bool> ready_seen{false};
  std::mutex warm_mutex;
  std::optional<StartInstant> warm_start;
  std::atomic<std::uint8_t> text_row{0};
  std::atomic<std::uint32_t> unread{0};
};

}  // namespace talvenor::shell
