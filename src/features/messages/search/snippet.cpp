/*
 * Cuts a window out of a text around the first matching word and splits it into plain and
 * highlighted runs, and writes the results record as JSON. Matches are found as byte ranges in a
 * lower-cased copy, sorted, and then used to cut the original text, which keeps its case in the
 * runs.
 */
#include <algorithm>
#include <utility>

#include "common/unicode.hpp"
#include "features/messages/search/results.hpp"
#include "views/records.hpp"

namespace talvenor::features::messages {
namespace {

constexpr std::size_t kLead = 53;
constexpr std::size_t kWindow = 160;
constexpr std::string_view kEllipsis = "\u2026";

bool is_ascii_punctuation(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

std::vector<std::string> snippet_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    // Empty words must never get through: searching for one in search_snippet would find the same
    // place again without end.
    if (end > start) words.push_back(common::to_lower(query.substr(start, end - start)));
  };
  while (pos < query.size()) {
    const std::size_t at = pos;
    const char32_t cp = common::utf8_decode(query, pos).cp;
    if (common::is_white_space(cp) || is_ascii_punctuation(cp)) {
      flush(at);
      start = pos;
    }
  }
  flush(query.size());
  return words;
}

bool is_continuation(std::string_view s, std::size_t pos) {
  return pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80;
}

// Only the start of a word is tested, so "deploy" marks the front of "deploying" but nothing in
// "redeploy".
bool at_word_start(std::string_view s, std::size_t pos) {
  if (pos == 0) return true;
  return !common::is_alphanumeric(common::utf8_decode_before(s, pos).cp);
}

}  // namespace

std::vector<SnippetRun> search_snippet(std::string_view text, std::string_view query) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::string lower = common::to_lower(text);
  // Offsets found in the lower-cased text only name the same bytes when it kept its length.
  if (lower.size() == text.size()) {
    for (const auto& word : snippet_words(query)) {
      for (std::size_t at = lower.find(word); at != std::string::npos;
           at = lower.find(word, at + word.size())) {
        if (at_word_start(lower, at)) ranges.emplace_back(at, at + word.size());
      }
    }
    std::sort(ranges.begin(), ranges.end());
  }
  std::size_t start = 0;
  // In a long text with its first match at byte 100 the window runs from 47 to 207. Without a
  // match it begins at the start of the text.
  if (!ranges.empty() && ranges.front().first > kLead) {
    start = ranges.front().first - kLead;
    while (start > 0 && is_continuation(text, start)) --start;
  }
  // The end moves forward to a character boundary as the start moved back, so the window can be a
  // few bytes longer than kWindow.
  std::size_t end = std::min(start + kWindow, text.size());
  while (is_continuation(text, end)) ++end;

  std::vector<SnippetRun> runs;
  if (start > 0) runs.push_back({std::string(kEllipsis), false});
  std::size_t current = start;
  for (const auto& [from, to] : ranges) {
    // Skips a range that overlaps one already written or runs past the window; its visible part
    // stays plain text. For "dep" and "deploy" at the same place the shorter range sorts first and
    // wins.
    if (from < current || to > end) continue;
    if (from > current) runs.push_back({std::string(text.substr(current, from - current)), false});
    runs.push_back({std::string(text.substr(from, to - from)), true});
    current = to;
  }
  if (end > current) runs.push_back({std::string(text.substr(current, end - current)), false});
  if (end < text.size()) runs.push_back({std::string(kEllipsis), false});
  return runs;
}

std::string serialize_search_results(const SearchResultsView& results) {
  std::string out;
  codec::write_json_record(results, out);
  return out;
}

}  // namespace talvenor::features::messages
