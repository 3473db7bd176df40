#pragma once
// The chat corpus of the markdown and view benchmarks: short messages such as a team chat holds,
// from a fixed seed, so that every run and every benchmark sees the same texts.

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::bench {

// Short messages such as a team chat holds: words with emphasis, code, links and mentions, now
// and then a second line, a list or a quote.
inline std::vector<std::string> chat_corpus() {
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

}  // namespace talvenor::bench
