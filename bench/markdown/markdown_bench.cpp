// Parsing cost: linear on pathological lines, and on a chat corpus compared with cmark.
#include <benchmark/benchmark.h>
#include <cmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "common/markdown/parser.hpp"
#include "markdown/chat_corpus.hpp"

namespace {

using talvenor::common::parse_markdown;

// Markdown parsing is timed in two ways: on one long line made of a repeated unit, at growing
// lengths, and on a corpus of chat messages that cmark parses too. The corpus is built once and
// shared by both sides, so they read the same bytes. main registers the benchmarks and prints the
// corpus size first, which also builds the corpus before any timing starts. The repeated unit must
// not be empty, or the line would never reach its length.
std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() < size) s.append(unit);
  s.resize(size);
  return s;
}

void pathological(benchmark::State& state, std::string_view unit) {
  const std::string line = repeat_to(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_markdown(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
  // The same length that sized the line is the N against which the library fits the times.
  state.SetComplexityN(state.range(0));
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = talvenor::bench::chat_corpus();
  return c;
}

std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const auto& m : corpus()) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_ChatCorpus_Talvenor(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : corpus()) benchmark::DoNotOptimize(parse_markdown(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus_bytes());
}

void BM_ChatCorpus_Cmark(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& m : corpus()) {
      cmark_node* doc = cmark_parse_document(m.data(), m.size(), CMARK_OPT_DEFAULT);
      benchmark::DoNotOptimize(doc);
      // The tree is freed inside the loop, so its release is part of cmark's time and memory does
      // not grow with the iterations.
      cmark_node_free(doc);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus_bytes());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, const char*> patterns[] = {
      {"link_open", "[a]("}, {"angle", "<"}, {"double_star", "**"}, {"scheme", "http://"}};
  for (const auto& [name, unit] : patterns) {
    // The lengths grow fourfold each step (10240, 40960, 163840): linear parsing takes about 4
    // times as long per step, quadratic about 16 times. The view passed here points at a string
    // literal, so it outlives the local array.
    benchmark::RegisterBenchmark((std::string("BM_Pathological/") + name).c_str(), pathological,
                                 std::string_view(unit))
        ->Arg(10 << 10)
        ->Arg(40 << 10)
        ->Arg(160 << 10)
        ->Complexity(benchmark::oN);
  }
  benchmark::RegisterBenchmark("BM_ChatCorpus_Talvenor", BM_ChatCorpus_Talvenor);
  benchmark::RegisterBenchmark("BM_ChatCorpus_Cmark", BM_ChatCorpus_Cmark);

  std::printf("chat corpus: %zu messages, %lld bytes\n", corpus().size(),
              static_cast<long long>(corpus_bytes()));
  return talvenor::bench::run_with_ratios(argc, argv,
                                          {{"BM_ChatCorpus_Talvenor", {"BM_ChatCorpus_Cmark", 0}}});
}
