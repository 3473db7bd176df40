/*
 * Checks how markdown text is divided into blocks by comparing a compact debug text of the parsed
 * tree with the expected one. In that text P is a paragraph, Q a quote, UL and OL are lists with
 * one bracket pair per item, CODE is a fenced block and BR a line break. One table runs whole
 * documents through parse_markdown, while the later tests call the line recognizers and
 * parse_blocks directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/markdown/parser.hpp"

namespace talvenor::common {
namespace {

struct BlockCase {
  std::string input;
  std::string tree;
};

TEST(MarkdownBlocks, Table) {
  // A lone \r, a lone \n and \r\n each end one line, so "a\r\r\nb" holds an empty line and gives
  // two paragraphs. An unclosed fence runs to the end of the input. An info text that is too long
  // or contains a space turns the opening line into ordinary text. A list takes its start from the
  // first item alone, so 3 and 7 give OL3, and a blank line or a change between bullets and
  // numbers starts a new list.
  const BlockCase cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"a\r\nb", R"-(P("a" BR "b"))-"},
      {"a\rb", R"-(P("a" BR "b"))-"},
      {"a\nb", R"-(P("a" BR "b"))-"},
      {"a\r\r\nb", R"-(P("a") P("b"))-"},
      {"a\n\nb", R"-(P("a") P("b"))-"},
      {"  a  \n\u3000b\t", R"-(P("a" BR "b"))-"},
      // fences
      {"```abc\nx\n```", R"-(CODE:abc("x"))-"},
      {"```\n  indented\n\tline\n```", R"-(CODE("  indented\n\tline"))-"},
      {"```\nx\n   ```  \nafter", R"-(CODE("x") P("after"))-"},
      {"``` a b\n```\ncode", R"-(P(C"" "` a b") CODE("code"))-"},
      {"```aaaaaaaaaaaaaaaaaaaaa\n```", R"-(P(C"" "`aaaaaaaaaaaaaaaaaaaaa") CODE(""))-"},
      {"```aaaaaaaaaaaaaaaaaaaa\n```", R"-(CODE:aaaaaaaaaaaaaaaaaaaa(""))-"},
      {"```a#b\n```\n\n```x-y.z_1\n```", R"-(CODE:a#b("") CODE:x-y.z_1(""))-"},
      {"````\nx", R"-(P(C"" C"" BR "x"))-"},
      {"```\na\n\nb\n", R"-(CODE("a\n\nb\n"))-"},
      {"```", R"-(CODE(""))-"},
      {"```\nx\n```abc\n```", R"-(CODE("x\n```abc"))-"},
      {"p\n```\nx", R"-(P("p") CODE("x"))-"},
      // quotes
      {"> a\n> b", R"-(Q(P("a" BR "b")))-"},
      {"> > a", R"-(Q(P("> a")))-"},
      {"> a\n\n> b", R"-(Q(P("a")) Q(P("b")))-"},
      {"> ```\n> x\n>   y\n> ```", R"-(Q(CODE("x\n  y")))-"},
      {">", "Q()"},
      {">a\n>\tb\n>  c", R"-(Q(P("a" BR "b" BR "c")))-"},
      {"> q\nafter", R"-(Q(P("q")) P("after"))-"},
      {"p\n> q", R"-(P("p") Q(P("q")))-"},
      {"> - a\n> - b", R"-(Q(UL(["a"] ["b"])))-"},
      // lists
      {"- a\n* b", R"-(UL(["a"] ["b"]))-"},
      {"1. a\n- b", R"-(OL1(["a"]) UL(["b"]))-"},
      {"3. a\n7. b", R"-(OL3(["a"] ["b"]))-"},
      {"007. a", R"-(OL7(["a"]))-"},
      {"999999999.\tz", R"-(OL999999999(["z"]))-"},
      {"-\t  **x**", R"-(UL([B("x")]))-"},
      {"p\n- a", R"-(P("p") UL(["a"]))-"},
      {"- a\np", R"-(UL(["a"]) P("p"))-"},
      {"- a\n\n- b", R"-(UL(["a"]) UL(["b"]))-"},
      {"-", R"-(P("-"))-"},
      {"- ", R"-(P("-"))-"},
      {"-a\n1.a\n1)\ta", R"-(P("-a" BR "1.a" BR "1)\ta"))-"},
      {"1234567890. word", R"-(P("1234567890. word"))-"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_debug_text(parse_markdown(c.input)), c.tree) << c.input;
}

TEST(MarkdownBlocks, FenceAndMarkerLines) {
  EXPECT_FALSE(parse_fence_line("``"));
  EXPECT_FALSE(parse_fence_line("```a b"));
  EXPECT_FALSE(parse_fence_line("```c++!"));
  // Spaces around the info are trimmed, and + is accepted in it, so the ! alone caused the
  // rejection above.
  ASSERT_TRUE(parse_fence_line("```  c++  "));
  EXPECT_EQ(parse_fence_line("```  c++  ")->info, "c++");
  // A bare fence has no info at all, which is distinct from an empty string.
  EXPECT_EQ(parse_fence_line("```")->info, std::nullopt);

  // The no-break space after the ordinary one is stripped as well, so it does not end up in the
  // item text.
  auto ordered = parse_list_marker("12. \u00a0text");
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(ordered->ordered);
  EXPECT_EQ(ordered->number, 12u);
  EXPECT_EQ(ordered->text, "text");
  auto unordered = parse_list_marker("* x");
  ASSERT_TRUE(unordered);
  EXPECT_FALSE(unordered->ordered);
  EXPECT_EQ(unordered->text, "x");
  // A marker needs one to nine digits and a dot, or - or *, then whitespace and some text. "1. "
  // fails for lack of text, "1234567890. x" for its tenth digit.
  for (const char* line : {"*", "*x", "1.", "1. ", "1.x", "+ x", "a. x", "1234567890. x"})
    EXPECT_FALSE(parse_list_marker(line)) << line;
}

// The flag tells parse_blocks that it already works inside a quote. With true, "> a" stays text
// and joins "b" in one paragraph, which is why quotes do not nest; with false the same lines give
// a quote and a paragraph.
TEST(MarkdownBlocks, ParseBlocksInsideQuoteKeepsAngleLinesAsText) {
  const std::string_view lines[] = {"> a", "b"};
  EXPECT_EQ(to_debug_text(parse_blocks(lines, true)), R"-(P("> a" BR "b"))-");
  EXPECT_EQ(to_debug_text(parse_blocks(lines, false)), R"-(Q(P("a")) P("b"))-");
}

}  // namespace
}  // namespace talvenor::common
