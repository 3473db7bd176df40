#pragma once
// Figures of this process that the files benchmarks report: resident memory from
// /proc/self/status and CPU time from getrusage. Any thread may read them.

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace talvenor::bench {

// A /proc/self/status figure ("VmRSS:", "VmHWM:") in KiB; -1 when missing.
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

inline double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// User plus system time of `who` (RUSAGE_SELF, RUSAGE_CHILDREN) so far.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace talvenor::bench
