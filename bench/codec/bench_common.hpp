#pragma once
// Runs the registered benchmarks and prints, for each pair, how many times faster ours is.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// pairs: {ours, theirs, goal}
inline int run_with_ratios(
    int argc, char** argv,
    const std::vector<std::pair<std::string, std::pair<std::string, double>>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, other] : pairs) {
    const double a = reporter.time(ours), b = reporter.time(other.first);
    if (a <= 0 || b <= 0) continue;
    std::printf("ratio %s / %s = %.2f (goal >= %.1f)\n", other.first.c_str(), ours.c_str(), b / a,
                other.second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace talvenor::bench
