/*
 * Checks how the info text of a code block becomes a language and a label, and how tokens are
 * written as JSON. Known tags give the language's own spelling, unknown text is kept trimmed, and
 * blank text gives no label.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "views/highlight.hpp"

namespace talvenor::views {
namespace {

// An empty `info` means the block had none, which differs from an empty string, though both expect
// no label.
struct LabelCase {
  std::optional<std::string> info;
  std::optional<std::string> label;
};

TEST(CodeHighlightLabel, FromInfoText) {
  const LabelCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" Rust ", "Rust"},
      {"RS", "Rust"},
      {"C", "C"},
      {"c++", "C++"},
      {"C#", "C#"},
      {"ContainerFile", "Dockerfile"},
      {"foo", "foo"},
      {"  foo bar ", "foo bar"},
      {"p", "p"},  // only whole tags match: not "postgresql"
      {"\u00a0json\u3000", "JSON"},
      {"RUST\u0130", "RUST\u0130"},  // only ASCII letters fold
  };
  for (const LabelCase& c : cases) {
    // The view points into `cases`, which outlives the call.
    const std::optional<std::string_view> info =
        c.info ? std::optional<std::string_view>(*c.info) : std::nullopt;
    EXPECT_EQ(render_code_highlight(info, "x").label, c.label) << c.info.value_or("(none)");
  }
}

// Blanks and case are ignored, but the whole tag must match; unknown and empty tags both give
// None.
TEST(CodeHighlightLabel, ResolvesTagsOnly) {
  EXPECT_EQ(resolve_code_language("p"), CodeLanguage::None);
  EXPECT_EQ(resolve_code_language("postgresql"), CodeLanguage::Sql);
  EXPECT_EQ(resolve_code_language(" Svelte\t"), CodeLanguage::Html);
  EXPECT_EQ(resolve_code_language("svg"), CodeLanguage::Xml);
  EXPECT_EQ(resolve_code_language("conf"), CodeLanguage::Toml);
  EXPECT_EQ(resolve_code_language(""), CodeLanguage::None);
  EXPECT_EQ(resolve_code_language("shellsessions"), CodeLanguage::None);
}

// The limit is inclusive: kMaxHighlightBytes bytes still give tokens, one more gives none, and the
// label does not depend on it.
TEST(CodeHighlightLabel, SizeLimitKeepsLabel) {
  const auto empty = render_code_highlight("json", "");
  EXPECT_EQ(empty.label, "JSON");
  EXPECT_TRUE(empty.tokens.empty());
  const auto large = render_code_highlight("json", std::string(kMaxHighlightBytes + 1, '1'));
  EXPECT_EQ(large.label, "JSON");
  EXPECT_TRUE(large.tokens.empty());
  EXPECT_FALSE(render_code_highlight("json", std::string(kMaxHighlightBytes, '1')).tokens.empty());
}

// The kind is written as a lower-case word, so readers of the JSON depend on these names.
TEST(CodeToken, WritesKindText) {
  std::string out;
  codec::write_json_record(CodeToken{TokenKind::Function, "main"}, out);
  EXPECT_EQ(out, R"({"kind":"function","text":"main"})");
  out.clear();
  codec::write_json_record(CodeToken{TokenKind::Deleted, "-x"}, out);
  EXPECT_EQ(out, R"({"kind":"deleted","text":"-x"})");
}

}  // namespace
}  // namespace talvenor::views
