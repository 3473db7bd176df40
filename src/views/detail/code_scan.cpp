/*
 * Colours source text in one left-to-right pass driven by a per-language rule table. Each step
 * offers the byte at the cursor to a fixed chain of recognisers, and the first that matches pushes
 * one span and moves the cursor to its end. The free functions find where a token ends or classify
 * a word, and keep no state. Spaces and punctuation push nothing; the gap is filled as Plain when
 * the next token arrives, so text behind the last token gets no span here. Between steps, only the
 * cursor, the line-start flag and the kind forced on the next word carry over.
 */
#include "views/detail/code_scan.hpp"

#include <algorithm>
#include <optional>

#include "common/unicode.hpp"

namespace talvenor::views::detail {

// Keeps the spans sorted, gapless from offset 0 and free of overlap. With spans ending at 4,
// pushing Keyword 6..9 first adds Plain 4..6; pushing 2..9 instead is clipped to 4..9. Empty
// ranges are dropped.
void push_span(CodeSpans& spans, TokenKind kind, std::size_t start, std::size_t end) {
  if (start >= end) return;
  const std::size_t last_end = spans.empty() ? 0 : spans.back().end;
  // The recursion goes one level deep, because the inner call starts exactly at last_end and finds
  // no gap.
  if (last_end < start) push_span(spans, TokenKind::Plain, last_end, start);
  start = std::max(start, last_end);
  if (start >= end) return;
  // Touching spans of one kind grow into one, so neighbouring Plain words and gaps share a span.
  if (!spans.empty() && spans.back().kind == kind && spans.back().end == start) {
    spans.back().end = end;
    return;
  }
  spans.push_back(CodeSpan{start, end, kind});
}

// Needs a valid index. For a non-ASCII byte the length is however far the decoder moved next.
std::size_t char_length(std::string_view text, std::size_t at) {
  if (!is_non_ascii(text[at])) return 1;
  std::size_t next = at;
  (void)common::utf8_decode(text, next);
  return next - at;
}

std::size_t line_end(std::string_view text, std::size_t from, std::size_t to) {
  // Cutting the view at to bounds the search, while offsets stay relative to the whole text.
  const std::size_t lf = text.substr(0, to).find('\n', from);
  return lf == std::string_view::npos ? to : lf;
}

// Needs at <= to: the subtraction is unsigned and would wrap to a huge length otherwise.
bool starts_at(std::string_view text, std::size_t at, std::size_t to, std::string_view marker) {
  return to - at >= marker.size() && text.compare(at, marker.size(), marker) == 0;
}

std::size_t scan_word(std::string_view text, std::size_t from, std::size_t to) {
  while (from < to && is_word_char(text[from])) ++from;
  return from;
}

// Deliberately loose: letters, digits and underscores all belong, which covers suffixes and hex
// digits. "1.5e-3f" is one number, while "1..5" stops after the 1 because the first dot has no
// digit behind it.
std::size_t scan_number(std::string_view text, std::size_t from, std::size_t to) {
  // Hex is noted because e is a digit there: "0xE+1" must end before the plus, whereas "1E+1"
  // includes it.
  const bool hex =
      to - from >= 2 && text[from] == '0' && (text[from + 1] == 'x' || text[from + 1] == 'X');
  std::size_t i = from;
  while (i < to) {
    const char c = text[i];
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_') {
      ++i;
    } else if (c == '.' && i + 1 < to && is_ascii_digit(text[i + 1])) {
      ++i;
    } else if ((c == '+' || c == '-') && i > from && !hex &&
               (text[i - 1] == 'e' || text[i - 1] == 'E')) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// Starts on the opening quote and returns the offset behind the closing one. An unclosed string
// ends at its line feed, or at to when multiline is set or no line feed follows.
std::size_t scan_quoted(std::string_view text, std::size_t at, std::size_t to, char quote,
                        bool multiline, bool escapes) {
  std::size_t i = at + 1;
  while (i < to) {
    const char c = text[i];
    if (escapes && c == '\\') {
      // A one-line string must still stop at the line feed a backslash stands before.
      i += (!multiline && i + 1 < to && text[i + 1] == '\n') ? 1 : 2;
      continue;
    }
    if (c == quote) return i + 1;
    if (c == '\n' && !multiline) return i;
    ++i;
  }
  // An escape at the very end can carry i past to, so the limit is returned rather than i.
  return to;
}

// Returns the offset behind the closing quote, or 0 for no character literal. 0 cannot be a real
// result, since a match ends at least three bytes behind at. This separates 'a' from a label such
// as 'a followed by a space.
std::size_t scan_char_literal(std::string_view text, std::size_t at, std::size_t to) {
  const std::size_t first = at + 1;
  if (first >= to || text[first] == '\n' || text[first] == '\'') return 0;
  if (text[first] == '\\') {
    // The escaped byte, then the closing quote within the 13 bytes behind the backslash.
    if (first + 1 >= to || text[first + 1] == '\n') return 0;
    const std::size_t last = std::min(to, first + 14);
    // Starting behind the escaped byte lets an escaped quote pass without being taken for the
    // closing one.
    for (std::size_t i = first + 2; i < last; ++i) {
      if (text[i] == '\'') return i + 1;
      if (text[i] == '\n') return 0;
    }
    return 0;
  }
  const std::size_t close = first + char_length(text, first);
  // A multi-byte character may reach past to, hence the bound check before the closing quote is
  // read.
  return close < to && text[close] == '\'' ? close + 1 : 0;
}

// Returns the word's class bits, or 0 if it is not in the table. The index is an open-addressing
// hash table: its size must be a power of two for the mask to work, and at least one slot must be
// empty or the probe for an unknown word would not end.
std::uint8_t word_classes(const LanguageRules& rules, std::string_view word) {
  if (word.size() > rules.longest_word || rules.word_index.empty()) return 0;
  std::array<char, 32> folded{};
  // Only the looked-up word is folded, so a case-insensitive table must hold its words in lower
  // case to be matched.
  if (rules.case_insensitive) {
    if (word.size() > folded.size()) return 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    word = std::string_view(folded.data(), word.size());
  }
  const std::size_t mask = rules.word_index.size() - 1;
  for (std::size_t slot = word_hash(word) & mask;; slot = (slot + 1) & mask) {
    const WordSlot& s = rules.word_index[slot];
    if (s.word.empty()) return 0;
    // Comparing the whole word settles hash collisions; a different word just moves the probe on,
    // wrapping at the end of the table.
    if (s.word == word) return s.classes;
  }
}

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One run of the generic scanner over [from, to).
class RuleScan {
 public:
  // Rules and spans are held by reference and must outlive the scan.
  RuleScan(const LanguageRules& rules, std::string_view text, std::size_t from, std::size_t to,
           CodeSpans& spans)
      : r_(rules), text_(text), from_(from), to_(to), spans_(spans), i_(from) {}

  void run() {
    while (i_ < to_) step();
  }

 private:
  // Lookahead that yields NUL past to_, so recognisers can peek several bytes without bounds
  // checks of their own.
  char at(std::size_t i) const { return i < to_ ? text_[i] : '\0'; }

  // Ends a token that starts at the cursor. The end must lie beyond i_, otherwise run would not
  // advance.
  void push(TokenKind kind, std::size_t end) {
    push_span(spans_, kind, i_, end);
    line_start_ = false;
    i_ = end;
  }

  void step() {
    const char c = text_[i_];
    // Blanks leave line_start_ alone, so an indented directive or key still counts as first on its
    // line.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
      return;
    }
    if (c == '\n') {
      ++i_;
      line_start_ = true;
      return;
    }
    const bool after_space = i_ == from_ || is_code_space(text_[i_ - 1]);
    // The order matters. Comments go first so their contents are not coloured, keys precede quotes
    // because a key may contain quoted parts, and triple quotes precede single ones, which would
    // read the first two marks as an empty string.
    if (line_comment(c, after_space) || block_comment() || hash(c) || at_sign(c) || ini_key(c) ||
        triple_quote(c) || quote(c) || variable_or_option(c, after_space) || number(c) || word(c)) {
      return;
    }
    ++i_;  // punctuation (every non-ASCII byte starts a word)
    line_start_ = false;
  }

  bool line_comment(char c, bool after_space) {
    for (std::string_view marker : r_.line_comments) {
      if (c != marker[0] || !starts_at(text_, i_, to_, marker)) continue;
      // With this rule, "a#b" holds no comment but "a #b" does. Markers must not be empty, since
      // their first byte is read above.
      if (r_.hash_comment_needs_space && marker == "#" && !after_space) return false;
      push(TokenKind::Comment, line_end(text_, i_, to_));
      return true;
    }
    return false;
  }

  bool block_comment() {
    const std::string_view open = r_.block_comment_open;
    const std::string_view close = r_.block_comment_close;
    if (open.empty() || !starts_at(text_, i_, to_, open)) return false;
    std::size_t j = i_ + open.size();
    std::size_t depth = 1;
    std::size_t end = to_;
    while (j < to_) {
      if (r_.nested_block_comments && starts_at(text_, j, to_, open)) {
        ++depth;
        j += open.size();
      } else if (starts_at(text_, j, to_, close)) {
        j += close.size();
        if (--depth == 0) {
          end = j;
          break;
        }
      } else {
        ++j;
      }
    }
    push(TokenKind::Comment, end);
    return true;
  }

  bool hash(char c) {
    if (c != '#') return false;
    if (r_.preprocessor && line_start_) {
      push(TokenKind::Meta, line_end(text_, i_, to_));
      return true;
    }
    if (r_.attributes && (at(i_ + 1) == '[' || (at(i_ + 1) == '!' && at(i_ + 2) == '['))) {
      // Lands just behind the opening bracket: i_ + 2 for "#[" and i_ + 3 for "#![", which is why
      // depth starts at 1.
      std::size_t j = i_ + (at(i_ + 1) == '[' ? 1 : 2) + 1;
      std::size_t depth = 1;
      while (j < to_ && depth > 0) {
        const char d = text_[j];
        if (d == '"') {
          // Strings are skipped whole so that a bracket inside one does not change the depth.
          j = scan_quoted(text_, j, to_, '"', true, true);
          continue;
        }
        if (d == '[') ++depth;
        if (d == ']') --depth;
        ++j;
      }
      push(TokenKind::Meta, j);
      return true;
    }
    if (r_.hash_words && is_ident_start(at(i_ + 1))) {
      push(TokenKind::Meta, scan_word(text_, i_ + 1, to_));
      return true;
    }
    return false;
  }

  bool at_sign(char c) {
    if (c != '@' || i_ + 1 >= to_) return false;
    const char next = text_[i_ + 1];
    if (r_.verbatim_strings && next == '"') {
      std::size_t j = i_ + 2;
      std::size_t end = to_;
      while (j < to_) {
        if (text_[j] == '"') {
          // A doubled quote stands for a quote inside the string, and a backslash has no special
          // meaning. @"a""b" is therefore one token of seven bytes.
          if (at(j + 1) != '"') {
            end = j + 1;
            break;
          }
          j += 2;
        } else {
          ++j;
        }
      }
      push(TokenKind::String, end);
      return true;
    }
    if (r_.at_variables) {
      // Accepts one or two signs before the name. If no name follows, the annotation rule below
      // still gets its turn.
      const std::size_t name = next == '@' ? i_ + 2 : i_ + 1;
      if (is_ident_start(at(name))) {
        push(TokenKind::Variable, scan_word(text_, name, to_));
        return true;
      }
    }
    if (r_.annotations && is_ident_start(next)) {
      std::size_t j = scan_word(text_, i_ + 1, to_);
      while (at(j) == '.' && is_ident_start(at(j + 1))) j = scan_word(text_, j + 1, to_);
      push(TokenKind::Meta, j);
      return true;
    }
    return false;
  }

  bool ini_key(char c) {
    if (!r_.ini_keys || !line_start_) return false;
    const std::size_t eol = line_end(text_, i_, to_);
    if (c == '[') {
      // Taking the last bracket on the line covers "[[x]]" whole. The search begins at the start
      // of the text, so a hit before i_ belongs to earlier text and is rejected.
      const std::size_t close = text_.substr(0, eol).rfind(']');
      push(TokenKind::Type, close == std::string_view::npos || close < i_ ? eol : close + 1);
      return true;
    }
    std::size_t j = i_;
    std::size_t key_end = i_;
    bool key_char = false;
    while (j < eol) {
      const char d = text_[j];
      if (is_word_char(d) || d == '-' || d == '.') {
        key_char = true;
        // key_end trails j so blanks before the equals sign stay out of the span: for "a.b = 1"
        // the key ends at 3 while j reaches 4.
        key_end = ++j;
      } else if (d == ' ' || d == '\t') {
        ++j;
      } else if (d == '"' || d == '\'') {
        j = scan_quoted(text_, j, eol, d, false, d == '"');
        key_end = j;
      } else {
        break;
      }
    }
    // Requires at least one bare key character, so a key made solely of quoted parts is left to
    // the string rules. A double equals sign is a comparison, not an assignment.
    if (j < eol && text_[j] == '=' && at(j + 1) != '=' && key_char) {
      push(TokenKind::Property, key_end);
      return true;
    }
    return false;
  }

  bool triple_quote(char c) {
    if (!r_.triple_quotes) return false;
    // Three single quotes count only where single quotes delimit strings.
    if (c != '"' && !(c == '\'' && r_.char_literals == CharLiterals::Strings)) return false;
    const char mark[3] = {c, c, c};
    const std::string_view marks(mark, 3);
    if (!starts_at(text_, i_, to_, marks)) return false;
    push(TokenKind::String, triple_end(i_ + 3, marks));
    return true;
  }

  std::size_t triple_end(std::size_t from, std::string_view marks) const {
    const std::size_t close = text_.substr(0, to_).find(marks, from);
    return close == std::string_view::npos ? to_ : close + 3;
  }

  bool quote(char c) {
    if (c == '\'') {
      switch (r_.char_literals) {
        case CharLiterals::Strings:
          push(TokenKind::String, scan_quoted(text_, i_, to_, '\'', false, true));
          return true;
        case CharLiterals::Chars:
        case CharLiterals::CharsAndLabels:
          // The literal is tried before the label, because 'a' also begins like one. If both fail,
          // step passes the quote as punctuation.
          if (const std::size_t end = scan_char_literal(text_, i_, to_)) {
            push(TokenKind::String, end);
            return true;
          }
          if (r_.char_literals == CharLiterals::CharsAndLabels && is_ident_start(at(i_ + 1))) {
            push(TokenKind::Meta, scan_word(text_, i_ + 1, to_));
            return true;
          }
          return false;
        case CharLiterals::None:
          return false;
      }
    }
    if (c == '"') {
      push(TokenKind::String, scan_quoted(text_, i_, to_, '"', r_.multiline_strings, true));
      return true;
    }
    if (c == '`' && r_.backtick_strings) {
      push(TokenKind::String, scan_quoted(text_, i_, to_, '`', true, true));
      return true;
    }
    return false;
  }

  bool variable_or_option(char c, bool after_space) {
    if (c == '$' && r_.dollar_variables && i_ + 1 < to_) {
      const char next = text_[i_ + 1];
      if (next == '{') {
        const std::size_t close = text_.substr(0, to_).find('}', i_ + 2);
        push(TokenKind::Variable, close == std::string_view::npos ? to_ : close + 1);
        return true;
      }
      if (is_ident_start(next)) {
        push(TokenKind::Variable, scan_word(text_, i_ + 1, to_));
        return true;
      }
      // Special parameters are one character long, so "$10" gives the variable "$1" and then the
      // number 0.
      if (is_ascii_digit(next) ||
          std::string_view("!#$*-?@").find(next) != std::string_view::npos) {
        push(TokenKind::Variable, i_ + 2);
        return true;
      }
      return false;
    }
    if (c == ':' && r_.colon_symbols) {
      const char before = i_ > from_ ? text_[i_ - 1] : '\0';
      // Excludes "a:b" and both colons of "::b", leaving names such as ":id".
      if (before != ':' && !is_word_char(before) && is_ident_start(at(i_ + 1))) {
        push(TokenKind::Variable, scan_word(text_, i_ + 1, to_));
        return true;
      }
      return false;
    }
    // Requiring space in front keeps subtraction such as "a-b" out, and "-5" fails because a
    // letter or second dash must follow.
    if (c == '-' && r_.dash_options && after_space &&
        (at(i_ + 1) == '-' || is_ascii_letter(at(i_ + 1)))) {
      std::size_t j = i_ + 1;
      while (j < to_ && (is_word_char(text_[j]) || text_[j] == '-')) ++j;
      push(TokenKind::Attribute, j);
      return true;
    }
    return false;
  }

  bool number(char c) {
    const bool digit = is_ascii_digit(c);
    // A leading dot makes a number in ".5", but not in "a.5" or after another dot, so in "1..5"
    // both dots stay punctuation.
    const bool dot_digit = c == '.' && is_ascii_digit(at(i_ + 1)) &&
                           !(i_ > from_ && (text_[i_ - 1] == '.' || is_word_char(text_[i_ - 1])));
    if (!digit && !dot_digit) return false;
    push(TokenKind::Number, scan_number(text_, i_, to_));
    return true;
  }

  bool word(char c) {
    if (!is_ident_start(c)) return false;
    const std::size_t end = scan_word(text_, i_, to_);
    const std::string_view w = text_.substr(i_, end - i_);
    // The forced kind is taken and cleared before anything can return, so it affects just the next
    // word, even if that word turns out to be a keyword or string prefix.
    const std::optional<TokenKind> forced = forced_;
    forced_.reset();
    // Tried before the table lookup, since the prefix letters belong to the string.
    if (raw_string(w, end) || prefixed_string(w, end)) return true;
    const std::uint8_t classes = word_classes(r_, w);
    // Classes are ranked: keyword, literal, then type. A declared name or call gets its colour
    // only if the table puts the word in none of these.
    if (classes & kKeywordWord) {
      if (classes & kFunctionAfterWord) {
        forced_ = TokenKind::Function;
      } else if (classes & kTypeAfterWord) {
        forced_ = TokenKind::Type;
      }
      push(TokenKind::Keyword, end);
      return true;
    }
    if (classes & kLiteralWord) {
      push(TokenKind::Number, end);
      return true;
    }
    if (classes & kTypeWord) {
      push(TokenKind::Type, end);
      return true;
    }
    // The check for an equals sign keeps "a!=b" from reading as a macro call.
    const bool bang = r_.macro_bang && at(end) == '!' && at(end + 1) != '=';
    TokenKind kind = TokenKind::Plain;
    if (forced) {
      kind = *forced;
    } else if (bang || called(end) || (classes & kBuiltinWord)) {
      kind = TokenKind::Function;
    } else if (r_.caps_heuristic && c >= 'A' && c <= 'Z') {
      // Capitals alone decide here: "MAX_SIZE" is coloured as a constant with the Number kind,
      // "Foo" as a type, and a lone "T" as a type because constants need two characters.
      kind = w.size() >= 2 && std::all_of(w.begin(), w.end(),
                                          [](char x) {
                                            return (x >= 'A' && x <= 'Z') || is_ascii_digit(x) ||
                                                   x == '_';
                                          })
                 ? TokenKind::Number
                 : TokenKind::Type;
    }
    push(kind, kind == TokenKind::Function && bang ? end + 1 : end);
    return true;
  }

  // A word followed by optional spaces and tabs and then "(".
  bool called(std::size_t end) const {
    while (end < to_ && (text_[end] == ' ' || text_[end] == '\t')) ++end;
    return at(end) == '(';
  }

  bool raw_string(std::string_view w, std::size_t end) {
    if (!r_.raw_strings || (w != "r" && w != "br" && w != "cr")) return false;
    std::size_t j = end;
    while (j < to_ && text_[j] == '#') ++j;
    // Without a quote behind the hashes this is an ordinary word, as in "r#name".
    if (at(j) != '"') return false;
    const std::size_t hashes = j - end;
    std::size_t close = to_;
    for (std::size_t k = j + 1; k < to_; ++k) {
      if (text_[k] != '"') continue;
      // The string closes at a quote followed by as many hashes as opened it. In r##"a"#b"## the
      // middle quote has one hash and is passed over.
      std::size_t h = 0;
      while (h < hashes && at(k + 1 + h) == '#') ++h;
      if (h == hashes) {
        close = k + 1 + hashes;
        break;
      }
    }
    push(TokenKind::String, close);
    return true;
  }

  // The prefix must touch its quote and match a listed one entirely; the span then covers prefix
  // and string together.
  bool prefixed_string(std::string_view w, std::size_t end) {
    if (r_.string_prefixes.empty()) return false;
    const char q = at(end);
    if (q != '"' && q != '\'') return false;
    if (std::none_of(r_.string_prefixes.begin(), r_.string_prefixes.end(),
                     [&](std::string_view p) { return equals_ignoring_ascii_case(p, w); })) {
      return false;
    }
    const char mark[3] = {q, q, q};
    const std::string_view marks(mark, 3);
    std::size_t string_end = 0;
    if (r_.triple_quotes && starts_at(text_, end, to_, marks)) {
      string_end = triple_end(end + 3, marks);
    } else if (q == '"') {
      string_end = scan_quoted(text_, end, to_, '"', r_.multiline_strings, true);
    } else if (r_.char_literals == CharLiterals::Strings) {
      string_end = scan_quoted(text_, end, to_, '\'', false, true);
    } else {
      string_end = scan_char_literal(text_, end, to_);
      // When no literal closes, the prefix and its quote are still coloured, which keeps the scan
      // moving.
      if (string_end == 0) string_end = end + 1;
    }
    push(TokenKind::String, string_end);
    return true;
  }

  const LanguageRules& r_;
  std::string_view text_;
  // Kept beside the cursor so that looking back does not read bytes before the range.
  std::size_t from_;
  std::size_t to_;
  CodeSpans& spans_;
  std::size_t i_;
  bool line_start_ = true;
  // Set by a keyword that announces a function or type name, and consumed by the next word.
  std::optional<TokenKind> forced_;
};

}  // namespace

// Offsets are relative to the whole text, which must contain [from, to). Nothing is remembered
// between calls, so a comment or string opened before from is not recognised as such. New spans
// are appended, and parts overlapping spans already present are clipped.
void scan_with_rules(const LanguageRules& rules, std::string_view text, std::size_t from,
                     std::size_t to, CodeSpans& spans) {
  RuleScan(rules, text, from, to, spans).run();
}

}  // namespace talvenor::views::detail
