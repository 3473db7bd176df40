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
