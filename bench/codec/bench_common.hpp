#pragma once
// Runs the registered benchmarks and prints, for each pair, how many times faster ours is.
//
// Unless the command line says otherwise, each benchmark runs as several repetitions interleaved
// in random order with the others, and a ratio compares the median CPU times: on a shared machine
// a single run of each, one after the other, mostly measures what else the machine was doing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[r.run_name.str()] = r.GetAdjustedCPUTime();
      } else {
        last_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over the repetitions, or the one run's time.
  double time(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    auto it = last_.find(name);
    return it == last_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> median_;
  std::map<std::string, double> last_;
};

// pairs: {ours, {theirs, goal}}; a goal of 0 prints the ratio alone.
inline int run_with_ratios(
    int argc, char** argv,
    const std::vector<std::pair<std::string, std::pair<std::string, double>>>& pairs) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i)
    repetitions_given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitions_given) {
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(aggregates);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, other] : pairs) {
    const double a = reporter.time(ours), b = reporter.time(other.first);
    if (a <= 0 || b <= 0) continue;
    if (other.second > 0) {
      std::printf("ratio %s / %s = %.2f (goal >= %.1f)\n", other.first.c_str(), ours.c_str(), b / a,
                  other.second);
    } else {
      std::printf("ratio %s / %s = %.2f\n", other.first.c_str(), ours.c_str(), b / a);
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace talvenor::bench
