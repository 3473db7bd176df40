/*
 * Reads the benchmark mode from a string and measures elapsed time on the steady clock, which
 * wall-clock changes don't affect.
 */
#include "shell/state.hpp"

#include <cstring>

namespace talvenor::shell {

BenchMode bench_mode_from(const char* value) {
  if (!value) return BenchMode::None;
  if (std::strcmp(value, "cold") == 0) return BenchMode::Cold;
  if (std::strcmp(value, "warm") == 0) return BenchMode::Warm;
  if (std::strcmp(value, "memory") == 0) return BenchMode::Memory;
  return BenchMode::None;
}

std::uint64_t ms_since(StartInstant start) {
  auto d = std::chrono::steady_clock::now() - start;
  // Drops the fraction: 1.9 ms gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace talvenor::shell
