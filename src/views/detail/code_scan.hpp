#pragma once
// The pieces every code scanner shares: the span list that keeps spans ordered, gap-free and
// merged, the small scanners of words, numbers, quoted strings and character literals, and the
// generic scanner driven by a language's rule table (views/detail/code_rules.hpp holds the tables).
//
//   CodeSpans spans;
//   scan_with_rules(*code_rules_for(CodeLanguage::Rust), "fn main", 0, 7, spans);
//   // [0,2) keyword, [2,3) plain, [3,7) function
//
// Every scanner moves by whole characters outside the ASCII range (all non-ASCII bytes are word
// characters), so no span border falls inside a character of well-formed text.
//
// Pure functions over the caller's span list: any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "views/code_token.hpp"

namespace talvenor::views::detail {

struct CodeSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  TokenKind kind = TokenKind::Plain;
  friend bool operator==(const CodeSpan&, const CodeSpan&) = default;
};
using CodeSpans = std::vector<CodeSpan>;

// Appends [start, end) of kind behind the last span: a gap before it becomes plain, an overlap
// is cut off, and a span of the last span's kind that touches it extends it.
void push_span(CodeSpans& spans, TokenKind kind, std::size_t start, std::size_t end);

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
constexpr bool is_word_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || is_non_ascii(c);
}
constexpr bool is_ident_start(char c) { return is_ascii_letter(c) || c == '_' || is_non_ascii(c); }
// Space, tab, line feed, carriage return and form feed.
constexpr bool is_code_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The byte length of the character at `at` (at least one), as the UTF-8 decoder reads it.
std::size_t char_length(std::string_view text, std::size_t at);
// The position where the line holding `from` ends (its line feed, or `to`).
std::size_t line_end(std::string_view text, std::size_t from, std::size_t to);
// Whether `marker` stands at `at` within [at, to).
bool starts_at(std::string_view text, std::size_t at, std::size_t to, std::string_view marker);

std::size_t scan_word(std::string_view text, std::size_t from, std::size_t to);
std::size_t scan_number(std::string_view text, std::size_t from, std::size_t to);
// The end of the string whose quote is at `at`: behind its closing quote, before the line feed
// of an unterminated one-line string, or `to`.
std::size_t scan_quoted(std::string_view text, std::size_t at, std::size_t to, char quote,
                        bool multiline, bool escapes);
// The end of the character literal whose quote is at `at` (both quotes included), or 0 when no
// literal starts there.
std::size_t scan_char_literal(std::string_view text, std::size_t at, std::size_t to);

// What a word of a rule table is; a word may be several.
enum WordClass : std::uint8_t {
  kKeywordWord = 1,
  kTypeWord = 2,
  kLiteralWord = 4,
  kBuiltinWord = 8,
  kFunctionAfterWord = 16,
  kTypeAfterWord = 32,
};

struct WordSlot {
  std::string_view word;  // empty: a free slot
  std::uint8_t classes = 0;
};

constexpr std::uint32_t word_hash(std::string_view word) {
  std::uint32_t h = 2166136261u;
  for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

enum class CharLiterals : std::uint8_t {
  Strings,         // a single quote opens a one-line string
  Chars,           // a single quote opens a character literal only
  CharsAndLabels,  // as Chars, and a quote before a word is a lifetime or label
  None,            // single quotes mean nothing
};

using WordList = std::span<const std::string_view>;

struct LanguageRules {
  std::string_view block_comment_open;  // empty: no block comments
  std::string_view block_comment_close;
  WordList line_comments;
  WordList string_prefixes;
  WordList keywords;
  WordList types;
  WordList literals;
  WordList builtins;
  WordList function_after;
  WordList type_after;
  CharLiterals char_literals = CharLiterals::Strings;
  bool hash_comment_needs_space = false;
  bool nested_block_comments = false;
  bool multiline_strings = false;
  bool backtick_strings = false;
  bool triple_quotes = false;
  bool raw_strings = false;
  bool verbatim_strings = false;
  bool preprocessor = false;
  bool attributes = false;
  bool hash_words = false;
  bool annotations = false;
  bool at_variables = false;
  bool dollar_variables = false;
  bool colon_symbols = false;
  bool macro_bang = false;
  bool dash_options = false;
  bool case_insensitive = false;
  bool caps_heuristic = false;
  bool ini_keys = false;
  // The word lists as one open-addressed hash table (a power of two in size, keys lower-case
  // where case_insensitive), built at compile time by make_word_index.
  std::span<const WordSlot> word_index;
  std::size_t longest_word = 0;
};

template <std::size_t N>
struct WordIndex {
  std::array<WordSlot, N> slots{};
  std::size_t longest = 0;
};

// Folds every list into one table; a word in two lists gets both classes. A case-insensitive
// table's words must be written in small letters (a capital one fails the constant evaluation).
template <std::size_t N>
constexpr WordIndex<N> make_word_index(std::array<WordList, 6> lists, bool case_insensitive) {
  static_assert((N & (N - 1)) == 0, "the table size is a power of two");
  constexpr std::uint8_t kClasses[6] = {kKeywordWord, kTypeWord,          kLiteralWord,
                                        kBuiltinWord, kFunctionAfterWord, kTypeAfterWord};
  WordIndex<N> index;
  std::size_t used = 0;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    for (std::string_view word : lists[l]) {
      if (word.empty()) throw "empty word";
      if (case_insensitive) {
        for (char c : word) {
          if (c >= 'A' && c <= 'Z') throw "a case-insensitive word list holds a capital letter";
        }
      }
      if (word.size() > index.longest) index.longest = word.size();
      std::size_t slot = word_hash(word) & (N - 1);
      while (!index.slots[slot].word.empty() && index.slots[slot].word != word) {
        slot = (slot + 1) & (N - 1);
      }
      if (index.slots[slot].word.empty()) {
        if (++used * 2 > N) throw "word index too small";
        index.slots[slot].word = word;
      }
      index.slots[slot].classes |= kClasses[l];
    }
  }
  return index;
}

// The classes of a word in the rule table (0 for none), by the table's case rule.
std::uint8_t word_classes(const LanguageRules& rules, std::string_view word);

// Scans [from, to) of text by the rules and appends its spans.
void scan_with_rules(const LanguageRules& rules, std::string_view text, std::size_t from,
                     std::size_t to, CodeSpans& spans);

}  // namespace talvenor::views::detail
