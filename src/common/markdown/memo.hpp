#pragma once
// A bounded memo of parsed markdown: the page asks for the same window and thread again on every
// change, and parsing their bodies anew each time was a large share of answering. The parse is a
// function of the text alone, so a tree is found by the exact text (compared whole, not only by
// hash) and shared, immutable, between the callers that asked for it. The least recently used
// trees go first once either bound (entries, or the bytes of texts and trees together) is passed;
// a tree larger than an eighth of the byte bound is handed out without being kept. The memo's owner
// may derive one text of each new tree, kept with it for every later reader (the message views
// keep the JSON of a tree that no context changes, written once instead of at every look-up).
//
//   MarkdownMemo memo({.max_entries = 4096, .max_bytes = 4 << 20});
//   std::shared_ptr<const MarkdownBlocks> blocks = memo.parse(message.body);
//   std::shared_ptr<const ParsedMarkdown> parsed = memo.parse_with_mentions(message.body);
//   auto window = memo.parse_all_with_mentions(bodies);  // one lock for all the look-ups
//
// Thread rules: every member may be called from any thread; one mutex guards the table, held
// only to look up, insert and evict (never while parsing).

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/markdown/model.hpp"
#include "common/markdown/plain.hpp"

namespace talvenor::common {

// A tree with what every view of its message asks of it, found once with the parse.
struct ParsedMarkdown {
  MarkdownBlocks blocks;
  MentionSet mentions;    // collect_mentions(blocks)
  bool has_code = false;  // a code block, at the top or in a quote
  // What the memo's owner derived of the tree when it was parsed; empty otherwise.
  std::string derived;
};
ParsedMarkdown parse_markdown_with_mentions(std::string_view text);

// The heap bytes a tree holds beyond its own vector object: node arrays and long texts.
std::size_t markdown_heap_bytes(const MarkdownBlocks& blocks);

class MarkdownMemo {
 public:
  struct Limits {
    std::size_t max_entries = 0;
    std::size_t max_bytes = 0;
  };
  // Runs once for each tree parsed here, before it is shared, without the memo's lock.
  using Derive = std::string (*)(const ParsedMarkdown& parsed);
  explicit MarkdownMemo(Limits limits, Derive derive = nullptr)
      : limits_(limits), derive_(derive) {}
  MarkdownMemo(const MarkdownMemo&) = delete;
  MarkdownMemo& operator=(const MarkdownMemo&) = delete;

  // parse_markdown(text), from the memo when it holds that exact text.
  std::shared_ptr<const MarkdownBlocks> parse(std::string_view text);
  // The same with its mentions; parse's tree is this one's blocks.
  std::shared_ptr<const ParsedMarkdown> parse_with_mentions(std::string_view text);
  // parse_with_mentions of each text, those the memo holds found under one lock (a window's).
  std::vector<std::shared_ptr<const ParsedMarkdown>> parse_all_with_mentions(
      std::span<const std::string_view> texts);

  std::size_t entries() const;
  // What the kept texts and trees hold, as the bound counts it.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const ParsedMarkdown> parsed;
    std::size_t bytes = 0;
  };
  // A 64-bit hash taking the text sixteen bytes at a time: std::hash's was a large share of a
  // window's look-ups. Equal keys are still compared whole.
  struct TextHash {
    std::size_t operator()(std::string_view text) const noexcept;
  };
  void evict_locked();

  const Limits limits_;
  const Derive derive_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  // Keys view the texts of order_'s entries, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator, TextHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace talvenor::common
