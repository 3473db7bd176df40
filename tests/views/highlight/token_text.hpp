#pragma once
// The compact notation of the highlighter tests: each token as its kind and its quoted text,
// plain tokens as the quoted text alone, separated by spaces:
//   keyword"fn" " " function"main"

#include <string>
#include <string_view>
#include <vector>

#include "views/highlight.hpp"

namespace talvenor::views {

inline std::string quoted_token_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

inline std::string tokens_text(const std::vector<CodeToken>& tokens) {
  constexpr std::string_view kNames[] = {
      "",     "keyword", "type",      "function", "string",   "number",   "comment",
      "meta", "tag",     "attribute", "property", "variable", "inserted", "deleted"};
  std::string out;
  for (const CodeToken& t : tokens) {
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<std::size_t>(t.kind)];
    out += quoted_token_text(t.text);
  }
  return out;
}

// The tokens of `code` highlighted as the fence tag `lang`.
inline std::string highlight_text(std::string_view lang, std::string_view code) {
  return tokens_text(render_code_highlight(lang, code).tokens);
}

struct HighlightCase {
  std::string code;
  std::string tokens;
};

}  // namespace talvenor::views
