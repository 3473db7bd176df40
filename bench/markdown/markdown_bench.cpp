// Parsing cost: linear on pathological lines, and on a chat corpus compared with cmark.
#include <benchmark/benchmark.h>
#include <cmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "common/markdown/parser.hpp"

namespace {

using talvenor::common::parse_markdown;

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
  state.SetComplexityN(state.range(0));
}

// Short messages such as a team chat holds: words with emphasis, code, links and mentions, now
// and then a second line, a list or a quote.
std::vector<std::string> chat_corpus() {
  static const char* const kWords[] = {"the",    "build",  "is",    "green",   "again",  "can",
                                       "you",    "review", "this",  "please",  "merged", "into",
                                       "main",   "thanks", "looks", "good",    "to",     "me",
                                       "deploy", "at",     "noon",  "standup", "moved",  "lunch",
                                       "anyone", "ticket", "fixed", "broken",  "test",   "prod"};
  static const char* const kIds[] = {"0f8fad5b-d9cb-469f-a165-70867728950e",
                                     "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                     "16fd2706-8baf-433b-82eb-8c7fada847da"};
  std::mt19937 rng(424242);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto word = [&] { return std::string_view(kWords[pick(30)]); };
  auto id = [&] { return std::string_view(kIds[pick(3)]); };
  auto sentence = [&] {
    std::string s;
    auto add = [&s](std::initializer_list<std::string_view> parts) {
      for (std::string_view part : parts) s.append(part);
    };
    const int words = 3 + pick(12);
    for (int i = 0; i < words; ++i) {
      if (i > 0) s.push_back(' ');
      switch (pick(24)) {
        case 0:
          add({"**", word(), "**"});
          break;
        case 1:
          add({"_", word(), "_"});
          break;
        case 2:
          add({"~~", word(), "~~"});
          break;
        case 3:
          add({"`", word(), "()`"});
          break;
        case 4:
          add({"<@", id(), ">"});
          break;
        case 5:
          add({"https://git.example.com/team/", word(), "/pull/", std::to_string(pick(900))});
          break;
        case 6:
          add({"[", word(), " ", word(), "](https://docs.example.com/", word(), ")"});
          break;
        case 7:
          add({"<#", id(), ">"});
          break;
        default:
          add({word()});
      }
    }
    s += pick(3) == 0 ? "?" : ".";
    return s;
  };
  std::vector<std::string> corpus;
  for (int m = 0; m < 5000; ++m) {
    std::string msg;
    switch (pick(10)) {
      case 0:
        msg = sentence() + "\n" + sentence();
        break;
      case 1:
        msg = sentence() + "\n- " + sentence() + "\n- " + sentence();
        break;
      case 2:
        msg = "> " + sentence() + "\n\n" + sentence();
        break;
      case 3:
        msg = sentence() + "\n```\nmake test -j3\n```";
        break;
      default:
        msg = sentence();
    }
    corpus.push_back(std::move(msg));
  }
  return corpus;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = chat_corpus();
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
      cmark_node_free(doc);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * corpus_bytes());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, const char*> patterns[] = {
      {"link_open", "[a]("}, {"angle", "<"}, {"double_star", "**"}, {"scheme", "http://"}};
  for (const auto& [name, unit] : patterns) {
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
