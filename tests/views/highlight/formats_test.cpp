/*
 * Checks the highlighting of formats that are not ordinary program code, one table per language.
 * Each case runs a snippet through `highlight_text` and compares the result with a written form of
 * the tokens: the kind followed by the quoted text, or the quoted text alone when it is plain.
 * Line breaks and quotes are escaped in that form, so the raw strings hold a backslash and an n
 * where the code has a real line break.
 */
#include <gtest/gtest.h>

#include <string>

#include "views/highlight/token_text.hpp"

namespace talvenor::views {
namespace {

// EXPECT, not ASSERT: a failing case is reported with its language and code, and the rest of the
// table still runs.
void expect_format_cases(std::string_view lang, std::initializer_list<HighlightCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(highlight_text(lang, c.code), c.tokens) << lang << ": " << c.code;
  }
}

// A string is a property when a colon follows, even on the next line. An unclosed string stops at
// the line break, so the stray quote before "]" opens a second one. Words count whole: "truex"
// stays plain.
TEST(CodeFormats, Json) {
  expect_format_cases(
      "json",
      {
          {"{\"a\" : 1}", R"-("{" property"\"a\"" " : " number"1" "}")-"},
          {"{\"a\"\n  : true, \"b\": [null, -2.5e3, truex]}",
           R"-("{" property"\"a\"" "\n  : " number"true" ", " property"\"b\"" ": [" number"null" ", " number"-2.5e3" ", truex]}")-"},
          {"[\"a\\\"\", \"b\nc\"]",
           R"-("[" string"\"a\\\"\"" ", " string"\"b" "\nc" string"\"]")-"},
          {"'x':1 -x", R"-(property"'x'" ":" number"1" " -x")-"},
          {"// c\n/* d", R"-(comment"// c" "\n" comment"/* d")-"},
      });
}

TEST(CodeFormats, Yaml) {
  expect_format_cases(
      "yaml",
      {
          {"# c\nkey: v\n  # d", R"-(comment"# c" "\n" property"key" ": v\n  " comment"# d")-"},
          {"key: a#b", R"-(property"key" ": a#b")-"},
          {"a: on\nb: Yes\nc: ~\nd: off!",
           R"-(property"a" ": " number"on" "\n" property"b" ": " number"Yes" "\n" property"c" ": " number"~" "\n" property"d" ": off!")-"},
          {"key with space: v", R"-(property"key with space" ": v")-"},
          {"---\n- x: 1 # n\n  - - 12:30",
           R"-(meta"---" "\n- " property"x" ": " number"1" " " comment"# n" "\n  - - " number"12:30")-"},
          {"\"q\": 'v' &a *b !!str x",
           R"-(property"\"q\"" ": " string"'v'" " " variable"&a" " " variable"*b" " " meta"!!str" " x")-"},
          {"'it''s': x", R"-(string"'it''s'" ": x")-"},  // no ":" behind the first quote
          {"k: [1.2.3, 0x1F, -3, abc, 1e]",
           R"-(property"k" ": [" number"1.2.3" ", " number"0x1F" ", " number"-3" ", abc, " number"1e" "]")-"},
          {"a: x #c\nb:c", R"-(property"a" ": x " comment"#c" "\nb:c")-"},
          {"url: http://x:80 # y", R"-(property"url" ": http://x:80 " comment"# y")-"},
          {"k: \"open\n...", R"-(property"k" ": " string"\"open" "\n" meta"...")-"},
          {"\u00e9: \u00fc\u00fc", "property\"\u00e9\" \": \u00fc\u00fc\""},
      });
}

// "<" opens a tag only before a name, so "a < b <1" is plain. A blank behind "=" leaves the
// attribute without a value: in ":b= c" the "c" becomes an attribute. A "<" inside an open tag
// starts the next tag, and an unclosed comment runs to the end.
TEST(CodeFormats, Markup) {
  expect_format_cases(
      "html",
      {
          {"&amp; &#x41; &averyverylongname; & x&;",
           R"-(number"&amp;" " " number"&#x41;" " &averyverylongname; & x&;")-"},
          {"<br/>", R"-(tag"<br/>")-"},
          {"<a href=\"x\" x=y>t</a>",
           R"-(tag"<a" " " attribute"href" "=" string"\"x\"" " " attribute"x" "=" string"y" tag">" "t" tag"</a>")-"},
          {"<!-- c --><!DOCTYPE html><![CDATA[x<y]]>",
           R"-(comment"<!-- c -->" meta"<!DOCTYPE html>" string"<![CDATA[x<y]]>")-"},
          {"a < b <1", R"-("a < b <1")-"},
          {"<div\n  class='x\ny'<p>",
           R"-(tag"<div" "\n  " attribute"class" "=" string"'x\ny'" tag"<p>")-"},
          {"<a @click=go :b= c>",
           R"-(tag"<a" " " attribute"@click" "=" string"go" " " attribute":b" "= " attribute"c" tag">")-"},
          {"<x", R"-(tag"<x")-"},
          {"<!-- open", R"-(comment"<!-- open")-"},
      });
  // A prefixed name such as "svg:rect" is one tag token, not split at the colon.
  expect_format_cases(
      "xml",
      {
          {"<?xml version=\"1.0\"?>\n<svg:rect x=\"1\"/>",
           R"-(meta"<?xml version=\"1.0\"?>" "\n" tag"<svg:rect" " " attribute"x" "=" string"\"1\"" tag"/>")-"},
      });
}

// "#y" in a selector is an attribute, while "#fff" in a value is a number. Without a blank behind
// the colon "color:red" reads as a tag with a pseudo-class; "x: " is a property. Surplus closing
// braces must not upset the nesting of what follows.
TEST(CodeFormats, Css) {
  expect_format_cases(
      "css",
      {
          {"a:hover { color:red }", R"-(tag"a" meta":hover" " { " tag"color" meta":red" " }")-"},
          {".x #y { color: #fff !important; }",
           R"-(attribute".x" " " attribute"#y" " { " property"color" ": " number"#fff" " " keyword"!important" "; }")-"},
          {"p { background: url(x.png) 10px 50% .5em; }",
           R"-(tag"p" " { " property"background" ": " function"url" "(x.png) " number"10px" " " number"50%" " " number".5em" "; }")-"},
          {"@media (x) {}", R"-(keyword"@media" " (" tag"x" ") {}")-"},
          {"/* c */ // d\n$v: 1",
           R"-(comment"/* c */" " " comment"// d" "\n" property"$v" ": " number"1")-"},
          {"a::before, b {x: 'a;b' //c\n}",
           R"-(tag"a" meta"::before" ", " tag"b" " {" property"x" ": " string"'a;b'" " //c\n}")-"},
          {"}} a { b { c: d } }", R"-("}} " tag"a" " { " tag"b" " { " property"c" ": d } }")-"},
      });
}

// File headers win over the line's first character: "--- a/x" is meta, "-old" deleted. The line
// break stays outside the token, so neighbouring deleted lines remain two tokens.
TEST(CodeFormats, Diff) {
  expect_format_cases(
      "diff",
      {
          {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n ctx",
           R"-(meta"--- a/x" "\n" meta"+++ b/x" "\n" meta"@@ -1 +1 @@" "\n" deleted"-old" "\n" inserted"+new" "\n ctx")-"},
          {"diff --git a b\nindex 1..2\n-a\n-b\n",
           R"-(meta"diff --git a b" "\n" meta"index 1..2" "\n" deleted"-a" "\n" deleted"-b" "\n")-"},
      });
}

// Instructions match in either case, but only at the start of a logical line: "FROM" behind a
// backslash and line break belongs to the RUN above it. After the blank line in the third case it
// is an instruction again. The arguments of RUN get shell colours, as with "echo" and "$HOME".
TEST(CodeFormats, Dockerfile) {
  expect_format_cases(
      "dockerfile",
      {
          {"FROM alpine AS base\nRUN apk add x \\\n  FROM y\nonbuild run z\n# c\nfoo bar",
           R"-(keyword"FROM" " alpine AS base\n" keyword"RUN" " apk add x \\\n  FROM y\n" keyword"onbuild" " run z\n" comment"# c" "\nfoo bar")-"},
          {"RUN echo $HOME -x # c",
           R"-(keyword"RUN" " " function"echo" " " variable"$HOME" " " attribute"-x" " " comment"# c")-"},
          {"\n\nFROM x \\ \n\nFROM y", R"-("\n\n" keyword"FROM" " x \\ \n\n" keyword"FROM" " y")-"},
          {"RUN a \\\nFROM b # c", R"-(keyword"RUN" " a \\\nFROM b " comment"# c")-"},
      });
}

}  // namespace
}  // namespace talvenor::views
