#pragma once
// The inline level of the markdown parser. One instance keeps its working buffers across the lines
// of one message, so a message costs a few allocations rather than a few per line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/markdown/model.hpp"

namespace talvenor::common::detail {

class InlineParser {
 public:
  // parse_inline_line of one trimmed line.
  MarkdownInlines parse_line(std::string_view line);
  // Appends the nodes of the line to out (which must not end with a Text node).
  void parse_line_into(std::string_view line, MarkdownInlines& out);

 private:
  using Pos = std::uint32_t;

  enum class DelimKind : std::uint8_t { Bold, Italic, Strike };
  enum class Pairing : std::uint8_t { None, Opener, Closer };

  struct Token {
    enum class Kind : std::uint8_t { Text, Node, Delim } kind = Kind::Text;
    DelimKind delim_kind = DelimKind::Bold;
    Pairing pairing = Pairing::None;
    bool can_open = false;
    bool can_close = false;
    char ch = 0;
    Pos len = 0;
    std::string text;
    std::optional<MarkdownInline> node;
  };

  void prepare(std::string_view line);
  void parse_inline(Pos start, Pos end, bool in_label, std::vector<Token>& out);
  void resolve_delimiters(std::vector<Token>& tokens, MarkdownInlines& out);

  std::optional<MarkdownInline> angle_bracket(Pos p, Pos end, Pos& after) const;
  std::optional<MarkdownInline> bare_link(Pos p, Pos start, Pos end, Pos& after) const;
  std::optional<MarkdownInline> bracket_link(Pos p, Pos end, Pos& after);
  std::optional<MarkdownInline> code_span(Pos p, Pos end, Pos& after) const;

  // Length of the scheme prefix at a when [a, b) starts with one and goes on after it, else 0.
  Pos match_autolink_scheme(Pos a, Pos b) const;
  std::optional<Uuid> mention_id(Pos a, Pos b) const;
  bool equals(Pos a, Pos b, std::string_view ascii) const;
  std::string_view bytes(Pos a, Pos b) const { return line_.substr(off_[a], off_[b] - off_[a]); }
  Pos count(const Pos* counts, Pos a, Pos b) const { return counts[b] - counts[a]; }

  std::string_view line_;
  Pos n_ = 0;
  std::vector<Pos> off_;           // byte offset of each position, and the size at n_
  std::vector<std::uint8_t> ch_;   // the ASCII character, or 0x80 for anything else
  std::vector<std::uint8_t> cls_;  // white space, alphanumeric and escape-mark bits
  std::vector<Pos> tables_;
  // "first at or after k" tables (n_ when none) and running counts, all of n_ + 1 entries
  Pos* next_backtick_ = nullptr;
  Pos* next_gt_ = nullptr;
  Pos* next_rparen_ = nullptr;
  Pos* next_rbracket_ = nullptr;   // a "]" without escape mark
  Pos* next_link_stop_ = nullptr;  // white space, "<" or ">"
  Pos* count_white_ = nullptr;
  Pos* count_lt_ = nullptr;
  Pos* count_lparen_ = nullptr;
  Pos* count_rparen_ = nullptr;
  std::vector<Token> tokens_;
  std::vector<Token> label_tokens_;
};

}  // namespace talvenor::common::detail
