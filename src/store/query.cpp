/*
 * Turns what a user typed into text that SQLite can match: clean_user_query serves the LIKE search
 * of users, the other functions the full-text search of messages. fts_query joins all pieces as
 * prefix terms, while search_messages takes the pieces itself and, through ascii_index_term,
 * decides whether a piece can become a list of exact words. Pieces are views into the query, so
 * its buffer must outlive them.
 */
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
  // Counted in bytes after the wildcards are gone, so they do not use up the limit. Clearing,
  // unlike cutting, cannot split a UTF-8 character or search for something shorter than was typed.
  if (out.size() > kMaxUserQueryBytes) out.clear();
  return out;
}

std::vector<std::string_view> fts_pieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  auto flush = [&](std::size_t end) {
    // Two separators in a row leave end equal to piece_start, so nothing is added: "a, b" flushes
    // "a" at 1, nothing at 2 and "b" at the end.
    if (end > piece_start && pieces.size() < kMaxSearchTerms)
      pieces.push_back(query.substr(piece_start, end - piece_start));
  };
  while (pos < query.size() && pieces.size() < kMaxSearchTerms) {
    const std::size_t at = pos;
    auto ch = common::utf8_decode(query, pos);
    // Ill-formed bytes separate pieces too, so that every term is valid UTF-8.
    if (!ch.valid || common::is_white_space(ch.cp) || is_ascii_punctuation(ch.cp) ||
        is_c0_control(ch.cp)) {
      flush(at);
      piece_start = pos;
    }
  }
  // Takes the last piece, which no separator ended. When the loop stopped at the term limit, the
  // check inside flush keeps this call from adding one more.
  flush(pos);
  return pieces;
}

std::optional<std::string> fts_query(std::string_view query) {
  const auto pieces = fts_pieces(query);
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (auto piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    append_fts_term(out, piece, nullptr);
  }
  return out;
}

std::optional<std::string> ascii_index_term(std::string_view piece) {
  std::string term;
  term.reserve(piece.size());
  for (char c : piece) {
    if (c >= 'A' && c <= 'Z') {
      term.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      term.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return term;
}

void append_fts_term(std::string& match, std::string_view piece,
                     const std::vector<std::string>* words) {
  auto quoted = [&](std::string_view text) {
    match.push_back('"');
    for (char c : text) {
      if (c == '"') match.push_back('"');
      match.push_back(c);
    }
    match.push_back('"');
  };
  if (!words || words->empty()) {
    quoted(piece);
    match.push_back('*');
    return;
  }
  // AND binds tighter than OR in FTS5: without the parentheses, x AND "a" OR "b" would also match
  // rows that hold only b.
  if (words->size() > 1) match.push_back('(');
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i) match.append(" OR ");
    quoted((*words)[i]);
  }
  if (words->size() > 1) match.push_back(')');
}

}  // namespace talvenor::store
