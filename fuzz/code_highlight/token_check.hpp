#pragma once
// What every highlighting must give, whatever the input: the token texts join to the code text,
// no token is empty, no two neighbours share a kind, and no token border falls inside a character
// as the UTF-8 decoder reads the text. Shared by the fuzz target and the property test.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "views/code_token.hpp"

namespace talvenor::views {

// Empty when the tokens are sound; otherwise what is wrong.
inline std::string check_code_tokens(std::string_view code, const std::vector<CodeToken>& tokens) {
  std::vector<bool> boundary(code.size() + 1, false);
  for (std::size_t pos = 0; pos < code.size();) {
    boundary[pos] = true;
    (void)common::utf8_decode(code, pos);
  }
  boundary[code.size()] = true;
  std::size_t at = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const CodeToken& t = tokens[i];
    const std::string where = "token " + std::to_string(i) + " at byte " + std::to_string(at);
    if (t.text.empty()) return where + " is empty";
    if (i > 0 && tokens[i - 1].kind == t.kind) return where + " has its neighbour's kind";
    if (code.substr(at, t.text.size()) != t.text) return where + " is not the code text";
    at += t.text.size();
    if (!boundary[at]) return where + " ends inside a character";
  }
  if (at != code.size()) return "the tokens end at byte " + std::to_string(at);
  return {};
}

}  // namespace talvenor::views
