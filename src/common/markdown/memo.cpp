/*
 * Keeps parsed messages in a least-recently-used list with a hash index over it, and estimates the
 * memory each one costs. A look-up that hits moves its entry to the front under the lock; a miss
 * parses without the lock, measures the tree, then locks again to insert it and evict from the
 * back. The index keys view strings inside the list's entries, so an entry must be in the list
 * before it is indexed and leave the index before it is destroyed. Callers share ownership of the
 * trees, so eviction never invalidates a result already handed out.
 */
#include "common/markdown/memo.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "common/markdown/parser.hpp"

namespace talvenor::common {
namespace {

// A short text lives inside the string object; a long one holds its capacity and the end byte.
std::size_t text_bytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

template <class T>
std::size_t array_bytes(const std::vector<T>& v) {
  // Capacity rather than size, since unused slots are allocated too.
  return v.capacity() * sizeof(T);
}

// Declared ahead because nodes and lists of nodes measure each other recursively.
std::size_t inlines_bytes(const MarkdownInlines& nodes);

// Counts only what the node points to; the node itself is already in the array of the list that
// holds it.
std::size_t inline_bytes(const MarkdownInline& node) {
  return std::visit(
      [](const auto& n) -> std::size_t {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, MarkdownInline::Text> ||
                      std::is_same_v<T, MarkdownInline::Code>) {
          return text_bytes(n.text);
        } else if constexpr (std::is_same_v<T, MarkdownInline::Bold> ||
                             std::is_same_v<T, MarkdownInline::Italic> ||
                             std::is_same_v<T, MarkdownInline::Strike>) {
          return inlines_bytes(n.children);
        } else if constexpr (std::is_same_v<T, MarkdownInline::Link>) {
          return text_bytes(n.url) + (n.label ? inlines_bytes(*n.label) : 0);
        } else {
          return 0;
        }
      },
      node.value);
}

std::size_t inlines_bytes(const MarkdownInlines& nodes) {
  std::size_t n = array_bytes(nodes);
  for (const auto& node : nodes) n += inline_bytes(node);
  return n;
}

// The high and low halves of the full product, folded: every input bit reaches every output bit.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  // Copying avoids an unaligned read, as the text may start at any address.
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::size_t MarkdownMemo::TextHash::operator()(std::string_view text) const noexcept {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                          k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = text.data();
  std::size_t n = text.size();
  // The length goes in first, so texts that differ only in length start from different states.
  std::uint64_t h = fold_mul(n ^ k0, k1);
  // Stops at sixteen rather than zero, so a text that is not empty leaves one to sixteen bytes for
  // the tail: 20 bytes take one round and leave 4. Each round feeds the next, which makes the
  // order of the blocks count.
  for (; n > 16; n -= 16, p += 16) h = fold_mul(load64(p) ^ k1, load64(p + 8) ^ h);
  // The last one to sixteen bytes, read as two words that may overlap.
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    // For 10 bytes the two words cover bytes 0 to 7 and 2 to 9, so nothing is missed and nothing
    // past the end is read.
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    // First, middle and last byte cover all lengths from one to three; with a single byte all
    // three are the same one.
    a = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
        static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<unsigned char>(p[n - 1]);
  }
  return static_cast<std::size_t>(fold_mul(fold_mul(a ^ k1, b ^ h) ^ k2, k0 ^ n));
}

std::size_t markdown_heap_bytes(const MarkdownBlocks& blocks) {
  std::size_t n = array_bytes(blocks);
  for (const auto& block : blocks) {
    n += std::visit(
        [](const auto& b) -> std::size_t {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) {
            return inlines_bytes(b.children);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Code>) {
            return text_bytes(b.text) + (b.info ? text_bytes(*b.info) : 0);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) {
            // The recursive call counts the quote's own block array as well as what its blocks
            // hold.
            return markdown_heap_bytes(b.blocks);
          } else {
            std::size_t items = array_bytes(b.items);
            for (const auto& item : b.items) items += inlines_bytes(item);
            return items;
          }
        },
        block.value);
  }
  return n;
}

