#include <gtest/gtest.h>

#include <string>

#include "common/markdown/parser.hpp"

namespace talvenor::common {
namespace {

const std::string kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same id in capitals: the mention test feeds this one in and expects kUser, so ids are read
// in either case and shown in lower case.
const std::string kUserUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

struct InlineCase {
  std::string line;
  std::string tree;
};

void expect_cases(std::initializer_list<InlineCase> cases) {
  // The expectation does not stop the loop, so one run reports every failing row along with its
  // line.
  for (const auto& c : cases) EXPECT_EQ(to_debug_text(parse_inline_line(c.line)), c.tree) << c.line;
}

TEST(MarkdownInline, Emphasis) {
  // The delimiter that opens first takes its first valid closer, and anything crossing it stays
  // text: "**a _b** c_" gives bold "a _b" and then " c_". A space just inside a delimiter disables
  // it, and an underscore after a letter or digit cannot open, which protects snake_case names.
  // Single * and runs of three are not emphasis.
  expect_cases({
      {"**a**", R"-(B("a"))-"},
      {"*a*", R"-("*a*")-"},
      {"***a***", R"-("***a***")-"},
      {"_a_", R"-(I("a"))-"},
      {"__a__", R"-("__a__")-"},
      {"snake_case_name", R"-("snake_case_name")-"},
      {"x _a_ y", R"-("x " I("a") " y")-"},
      {"a _ b_", R"-("a _ b_")-"},
      {"~~a~~", R"-(S("a"))-"},
      {"~a~", R"-("~a~")-"},
      {"** a**", R"-("** a**")-"},
      {"**a **", R"-("**a **")-"},
      {"**a _b** c_", R"-(B("a _b") " c_")-"},
      {"**a~~b**c~~", R"-(B("a~~b") "c~~")-"},
      {"**a**b**", R"-(B("a") "b**")-"},
      {"**_~~x~~_**", R"-(B(I(S("x"))))-"},
      {"_a **b_ c**", R"-(I("a **b") " c**")-"},
      {"\\*\\*a\\*\\*", R"-("**a**")-"},
      {"\\a\\\\b", R"-("\\a\\b")-"},
      {"**\u00a0a**", "\"**\u00a0a**\""},  // a non-ASCII space does not open
      {"\u00e9_b_", "\"\u00e9_b_\""},      // nor does an underscore after a letter
      {"\u0663_b_", "\"\u0663_b_\""},      // or a digit of another script
      {"(_b_)", R"-("(" I("b") ")")-"},
      {"a\xff**b**\xc3", R"-("a\xFF" B("b") "\xC3")-"},  // ill-formed bytes are plain characters
      {"\xe2\x82_b_", R"-("\xE2\x82" I("b"))-"},
  });
}

TEST(MarkdownInline, CodeSpansAndEscapes) {
  // Backslashes are literal inside a code span, so in "`a\\`" the second backtick still closes it.
  // Outside, an escaped backtick opens no span, and a backslash before a character such as q is
  // kept.
  expect_cases({
      {"`**a**`", R"-(C"**a**")-"},
      {"``", R"-(C"")-"},
      {"`a", R"-("`a")-"},
      {"x `a\\` y", R"-("x " C"a\\" " y")-"},
      {"\\`a`", R"-("`a`")-"},
      {"a\\", R"-("a\\")-"},
      {"\\#\\!\\q", R"-("#!\\q")-"},
  });
}

TEST(MarkdownInline, Mentions) {
  // The id must fill the brackets exactly: one extra x makes the whole mention text. Unlike ids,
  // the words here and channel must be in lower case.
  expect_cases({
      {"<@" + kUserUpper + ">", "@" + kUser},
      {"<#" + kUser + ">", "#" + kUser},
      {"<!group:" + kUser + ">", "!group:" + kUser},
      {"<@123>", R"-("<@123>")-"},
      {"<!group:>", R"-("<!group:>")-"},
      {"<!group:" + kUser + "x>", "\"<!group:" + kUser + "x>\""},
      {"<!here> <!channel>", R"-(!here " " !channel)-"},
      {"<!HERE> <!Channel>", R"-("<!HERE> <!Channel>")-"},
      {"**<@" + kUser + ">**", "B(@" + kUser + ")"},
      {"a<@" + kUser + ">b", "\"a\" @" + kUser + " \"b\""},
  });
}

TEST(MarkdownInline, AngleAndBareLinks) {
  expect_cases({
      {"<https://example.com/x>", "L<https://example.com/x>"},
      {"<HTTP://A>", "L<HTTP://A>"},
      {"<https://a b>", R"-("<" L<https://a> " b>")-"},
      {"<ftp://a>", R"-("<ftp://a>")-"},
      {"<https://>", R"-("<https://>")-"},
      {"<mailto:x<y>", R"-("<" L<mailto:x> "<y>")-"},
      {"xhttps://a", R"-("xhttps://a")-"},
      {"see https://a.b/c.", R"-("see " L<https://a.b/c> ".")-"},
      {"https://a, b", R"-(L<https://a> ", b")-"},
      {"(https://a/b)", R"-("(" L<https://a/b> ")")-"},
      {"https://w/A_(b)", "L<https://w/A_(b)>"},
      {"https://w/A_(b))?!", R"-(L<https://w/A_(b)> ")?!")-"},
      {"Mailto:me@x.org: hi", R"-(L<Mailto:me@x.org> ": hi")-"},
      {"mailto:", R"-("mailto:")-"},
      {"mailto::", R"-("mailto::")-"},
      {"http://.", R"-("http://.")-"},
      {"http://x<y", R"-(L<http://x> "<y")-"},
      {"_http://x_", R"-("_" L<http://x_>)-"},
  });
}

TEST(MarkdownInline, BracketLinks) {
  // A label accepts emphasis and escapes, but mentions, code spans and addresses inside it stay
  // text, so links never nest here. The target needs a scheme, hence "a.com" fails. If the target
  // is broken by a space or not closed, the bracket part becomes text and the address is linked on
  // its own.
  expect_cases({
      {"[x](https://a)", R"-(L<https://a>("x"))-"},
      {"[x](a.com)", R"-("[x](a.com)")-"},
      {"[x] (https://a)", R"-("[x] (" L<https://a> ")")-"},
      {"[**b** y](https://a)", R"-(L<https://a>(B("b") " y"))-"},
      {"[<@" + kUser + ">](https://a)", "L<https://a>(\"<@" + kUser + ">\")"},
      {"[`c` https://b](https://a)", R"-(L<https://a>("`c` https://b"))-"},
      {"[](https://a)", "L<https://a>()"},
      {"[a\\]b](https://x)", R"-(L<https://x>("a]b"))-"},
      {"[a](https://x y)", R"-("[a](" L<https://x> " y)")-"},
      {"[a](https://x/<b>)z", R"-(L<https://x/<b>>("a") "z")-"},
      {"[a](https://x", R"-("[a](" L<https://x>)-"},
      {"[[a](https://x)", R"-(L<https://x>("[a"))-"},
      {"**[a](https://x)**", R"-(B(L<https://x>("a")))-"},
      {"[_a_](https://x)_", R"-(L<https://x>(I("a")) "_")-"},
  });
}

}  // namespace
}  // namespace talvenor::common
