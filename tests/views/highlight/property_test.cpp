// Highlighting random code: whatever the language and the text, the tokens join to the text,
// neighbours differ in kind, no token splits a character, and nothing fails.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "code_highlight/token_check.hpp"
#include "views/highlight.hpp"

namespace talvenor::views {
namespace {

// One tag of every language, an unknown tag (the none rules) and an empty one.
constexpr std::string_view kTags[] = {
    "rs",   "ts",  "js",  "py",   "go",         "java", "kt",   "swift", "c",
    "cpp",  "cs",  "php", "rb",   "sql",        "sh",   "json", "yaml",  "toml",
    "html", "xml", "css", "diff", "dockerfile", "foo",  "",
};

// Pieces that open, close or border the constructs the scanners know, and characters of two to
// four bytes to stand beside them.
constexpr std::string_view kPieces[] = {
    "\"",         "'",      "`",      "#",      "-",       "--",       ":",         "::",
    "\n",         "\r\n",   " ",      "\t",     "\\",      "/*",       "*/",        "//",
    "<",          ">",      "</",     "/>",     "<!--",    "-->",      "<![CDATA[", "]]>",
    "<?",         "&",      ";",      "&amp;",  "=",       "{",        "}",         "[",
    "]",          "(",      ")",      "$",      "${",      "@",        "@@",        "!",
    "!important", "0x",     "1.5e-3", ".",      "r#\"",    "\"#",      "b'",        "\"\"\"",
    "'''",        "---",    "...",    "+++",    "@@ ",     "+",        "*",         "~",
    ",",          "|",      "fn",     "def",    "class",   "struct",   "SELECT",    "FROM",
    "RUN",        "let",    "true",   "null",   "MAX",     "Foo",      "x",         "key",
    "a.b",        "-la",    "'a'",    "'\\n'",  "'static", "println!", "\u00e9",    "\u20ac",
    "\U0001F600", "\u00a0", "\u3000", "\u00b2", "\u0663",  "\u2028",
};

std::string random_snippet(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::string out;
  for (std::size_t n = length(rng); n > 0; --n) out += kPieces[piece(rng)];
  return out;
}

// Random well-formed UTF-8 of one to four bytes a character, with ASCII punctuation mixed in.
std::string random_utf8(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(0, 60);
  std::uniform_int_distribution<int> width(1, 4);
  std::string out;
  for (int n = length(rng); n > 0; --n) {
    char32_t cp = 0;
    switch (width(rng)) {
      case 1:
        cp = std::uniform_int_distribution<char32_t>(0x09, 0x7E)(rng);
        break;
      case 2:
        cp = std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng);
        break;
      case 3:
        cp = std::uniform_int_distribution<char32_t>(0x800, 0xFFFD)(rng);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x20AC;
        break;
      default:
        cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng);
    }
    common::append_utf8(out, cp);
  }
  return out;
}

void expect_sound(std::string_view tag, const std::string& code) {
  const CodeHighlight h = render_code_highlight(
      tag.empty() ? std::nullopt : std::optional<std::string_view>(tag), code);
  if (code.empty()) {
    EXPECT_TRUE(h.tokens.empty());
    return;
  }
  const std::string fault = check_code_tokens(code, h.tokens);
  EXPECT_EQ(fault, "") << "tag \"" << tag << "\", code: " << code;
}

TEST(CodeHighlightProperty, SnippetsInEveryLanguage) {
  std::mt19937 rng(20261217);
  for (std::string_view tag : kTags) {
    for (int i = 0; i < 300; ++i) expect_sound(tag, random_snippet(rng));
  }
}

TEST(CodeHighlightProperty, RandomUtf8) {
  std::mt19937 rng(7);
  for (std::string_view tag : kTags) {
    for (int i = 0; i < 100; ++i) expect_sound(tag, random_utf8(rng) + random_snippet(rng));
  }
}

// Ill-formed bytes are no text the service sends, but they must not break the invariants either.
TEST(CodeHighlightProperty, IllFormedBytes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::string_view tag : kTags) {
    for (int i = 0; i < 100; ++i) {
      std::string code = random_snippet(rng);
      for (int n = byte(rng) % 8; n > 0; --n) {
        code.insert(byte(rng) % (code.size() + 1), 1, static_cast<char>(0x80 | byte(rng)));
      }
      expect_sound(tag, code);
    }
  }
}

}  // namespace
}  // namespace talvenor::views