ParsedMarkdown parse_markdown_with_mentions(std::string_view text) {
  ParsedMarkdown out{parse_markdown(text), {}, false, {}};
  out.mentions = collect_mentions(out.blocks);
  for (const auto& block : out.blocks) {
    if (std::holds_alternative<MarkdownBlock::Code>(block.value)) out.has_code = true;
    // Looks one level into a quote and no deeper.
    if (const auto* quote = std::get_if<MarkdownBlock::Quote>(&block.value)) {
      for (const auto& inner : quote->blocks)
        if (std::holds_alternative<MarkdownBlock::Code>(inner.value)) out.has_code = true;
    }
  }
  return out;
}

std::shared_ptr<const MarkdownBlocks> MarkdownMemo::parse(std::string_view text) {
  auto parsed = parse_with_mentions(text);
  // The returned pointer aims at the blocks but shares ownership of the whole ParsedMarkdown, so
  // the tree lives as long as either kind of pointer does.
  return {parsed, &parsed->blocks};
}

std::shared_ptr<const ParsedMarkdown> MarkdownMemo::parse_with_mentions(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(text); it != index_.end()) {
      // Splicing relinks the node without moving it, so the iterator in the index and the key's
      // view both stay valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->parsed;
    }
  }
  auto fresh = std::make_shared<ParsedMarkdown>(parse_markdown_with_mentions(text));
  // Has to run while the tree is still private and before the size is taken, because the derived
  // text counts towards the entry's bytes.
  if (derive_) fresh->derived = derive_(*fresh);
  std::shared_ptr<const ParsedMarkdown> parsed = std::move(fresh);
  // The entry's own node, its key's slot and the shared tree's control block, roughly.
  constexpr std::size_t kOverhead = sizeof(Entry) + 64 + sizeof(ParsedMarkdown) + 32;
  const MentionSet& m = parsed->mentions;
  Entry entry{std::string(text), parsed, 0};
  entry.bytes = kOverhead + text_bytes(entry.text) + text_bytes(parsed->derived) +
                markdown_heap_bytes(parsed->blocks) +
                array_bytes(m.users) + array_bytes(m.channels) + array_bytes(m.groups);
  // With a bound of 4 MiB anything over 512 KiB is returned but not kept. A bound of zero in
  // either limit keeps nothing.
  if (entry.bytes > limits_.max_bytes / 8 || limits_.max_entries == 0) return parsed;

  std::lock_guard lock(mutex_);
  // Another thread may have kept the same text meanwhile: its tree is as good as this one.
  if (auto it = index_.find(text); it != index_.end()) return parsed;
  bytes_ += entry.bytes;
  order_.push_front(std::move(entry));
  // The key must view the string in its final place. A short text lives inside the string object,
  // so a view taken before the move into the list would dangle, and the caller's text may not
  // outlive the call.
  index_.emplace(order_.front().text, order_.begin());
  // The new entry is at the front and within both bounds on its own, so it survives this eviction.
  evict_locked();
  return parsed;
}

std::vector<std::shared_ptr<const ParsedMarkdown>> MarkdownMemo::parse_all_with_mentions(
    std::span<const std::string_view> texts) {
  // Results keep the order of texts; a null pointer marks a miss until the second loop fills it.
  std::vector<std::shared_ptr<const ParsedMarkdown>> out(texts.size());
  bool missed = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (auto it = index_.find(texts[i]); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        out[i] = it->second->parsed;
      } else {
        missed = true;
      }
    }
  }
  if (missed) {
    // Misses go through the single look-up one by one, outside the lock taken above, since the
    // mutex is not recursive. A text repeated among them is parsed once if its tree was kept the
    // first time.
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (!out[i]) out[i] = parse_with_mentions(texts[i]);
  }
  return out;
}

// The caller must hold the mutex.
void MarkdownMemo::evict_locked() {
  while (!order_.empty() && (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes)) {
    const Entry& last = order_.back();
    // The index goes first, because its key views the text that pop_back destroys.
    index_.erase(last.text);
    bytes_ -= last.bytes;
    order_.pop_back();
  }
}

std::size_t MarkdownMemo::entries() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t MarkdownMemo::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace talvenor::common
