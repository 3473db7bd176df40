// Throughput of RFC 3339 formatting and parsing over a spread of instants.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/time.hpp"

namespace {

using namespace talvenor::common;

// The fixed seed gives both benchmarks the same instants on each run. Their number, 4096, is a
// power of two, so that i & 4095 can wrap the index cheaply.
std::vector<Timestamp> instants() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> dist(0, 4102444800000000);  // 1970 to 2100
  std::vector<Timestamp> out;
  for (int i = 0; i < 4096; ++i) {
    std::int64_t v = dist(rng);
    // A mix of the three text lengths, as they occur in frames and bodies.
    if (i % 3 == 0) v -= v % 1000000;
    // Since v is never negative, this rounds down: 1234567 becomes 1234000 here and 1000000 in the
    // case above, and keeps its microseconds when i % 3 is 2.
    if (i % 3 == 1) v -= v % 1000;
    out.push_back(Timestamp{v});
  }
  return out;
}

void BM_FormatRfc3339(benchmark::State& state) {
  auto values = instants();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    Rfc3339Text text = format_rfc3339(values[i++ & 4095]);
    benchmark::DoNotOptimize(text);
    // The texts differ in length, so the bytes are added up one by one instead of multiplied out
    // at the end.
    bytes += text.len;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FormatRfc3339);

void BM_ParseRfc3339(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts are prepared before the loop, so only parsing is timed.
  for (Timestamp t : instants()) texts.push_back(to_string(t));
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ & 4095];
    auto t = parse_rfc3339(text);
    benchmark::DoNotOptimize(t);
    bytes += text.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseRfc3339);

}  // namespace

BENCHMARK_MAIN();
