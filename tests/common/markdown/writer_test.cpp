/*
 * Checks that the writer turns Markdown trees into text that reads back as the same tree. A table
 * pins exact output, and two randomised tests then compare the tree before writing with the tree
 * parsed from the written text. Trees are compared through to_debug_text, which also makes a
 * failure readable. The random inputs come from random_text, which strings together fragments of
 * Markdown syntax.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "builders.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/writer.hpp"

namespace talvenor::common {
namespace {

using namespace markdown_builders;

struct WriteCase {
  MarkdownBlocks tree;
  std::string text;
};

TEST(MarkdownWriter, Table) {
  // Given in upper case while the mentions in the table expect lower case, so the writer must not
  // echo the spelling that was parsed.
  const Uuid id = *parse_mention_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  // List and heading-like markers need a backslash just where a line starts: "a - b 1. c" stays
  // bare, but "- b" after a line break is escaped. Item numbers stop at nine digits: a list from
  // 999999998 runs 999999998, 999999999, 999999999, and a start of 4294967295 is clamped instead
  // of wrapping to 0.
  const WriteCase cases[] = {
      {{}, ""},
      {{para({text("1. a")})}, "1\\. a"},
      {{para({text("- a")})}, "\\- a"},
      {{para({text("12")})}, "12"},
      {{para({text("12a.")})}, "12a."},
      {{para({text("a"), br(), text("- b")})}, "a\n\\- b"},
      {{para({text("a - b 1. c")})}, "a - b 1. c"},
      {{para({bold({text("-x")}), text("-y")})}, "**-x**-y"},
      {{para({text("*~<>[\\]_`")})}, "\\*\\~\\<\\>\\[\\\\\\]\\_\\`"},
      {{para({text("#+()!\"'.,:;?@")})}, "#+()!\"'.,:;?@"},
      {{para({text("see http://x https:y MAILTO:z ahttp:")})},
       "see http\\://x https\\:y MAILTO\\:z ahttp\\:"},
      {{para({text(""), text("-")})}, "-"},
      {{para({italic({text("a")}), strike({text("b")}), code("*c*")})}, "_a_~~b~~`*c*`"},
      {{para({link("https://x"), link("https://y", {}), link("https://z", {{bold({text("b")})}})})},
       "<https://x>[](https://y)[**b**](https://z)"},
      {{para({user(id), channel(id), group(id), here(), everyone()})},
       "<@0f8fad5b-d9cb-469f-a165-70867728950e><#0f8fad5b-d9cb-469f-a165-70867728950e>"
       "<!group:0f8fad5b-d9cb-469f-a165-70867728950e><!here><!channel>"},
      {{list(false, 1, {{text("a")}, {text("- b")}})}, "- a\n- \\- b"},
      {{list(true, 999999998, {{text("a")}, {text("b")}, {text("c")}})},
       "999999998. a\n999999999. b\n999999999. c"},
      {{list(true, 4294967295u, {{text("a")}, {text("b")}})}, "999999999. a\n999999999. b"},
      {{quote({para({text("a")}), para({text("b")})})}, "> a\n>\n> b"},
      {{quote({})}, ">"},
      {{quote({code_block("x\n\n  y", "sh")})}, "> ```sh\n> x\n>\n>   y\n> ```"},
      {{code_block("", std::nullopt)}, "```\n\n```"},
      {{para({text("a")}), code_block("x", "c++"), para({text("b")})}, "a\n\n```c++\nx\n```\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_markdown(c.tree), c.text) << to_debug_text(c.tree);
}

TEST(MarkdownWriter, InlineFlagAndOutputSoFar) {
  std::string out = "xhttp";
  // The colon is escaped because `out` already ends in "http", so the writer must look at text
  // appended before the call and not just at its own argument.
  write_markdown_inline({text(":-a")}, out, true);
  EXPECT_EQ(out, "xhttp\\:-a");
  out.clear();
  write_markdown_inline({text("-a")}, out, false);
  EXPECT_EQ(out, "-a");
}

// A text of the given pieces, with no white space at either end.
std::string random_text(std::mt19937& rng, std::initializer_list<std::string_view> pieces) {
  // An initializer_list has no indexing, so the pieces are copied to a vector to be picked by
  // number.
  const std::vector<std::string_view> all(pieces);
  std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  std::string t;
  for (int i = length(rng); i > 0; --i) t.append(all[pick(rng)]);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  // Trimming can leave nothing, for example after drawing only " " pieces; "x" stands in so that
  // callers never get an empty text.
  return t.empty() ? std::string("x") : t;
}

TEST(MarkdownWriter, PlainTextSurvivesWriteThenParse) {
  // The fixed seed makes a failure repeatable, though uniform_int_distribution may draw other
  // values under another standard library.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string t =
        random_text(rng, {"*",      "_", "~", "`", "<", ">", "[",    "]",     "\\",    "-",
                          ".",      ":", "0", "7", "a", "Z", "http", "HTTPS", "s",     "//",
                          "mailto", "(", ")", "!", "@", "#", " ",    "h",     "\u00e9"});
    // The whole string is one text node, so its syntax characters are literal: a text of "*a*"
    // must come back as those three characters and not as styled text.
    const MarkdownBlocks tree = {para({text(t)})};
    const std::string written = write_markdown(tree);
    ASSERT_EQ(to_debug_text(parse_markdown(written)), to_debug_text(tree)) << written;
  }
}

// Writing any parsed tree and parsing it again gives the same tree.
TEST(MarkdownWriter, ParsedTreesSurviveWriteThenParse) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::mt19937 rng(77);
  for (int i = 0; i < 20000; ++i) {
    const std::string input =
        random_text(rng, {"*",       "**",        "_",       "~~",     "`",     "<",
                          ">",       "[",         "](",      ")",      "(",     "\\",
                          "- ",      "1. ",       ".",       ":",      "a",     "9",
                          "http://", "https://x", "mailto:", "\n",     "\n\n",  "\n> ",
                          "\n- ",    "\n```\n",   "```a\n",  " ",      "\t",    "<@" + id + ">",
                          "<!here>", "<#" + id,   "\xff",    "\u00a0", "\u00e9"});
    const MarkdownBlocks tree = parse_markdown(input);
    const std::string written = write_markdown(tree);
    // The written text may differ from the input, since one tree can have several spellings; just
    // the trees must match. The assertion ends the test at the first bad input and prints both
    // texts.
    ASSERT_EQ(to_debug_text(parse_markdown(written)), to_debug_text(tree))
        << "input: " << input << "\nwritten: " << written;
  }
}

}  // namespace
}  // namespace talvenor::common
