#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "builders.hpp"
#include "common/markdown/memo.hpp"
#include "common/markdown/parser.hpp"

namespace talvenor::common {
namespace {

using namespace markdown_builders;
using namespace std::string_literals;

MarkdownMemo::Limits roomy() { return {.max_entries = 64, .max_bytes = 1 << 20}; }

TEST(MarkdownMemo, GivesTheParseOfTheExactText) {
  // Pairs differ in one byte only (or in length), so that a memo comparing less than the whole
  // text, or only a hash, would hand one the other's tree.
  const std::string texts[] = {
      "",
      "plain",
      "plain.",
      "The **word** of _x_ after `c`, see <https://x.test/a>",
      "The **word** of _x_ after `c`, see <https://x.test/b>",
      "- one\n- two\n\n> quoted\n\n```sh\nls\n```",
      "- one\n- two\n\n> quoted\n\n```sh\nls\n``",
      "<@0f8fad5b-d9cb-469f-a165-70867728950e> <!here>",
      "<@0f8fad5b-d9cb-469f-a165-70867728950f> <!here>",
      "a\0b"s,
      "a\0c"s,
      std::string(300, 'x') + "**y**",
      std::string(300, 'x') + "**z**",
  };
  MarkdownMemo memo(roomy());
  for (int round = 0; round < 2; ++round) {
    for (const auto& t : texts) {
      auto blocks = memo.parse(t);
      ASSERT_TRUE(blocks);
      EXPECT_EQ(*blocks, parse_markdown(t)) << "round " << round << ": " << t;
    }
  }
  EXPECT_EQ(memo.entries(), std::size(texts));
}

TEST(MarkdownMemo, SharesOneTreeUntilEvicted) {
  MarkdownMemo memo({.max_entries = 2, .max_bytes = 1 << 20});
  const auto a = memo.parse("a **1**");
  const auto b = memo.parse("b **2**");
  EXPECT_EQ(memo.parse("a **1**"), a) << "a hit hands out the kept tree";
  // "a" was used last, so "b" goes when a third text comes.
  const auto c = memo.parse("c **3**");
  EXPECT_EQ(memo.entries(), 2u);
  EXPECT_EQ(memo.parse("a **1**"), a);
  EXPECT_EQ(memo.parse("c **3**"), c);
  const auto b2 = memo.parse("b **2**");
  EXPECT_NE(b2, b) << "an evicted text is parsed afresh";
  EXPECT_EQ(*b2, *b);
  EXPECT_EQ(*b, (MarkdownBlocks{para({text("b "), bold({text("2")})})})) << "held trees stay whole";
}

TEST(MarkdownMemo, StaysWithinItsBytes) {
  const std::size_t limit = 16 * 1024;
  MarkdownMemo memo({.max_entries = 1000, .max_bytes = limit});
  for (int i = 0; i < 400; ++i) {
    const std::string body = "message " + std::to_string(i) + " with **bold** and a longer text";
    EXPECT_EQ(*memo.parse(body), parse_markdown(body));
    ASSERT_LE(memo.bytes(), limit);
  }
  EXPECT_GT(memo.entries(), 10u);
  EXPECT_LT(memo.entries(), 400u);

  // A text whose tree alone takes more than an eighth of the bound is parsed and not kept.
  const std::size_t before = memo.entries();
  const std::string huge = std::string(limit / 4, 'h') + " _tail_";
  const auto first = memo.parse(huge);
  EXPECT_EQ(*first, parse_markdown(huge));
  EXPECT_EQ(memo.entries(), before);
  EXPECT_NE(memo.parse(huge), first);
}

int derivations = 0;
std::string derive_long(const ParsedMarkdown& parsed) {
  ++derivations;
  return std::string(4000, parsed.has_code ? 'c' : 't');
}

TEST(MarkdownMemo, KeepsWhatItsOwnerDerivesOnce) {
  derivations = 0;
  MarkdownMemo plain({.max_entries = 8, .max_bytes = 1 << 20});
  MarkdownMemo memo({.max_entries = 8, .max_bytes = 1 << 20}, &derive_long);
  const std::string texts[] = {"one **1**", "```\ncode\n```"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : texts) {
      EXPECT_TRUE(plain.parse_with_mentions(t)->derived.empty());
      const auto parsed = round == 2 ? memo.parse_all_with_mentions({{t}}).front()
                                     : memo.parse_with_mentions(t);
      EXPECT_EQ(parsed->derived, std::string(4000, parsed->has_code ? 'c' : 't'));
    }
  }
  EXPECT_EQ(derivations, 2) << "a kept tree is not derived again";
  // The derived texts count against the bound like the trees.
  EXPECT_GE(memo.bytes(), plain.bytes() + 2 * 4000);
}

TEST(MarkdownMemo, ParsesAWindowAtOnceAsOneAtATime) {
  // Every length where the text's hash reads it differently (none, one to three bytes, a word of
  // four, of eight, blocks of sixteen and what is left), each beside a text one byte away; some
  // held before the window is asked for, some twice in it.
  std::vector<std::string> texts;
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 70};
  for (const std::size_t n : lengths) {
    std::string t(n, 'a');
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + i % 23);
    texts.push_back(t);
    if (n) {
      t[n / 2] = '*';
      texts.push_back(t);
    }
  }
  texts.push_back("<@0f8fad5b-d9cb-469f-a165-70867728950e> **hi**");
  MarkdownMemo memo(roomy());
  std::vector<std::shared_ptr<const ParsedMarkdown>> held;
  for (std::size_t i = 0; i < texts.size(); i += 3)
    held.push_back(memo.parse_with_mentions(texts[i]));
  std::vector<std::string_view> window(texts.begin(), texts.end());
  window.push_back(texts[1]);
  window.push_back(texts[3]);
  const auto parsed = memo.parse_all_with_mentions(window);
  ASSERT_EQ(parsed.size(), window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    ASSERT_TRUE(parsed[i]);
    const ParsedMarkdown expected = parse_markdown_with_mentions(window[i]);
    EXPECT_EQ(parsed[i]->blocks, expected.blocks) << i << ": " << window[i];
    EXPECT_EQ(parsed[i]->mentions.users, expected.mentions.users) << i;
    EXPECT_EQ(parsed[i], memo.parse_with_mentions(window[i])) << "kept and shared: " << i;
  }
  for (std::size_t k = 0; k < held.size(); ++k) EXPECT_EQ(parsed[3 * k], held[k]);
  EXPECT_EQ(parsed[texts.size()], parsed[1]) << "a text twice in one window is parsed once";
  EXPECT_EQ(memo.entries(), texts.size());
  EXPECT_TRUE(memo.parse_all_with_mentions({}).empty());
}

