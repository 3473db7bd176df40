#include "store/query.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace talvenor::store {

namespace {

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// FTS5 ends a quoted term at a NUL ("unterminated string"); no control character is part of a word.
bool is_c0_control(char32_t c) { return c <= 0x1F; }

}  // namespace

std::string clean_user_query(std::string_view query) {
  std::string out;
  for (char c : common::trim_white_space(query))
    if (c != '%' && c != '_') out.push_back(c);
  if (out.size() > kMaxUserQueryBytes) out.clear();
  return out;
}

std::optional<std::string> fts_query(std::string_view query) {
  std::string out;
  std::size_t terms = 0;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  auto flush = [&](std::size_t end) {
    if (end > piece_start && terms < kMaxSearchTerms) {
      if (terms++) out.push_back(' ');
      out.push_back('"');
      out.append(query.substr(piece_start, end - piece_start));
      out.append("\"*");
    }
  };
  while (pos < query.size() && terms < kMaxSearchTerms) {
    const std::size_t at = pos;
    auto ch = common::utf8_decode(query, pos);
    // Ill-formed bytes separate pieces too, so that every term is valid UTF-8.
    if (!ch.valid || common::is_white_space(ch.cp) || is_ascii_punctuation(ch.cp) ||
        is_c0_control(ch.cp)) {
      flush(at);
      piece_start = pos;
    }
  }
  flush(pos);
  if (terms == 0) return std::nullopt;
  return out;
}

}  // namespace talvenor::store
