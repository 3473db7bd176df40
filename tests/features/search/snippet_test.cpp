/*
 * Checks how a message text is cut into plain and highlighted runs for a query, and how results
 * are written as JSON. Short texts are compared through debug, which makes each run visible on one
 * line. Long texts are checked run by run, since there the snippet is a window of about 160 bytes
 * starting up to 53 bytes before the first match. Text cut off at either end is replaced by an
 * ellipsis in a plain run of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/messages/search/results.hpp"

namespace talvenor::features::messages {
namespace {

// Runs as one line: plain text in quotes, highlighted text in brackets.
std::string debug(const std::vector<SnippetRun>& runs) {
  std::string out;
  for (const auto& r : runs) {
    // This space only separates the runs in the rendering; spaces belonging to the text appear
    // inside quotes or brackets.
    if (!out.empty()) out += ' ';
    out += r.highlight ? "[" + r.text + "]" : "\"" + r.text + "\"";
  }
  return out;
}

struct SnippetCase {
  std::string text, query, runs;
};

// The query is split at punctuation, and each word matches only at the start of a word in the
// text, where _ and - also separate. When two query words fit the same place, the earlier one
// wins: "ab abcd" marks only ab in abcd. If lower-casing changes the byte length of the text, as İ
// does, nothing is highlighted, since positions found in the folded copy would not fit the
// original.
TEST(SearchSnippet, Highlights) {
  const SnippetCase cases[] = {
      {"Hello world, hello again", "hello", R"([Hello] " world, " [hello] " again")"},
      {"say unhello", "hello", R"("say unhello")"},
      {"foo_bar", "bar", R"("foo_" [bar])"},
      {"overlap: abcd", "ab abcd", R"("overlap: " [ab] "cd")"},
      {"deploy-notes ready", "Notes,READY", R"("deploy-" [notes] " " [ready])"},
      {"aaa aa", "aa", R"([aa] "a " [aa])"},  // occurrences do not overlap
      {"İstanbul deploy", "deploy", R"("İstanbul deploy")"},  // lower case changes the length
      {"café au lait", "CAFÉ", R"([café] " au lait")"},
      {"ünïcode word", "word", R"("ünïcode " [word])"},
      {"", "x", ""},
      {"no words", "", R"("no words")"},
      {"no words", " -_ ", R"("no words")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(search_snippet(c.text, c.query)), c.runs) << c.text;
}

TEST(SearchSnippet, WindowAroundTheFirstMatch) {
  // The match starts at byte 105, so the window opens at 105 - 53 = 52 and closes at 212. The text
  // has 411 bytes, which leaves something cut off at both ends.
  const auto runs = search_snippet(std::string(104, 'x') + " match " + std::string(300, 'y'),
                                   "match");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0], (SnippetRun{"\u2026", false}));
  EXPECT_EQ(runs[1].text.size(), 53u);
  EXPECT_EQ(runs[1].text.back(), ' ');
  EXPECT_EQ(runs[2], (SnippetRun{"match", true}));
  // What remains of the 160 bytes after the 53 before the match and its own 5.
  EXPECT_EQ(runs[3].text.size(), 160u - 53u - 5u);
  EXPECT_EQ(runs[4], (SnippetRun{"\u2026", false}));

  // A match at byte 53 still opens the window at 0.
  EXPECT_EQ(debug(search_snippet(std::string(52, 'x') + " m", "m")),
            "\"" + std::string(52, 'x') + " \" [m]");
  // Without a match the first 160 bytes, then the ellipsis.
  const auto plain = search_snippet(std::string(200, 'z'), "absent");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text, std::string(160, 'z'));
  EXPECT_EQ(plain[1].text, "\u2026");
}

TEST(SearchSnippet, WindowEndsOnCharacterBoundaries) {
  // Two-byte letters at even offsets before the match and at odd ones after it, so that both
  // 53 bytes before the match (byte 69) and 160 bytes after that (byte 228) fall inside a letter.
  std::string head, tail;
  // Sixty letters fill 120 bytes, so after "x " the match starts at byte 122, and 122 - 53 gives
  // the 69 named above.
  for (int i = 0; i < 60; ++i) head += "é";
  for (int i = 0; i < 100; ++i) tail += "ø";
  const auto runs = search_snippet(head + "x match  " + tail, "match");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].text, "…");
  EXPECT_EQ(runs[1].text, head.substr(68) + "x ");  // moved back to byte 68
  EXPECT_EQ(runs[2], (SnippetRun{"match", true}));
  // The tail begins at byte 129, so ending at 229 takes exactly 100 of its bytes, or 50 whole
  // letters.
  EXPECT_EQ(runs[3].text, "  " + tail.substr(0, 100));  // moved forward to byte 229
  EXPECT_EQ(runs[4].text, "…");
}

// The second alpha starts at byte 207, beyond the window's end at 160, so it must not yield a run.
TEST(SearchSnippet, RangesPastTheWindowAreLeftPlain) {
  const std::string text = "alpha " + std::string(200, 'q') + " alpha";
  const auto runs = search_snippet(text, "alpha");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (SnippetRun{"alpha", true}));
  EXPECT_EQ(runs[1].text.size(), 155u);
  EXPECT_EQ(runs[2].text, "\u2026");
}

TEST(SearchSnippet, ResultsJsonKeysInOrder) {
  SearchResultsView v;
  v.query = "deploy from:ana";
  v.source = "server";
  v.has_more = true;
  SearchHitView hit;
  hit.account_id = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  hit.channel_id = *common::parse_uuid("1f8fad5b-d9cb-469f-a165-70867728950e");
  hit.channel_label = "general";
  hit.seq = 7;
  hit.author.id = *common::parse_uuid("2f8fad5b-d9cb-469f-a165-70867728950e");
  hit.author.name = "Ana";
  hit.at = *common::parse_rfc3339("2024-01-05T10:00:00Z");
  hit.snippet = {{"deploy", true}, {" now", false}};
  v.hits.push_back(hit);
  // The first push stored a copy, so only the second hit gets a thread root. One document thus
  // shows the key both left out and present.
  hit.thread_root_seq = 3;
  v.hits.push_back(hit);
  const std::string json = serialize_search_results(v);
  // Ends at author directly after seq, which proves that an unset thread root writes no key at
  // all.
  const std::string first =
      R"({"accountId":"0f8fad5b-d9cb-469f-a165-70867728950e","channelId":"1f8fad5b-d9cb-469f-a165-70867728950e","channelLabel":"general","seq":7,"author":)";
  EXPECT_TRUE(json.starts_with(R"({"query":"deploy from:ana","source":"server","hits":[)" + first))
      << json;
  EXPECT_NE(json.find(R"("seq":7,"threadRootSeq":3,"author":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("at":"2024-01-05T10:00:00Z","snippet":[{"text":"deploy","highlight":true},{"text":" now","highlight":false}]})"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"(],"hasMore":true})")) << json;
}

}  // namespace
}  // namespace talvenor::features::messages