TEST(MarkdownMemo, HeapBytesCountLongTextsAndNodes) {
  const std::size_t short_text = markdown_heap_bytes({para({text("abc")})});
  const std::size_t long_text = markdown_heap_bytes({para({text(std::string(100, 'a'))})});
  EXPECT_GE(short_text, sizeof(MarkdownBlock) + sizeof(MarkdownInline));
  EXPECT_GE(long_text, short_text + 101);
  // Nested places: quotes, lists, link labels, code blocks and their info.
  const MarkdownBlocks nested = {
      quote(
          {list(false, 1,
                {{link("https://x.test/" + std::string(40, 'p'), {text(std::string(40, 'l'))})}})}),
      code_block(std::string(40, 'c'), std::string(40, 'i'))};
  EXPECT_GE(markdown_heap_bytes(nested), 4u * 41u);
  EXPECT_EQ(markdown_heap_bytes({}), 0u);
}

TEST(MarkdownMemo, ManyThreadsAtOnce) {
  // Fewer entries than texts, so that threads evict what others are reading.
  MarkdownMemo memo({.max_entries = 8, .max_bytes = 1 << 20});
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i)
    texts.push_back("t" + std::to_string(i) + " **b** `c` _" + std::to_string(i * 7) + "_");
  std::vector<MarkdownBlocks> expected;
  for (const auto& t : texts) expected.push_back(parse_markdown(t));
  std::vector<int> wrong(6, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 2000; ++i) {
        const std::size_t n = static_cast<std::size_t>(i * (k + 1) + k) % texts.size();
        if (*memo.parse(texts[n]) != expected[n]) ++wrong[static_cast<std::size_t>(k)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
  EXPECT_LE(memo.entries(), 8u);
}

}  // namespace
}  // namespace talvenor::common
