#pragma once
// The code highlighter: a fenced code block's info text picks one of the known languages and the
// label shown above the block, and the code text is cut into coloured tokens whose texts, joined in
// order, give the code text back. Nothing fails: an unknown language falls back to generic rules,
// unterminated constructs run to the end of their line or of the text, and a text too large to
// colour (over 24 KiB) simply gets no tokens.
//
//   auto h = render_code_highlight("rust", "fn main");
//   // h.label == "Rust"; h.tokens == {keyword "fn", plain " ", function "main"}
//
// Pure functions: call them from any thread at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "views/code_token.hpp"

namespace talvenor::views {

enum class CodeLanguage : std::uint8_t {
  Rust,
  TypeScript,
  JavaScript,
  Python,
  Go,
  Java,
  Kotlin,
  Swift,
  C,
  Cpp,
  CSharp,
  Php,
  Ruby,
  Sql,
  Shell,
  Json,
  Yaml,
  Toml,
  Html,
  Xml,
  Css,
  Diff,
  Dockerfile,
  None,
};

// Larger code texts are shown without colours.
inline constexpr std::size_t kMaxHighlightBytes = 24576;

// The language's own label; empty for None, whose blocks are labelled with their info text.
std::string_view code_language_label(CodeLanguage language);

// A fence tag (trimmed, ASCII case ignored) to its language; unknown and empty tags give None.
CodeLanguage resolve_code_language(std::string_view tag);

struct CodeHighlight {
  std::optional<std::string> label;
  std::vector<CodeToken> tokens;
  friend bool operator==(const CodeHighlight&, const CodeHighlight&) = default;
};

// `info` is the text after the opening fence, absent when the fence has none.
CodeHighlight render_code_highlight(std::optional<std::string_view> info, std::string_view code);

}  // namespace talvenor::views
