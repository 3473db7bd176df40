/*
 * Reduces a markdown tree to readable text and, separately, gathers the mentions in it. Both jobs
 * are recursive walks in document order that append to a result owned by the public function:
 * markdown_to_plain passes a string through plain_blocks and plain_inlines, and collect_mentions
 * passes a MentionSet through the two mentions_in overloads. The walks share no state, and neither
 * changes the tree.
 */
#include "common/markdown/plain.hpp"

#include <algorithm>

namespace talvenor::common {
namespace {

void plain_inlines(const MarkdownInlines& nodes, std::string& out) {
  for (const MarkdownInline& node : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using I = MarkdownInline;
          // Inline code loses its backticks and reads like ordinary text.
          if constexpr (std::is_same_v<T, I::Text> || std::is_same_v<T, I::Code>) {
            out.append(v.text);
          } else if constexpr (std::is_same_v<T, I::LineBreak>) {
            out.push_back('\n');
          } else if constexpr (std::is_same_v<T, I::Bold> || std::is_same_v<T, I::Italic> ||
                               std::is_same_v<T, I::Strike>) {
            plain_inlines(v.children, out);
          } else if constexpr (std::is_same_v<T, I::Link>) {
            // A label replaces the URL even when it is empty, in which case the link adds nothing.
            // Only an autolink shows its URL.
            if (v.label)
              plain_inlines(*v.label, out);
            else
              out.append(v.url);
          } else if constexpr (std::is_same_v<T, I::UserMention> ||
                               std::is_same_v<T, I::GroupMention>) {
            // The tree holds just the id, not a name, so a user or group mention shrinks to the
            // bare sign.
            out.push_back('@');
          } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
            out.push_back('#');
          } else if constexpr (std::is_same_v<T, I::Here>) {
            out.append("@here");
          } else {
            out.append("@channel");
          }
        },
        node.value);
  }
}

void plain_blocks(const MarkdownBlocks& blocks, std::string& out) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A single line feed goes between blocks, as between list items below, and none at the end. A
    // paragraph "a" followed by a list of "b" and "c" gives three lines: a, b, c.
    if (i > 0) out.push_back('\n');
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) {
            plain_inlines(b.children, out);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Code>) {
            out.append(b.text);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) {
            plain_blocks(b.blocks, out);
          } else {
            // Markers and numbers are left out. An empty item still takes up a line, because the
            // separator depends on the index and not on the text.
            for (std::size_t k = 0; k < b.items.size(); ++k) {
              if (k > 0) out.push_back('\n');
              plain_inlines(b.items[k], out);
            }
          }
        },
        blocks[i].value);
  }
}

// The linear search keeps the ids in order of first appearance: A, B, A leaves A, B.
void add_once(std::vector<Uuid>& ids, const Uuid& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void mentions_in(const MarkdownInlines& nodes, MentionSet& set) {
  for (const MarkdownInline& node : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using I = MarkdownInline;
          if constexpr (std::is_same_v<T, I::Bold> || std::is_same_v<T, I::Italic> ||
                        std::is_same_v<T, I::Strike>) {
            mentions_in(v.children, set);
          } else if constexpr (std::is_same_v<T, I::Link>) {
            // Mentions inside a link label count too; an autolink has no label to search.
            if (v.label) mentions_in(*v.label, set);
          } else if constexpr (std::is_same_v<T, I::UserMention>) {
            add_once(set.users, v.id);
          } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
            add_once(set.channels, v.id);
          } else if constexpr (std::is_same_v<T, I::GroupMention>) {
            add_once(set.groups, v.id);
          } else if constexpr (std::is_same_v<T, I::Here>) {
            // Here and Everyone carry no id, so a flag is enough and repeats change nothing.
            set.here = true;
          } else if constexpr (std::is_same_v<T, I::Everyone>) {
            // Everyone is tested by name instead of by a plain else, because Text, LineBreak and
            // Code also get this far and must leave the set alone.
            set.everyone = true;
          }
        },
        node.value);
  }
}

void mentions_in(const MarkdownBlocks& blocks, MentionSet& set) {
  for (const MarkdownBlock& block : blocks) {
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          // Code blocks have no branch: their content is raw text and makes no mentions.
          if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) {
            mentions_in(b.children, set);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) {
            // Mentions in quoted blocks are collected like those outside a quote.
            mentions_in(b.blocks, set);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::List>) {
            for (const auto& item : b.items) mentions_in(item, set);
          }
        },
        block.value);
  }
}

}  // namespace

std::string markdown_to_plain(const MarkdownBlocks& blocks) {
  std::string out;
  plain_blocks(blocks, out);
  return out;
}

MentionSet collect_mentions(const MarkdownBlocks& blocks) {
  MentionSet set;
  mentions_in(blocks, set);
  return set;
}

}  // namespace talvenor::common
