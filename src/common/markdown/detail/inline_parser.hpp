#pragma once
// The inline level of the markdown parser. One instance keeps its working buffers across the lines
// of one message, so a message costs a few allocations rather than a few per line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/markdown/model.hpp"

namespace talvenor::common::detail {

class InlineParser {
 public:
  // parse_inline_line of one trimmed line.
  MarkdownInlines parse_line(std::string_view line);
  // Appends the nodes of the line to out, which must not end with a Text node.
  void parse_line_into(std::string_view line, MarkdownInlines& out);

 private:
  // Positions are byte offsets into the line. Every character that a rule looks for is ASCII, and
  // each byte of a longer character carries that character's class, so the classes of the
  // characters before and after any position read in one step.
  using Pos = std::uint32_t;

  enum class DelimKind : std::uint8_t { Bold, Italic, Strike };
  enum class Pairing : std::uint8_t { None, Opener, Closer };

  struct Token {
    enum class Kind : std::uint8_t { Text, Node, Delim } kind = Kind::Text;
    DelimKind delim_kind = DelimKind::Bold;
    Pairing pairing = Pairing::None;
    bool can_open = false;
    bool can_close = false;
    bool raw = false;  // Text: [a, b) of the line rather than of text_
    char ch = 0;
    Pos a = 0;  // Text: [a, b) of text_; Node: index into nodes_; Delim: the run length
    Pos b = 0;
  };

  struct LinkSpan {
    Pos close = 0;  // the "]"
    Pos url_begin = 0;
    Pos url_end = 0;  // the ")"
  };

  void prepare(std::string_view line);
  void parse_inline(Pos start, Pos end, bool in_label, std::vector<Token>& out);
  void resolve_delimiters(std::vector<Token>& tokens, MarkdownInlines& out);

  bool angle_bracket(Pos p, Pos end, Pos& after);
  bool bare_link(Pos p, Pos end, Pos& after);
  bool bracket_link(Pos p, Pos end, LinkSpan& span);
  bool code_span(Pos p, Pos end, Pos& after);

  // Length of the scheme prefix at a when [a, b) starts with one and goes on after it, else 0.
  Pos match_autolink_scheme(Pos a, Pos b) const;
  bool equals(Pos a, Pos b, std::string_view ascii) const {
    return line_.substr(a, b - a) == ascii;
  }
  std::uint8_t byte(Pos i) const { return static_cast<std::uint8_t>(line_[i]); }
  std::uint8_t cls(Pos i) const;

  // "First position at or after k" look-ups. Each remembers its last answer: within a line the
  // scan asks at rising positions, so every look-up costs constant time on average and no part
  // of the line is searched twice.
  struct NextCache {
    Pos from = 0;
    Pos found = 0;  // no target in [from, found); found is a target or the end
    bool valid = false;
  };
  template <class Find>
  Pos next(NextCache& cache, Pos k, Find find) {
    if (!cache.valid || k < cache.from || k > cache.found) cache = {k, find(k), true};
    return cache.found;
  }
  Pos next_char(NextCache& cache, Pos k, char c);
  Pos next_backtick(Pos k) { return next_char(backtick_, k, '`'); }
  Pos next_gt(Pos k) { return next_char(gt_, k, '>'); }
  Pos next_rparen(Pos k) { return next_char(rparen_, k, ')'); }
  Pos next_rbracket(Pos k);  // a "]" without escape mark
  Pos next_white(Pos k);
  Pos next_link_stop(Pos k);  // white space, "<" or ">"
  // Running counts of "(" and ")" from the start of the line, extended as far as asked.
  void count_parens_to(Pos e);

  std::string_view line_;
  Pos n_ = 0;
  bool ascii_ = true;
  std::vector<std::uint8_t> cls_;  // filled only for a line that is not all ASCII
  NextCache backtick_, gt_, rparen_, rbracket_, white_, link_stop_;
  Pos escape_scan_ = 0;  // the escape marks are known for the positions before this
  bool escaped_next_ = false;
  std::vector<Pos> count_lparen_, count_rparen_;  // sizes grow with the positions asked

  std::string text_;                   // the texts of the tokens, escapes resolved
  std::vector<MarkdownInline> nodes_;  // the finished nodes of the tokens
  std::vector<Token> tokens_;
  std::vector<Token> label_tokens_;
};

}  // namespace talvenor::common::detail
