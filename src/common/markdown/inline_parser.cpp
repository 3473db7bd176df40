/*
 * Turns one line of text into a list of inline nodes in two stages, working on byte positions. A
 * left-to-right scan cuts the line into tokens for text, finished nodes and delimiter runs; a
 * second stage pairs the delimiters and builds the nested result. Tokens refer to the line, text_
 * and nodes_ by offset or index, so prepare must reset that state before the scan, and the
 * contents must last until the nodes are built. The link, mention and code helpers look ahead with
 * searches that answer n_ when nothing is found.
 */
#include "common/markdown/detail/inline_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/markdown/parser.hpp"
#include "common/unicode.hpp"

namespace talvenor::common::detail {
namespace {

// Separate bits, so one byte can hold both classes and a test is a single mask.
enum : std::uint8_t { kWhite = 1, kAlnum = 2 };

constexpr bool is_ascii_punct(int c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Indexed by the raw byte. Entries from 0x80 up stay zero or false, so no byte of a multi-byte
// character can start a rule, be escaped or end a link.
struct AsciiTables {
  std::array<std::uint8_t, 256> cls{};
  std::array<bool, 256> special{};  // characters where a rule may start
  std::array<bool, 256> punct{};
  std::array<bool, 256> cut{};  // cut from the end of a bare link
  std::array<bool, 256> link_stop{};
};

constexpr AsciiTables make_tables() {
  AsciiTables t;
  for (int c = 0x09; c <= 0x0D; ++c) t.cls[c] = kWhite;
  t.cls[' '] = kWhite;
  for (int c = 'a'; c <= 'z'; ++c) t.cls[c] = kAlnum;
  for (int c = 'A'; c <= 'Z'; ++c) t.cls[c] = kAlnum;
  for (int c = '0'; c <= '9'; ++c) t.cls[c] = kAlnum;
  // The letters h and m are here in both cases because a bare link starts with its scheme, which
  // is matched without regard to case.
  for (char c : std::string_view("\\<hHmM[`*_~")) t.special[static_cast<std::uint8_t>(c)] = true;
  for (int c = 0; c < 128; ++c) t.punct[c] = is_ascii_punct(c);
  for (char c : std::string_view("!\"',.:;?")) t.cut[static_cast<std::uint8_t>(c)] = true;
  t.link_stop['<'] = t.link_stop['>'] = true;
  return t;
}
constexpr AsciiTables kTables = make_tables();

// Eight bytes at a time: every line is checked before it is parsed.
bool all_ascii(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<std::uint8_t>(s[i]);
  return (high & 0x8080808080808080u) == 0;
}

constexpr std::uint8_t ascii_lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// Joins text to a preceding Text node, so the pieces "a", an unpaired "**" and "b" come out as the
// single text "a**b".
void append_text(MarkdownInlines& list, std::string_view text) {
  if (!list.empty()) {
    if (auto* last = std::get_if<MarkdownInline::Text>(&list.back().value)) {
      last->text.append(text);
      return;
    }
  }
  list.push_back(MarkdownInline::Text{std::string(text)});
}

}  // namespace

MarkdownInlines InlineParser::parse_line(std::string_view line) {
  MarkdownInlines out;
  parse_line_into(line, out);
  return out;
}

void InlineParser::parse_line_into(std::string_view line, MarkdownInlines& out) {
  if (line.empty()) return;
  // Positions are 32-bit; a longer line (far beyond any message limit) is kept as plain text.
  if (line.size() >= std::numeric_limits<Pos>::max()) {
    append_text(out, line);
    return;
  }
  // Must come before the scan: it empties text_ and nodes_, into which the tokens of this line
  // will point.
  prepare(line);
  tokens_.clear();
  parse_inline(0, n_, false, tokens_);
  resolve_delimiters(tokens_, out);
}

// On an ASCII line cls_ is not filled and may still hold an earlier line's classes, so code
// outside prepare should ask here rather than read cls_.
std::uint8_t InlineParser::cls(Pos i) const { return ascii_ ? kTables.cls[byte(i)] : cls_[i]; }

void InlineParser::prepare(std::string_view line) {
  // Only a view is kept, so the caller's bytes must outlive the parse; the finished nodes own
  // copies.
  line_ = line;
  n_ = static_cast<Pos>(line.size());
  backtick_ = gt_ = rparen_ = rbracket_ = white_ = link_stop_ = NextCache{};
  escape_scan_ = 0;
  escaped_next_ = false;
  count_lparen_.clear();
  count_rparen_.clear();
  text_.clear();
  nodes_.clear();
  ascii_ = all_ascii(line);
  if (nodes_.capacity() == 0) nodes_.reserve(8);
  if (ascii_) return;
  // Ill-formed UTF-8 is taken one byte at a time, each an ordinary character of no class; the
  // bytes are kept as they are.
  cls_.resize(line.size() + 1);
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto b = static_cast<std::uint8_t>(line[pos]);
    if (b < 0x80) {
      cls_[pos++] = kTables.cls[b];
      continue;
    }
    const std::size_t begin = pos;
    const Utf8Char c = utf8_decode(line, pos);
    std::uint8_t k = 0;
    if (!c.valid) {
      // The decoder may have moved pos further, so it is set back to take exactly one byte.
      pos = begin + 1;
    } else {
      k = static_cast<std::uint8_t>((is_white_space(c.cp) ? kWhite : 0) |
                                    (is_alphanumeric(c.cp) ? kAlnum : 0));
    }
    // Every byte of a character gets its class, not just the first. The scan looks at cls(p - 1),
    // which after a two-byte letter is its second byte, and must still see a letter there.
    std::fill(cls_.begin() + static_cast<std::ptrdiff_t>(begin),
              cls_.begin() + static_cast<std::ptrdiff_t>(pos), k);
  }
  cls_[line.size()] = 0;
}

// Searches to the end of the line, not of the caller's range, so callers must compare the result
// with their own end.
InlineParser::Pos InlineParser::next_char(NextCache& cache, Pos k, char c) {
  return next(cache, k, [&](Pos from) {
    const void* hit = from < n_ ? std::memchr(line_.data() + from, c, n_ - from) : nullptr;
    return hit ? static_cast<Pos>(static_cast<const char*>(hit) - line_.data()) : n_;
  });
}

InlineParser::Pos InlineParser::next_rbracket(Pos k) {
  return next(rbracket_, k, [&](Pos from) {
    for (Pos i = from; i < n_;) {
      const void* hit = std::memchr(line_.data() + i, ']', n_ - i);
      if (!hit) return n_;
      const auto at = static_cast<Pos>(static_cast<const char*>(hit) - line_.data());
      // The escape marks come from one walk from the start of the line: a backslash before ASCII
      // punctuation marks it and the walk goes on after it, so of two backslashes only the second
      // is marked. The walk only ever goes forward.
      if (escape_scan_ > at) {
        // The bracket lies behind the walk, so it starts over: whether a place is escaped depends
        // on what comes before it.
        escape_scan_ = 0;
        escaped_next_ = false;
      }
      bool marked = false;
      while (escape_scan_ <= at) {
        const Pos j = escape_scan_;
        // The walk stops on the bracket without consuming it, so a later search can resume here
        // with the mark intact. In "a\]b]" the bracket at 2 is marked, the walk goes on from 2,
        // clears the mark, and finds the one at 4 unmarked.
        if (j == at) {
          marked = escaped_next_;
          break;
        }
        if (escaped_next_) {
          escaped_next_ = false;
        } else if (byte(j) == '\\' && j + 1 < n_ && kTables.punct[byte(j + 1)]) {
          escaped_next_ = true;
        }
        ++escape_scan_;
      }
      if (!marked) return at;
      i = at + 1;
    }
    return n_;
  });
}

InlineParser::Pos InlineParser::next_white(Pos k) {
  return next(white_, k, [&](Pos from) {
    Pos i = from;
    while (i < n_ && !(cls(i) & kWhite)) ++i;
    return i;
  });
}

InlineParser::Pos InlineParser::next_link_stop(Pos k) {
  return next(link_stop_, k, [&](Pos from) {
    Pos i = from;
    while (i < n_ && !kTables.link_stop[byte(i)] && !(cls(i) & kWhite)) ++i;
    return i;
  });
}

// Entry i counts the parentheses in [0, i), so the count within [a, b) is the difference of two
// entries. The tables grow only as far as asked and keep what they have, so repeated calls for one
// line never recount a byte.
void InlineParser::count_parens_to(Pos e) {
  if (count_lparen_.empty()) {
    count_lparen_.push_back(0);
    count_rparen_.push_back(0);
  }
  for (auto i = static_cast<Pos>(count_lparen_.size() - 1); i < e; ++i) {
    count_lparen_.push_back(count_lparen_[i] + (byte(i) == '('));
    count_rparen_.push_back(count_rparen_[i] + (byte(i) == ')'));
  }
}

// Scans [start, end) once and appends its tokens to out in line order. Inside a label only escapes
// and delimiters count. That also limits the recursion to one level, which matters because the
// label's tokens share a single buffer.
void InlineParser::parse_inline(Pos start, Pos end, bool in_label, std::vector<Token>& out) {
  if (out.capacity() == 0) out.reserve(16);
  const auto* s = reinterpret_cast<const std::uint8_t*>(line_.data());
  // The open text run is the stretch [run, p) of the line, after the part of it that escapes made
  // go through text_ ([text_begin, text_.size())). Most runs hold no escape and are never copied.
  auto text_begin = static_cast<Pos>(text_.size());
  Pos run = start;
  auto take_raw = [&](Pos upto) {
    if (upto > run) text_.append(line_.data() + run, upto - run);
    run = upto;
  };
  // Ends the open run at upto. Without escapes the token is a raw range of the line, and an empty
  // run gives no token; otherwise the rest is copied and the token is a range of text_. For "a\*b"
  // the pieces "a", "*" and "b" are gathered into "a*b".
  auto close_text = [&](Pos upto) {
    Token tok;
    tok.kind = Token::Kind::Text;
    if (text_.size() == text_begin) {
      if (upto <= run) return;
      tok.raw = true;
      tok.a = run;
      tok.b = upto;
    } else {
      take_raw(upto);
      tok.a = text_begin;
      tok.b = static_cast<Pos>(text_.size());
      text_begin = tok.b;
    }
    run = upto;
    out.push_back(tok);
  };

  Pos p = start;
  while (p < end) {
    while (p < end && !kTables.special[s[p]]) ++p;
    if (p >= end) break;
    const std::uint8_t c = s[p];
    if (c == '\\') {
      if (p + 1 < end && kTables.punct[s[p + 1]]) {
        take_raw(p);
        // The escaped character goes straight to the text and p passes over it, so it cannot start
        // a rule. The backslash itself is dropped.
        text_.push_back(static_cast<char>(s[p + 1]));
        p += 2;
        run = p;
      } else {
        ++p;
      }
      continue;
    }
    if (c == '*' || c == '_' || c == '~') {
      Pos r = p;
      while (r < end && s[r] == c) ++r;
      const Pos len = r - p;
      // The whole run is measured first and only the exact length counts: "*" and "***" stay text
      // rather than being split into a shorter delimiter and a rest.
      const bool delim = (c == '*' && len == 2) || (c == '_' && len == 1) || (c == '~' && len == 2);
      if (!delim) {
        p = r;
        continue;
      }
      const bool has_prev = p > start;
      const bool has_next = r < end;
      // A delimiter opens only before and closes only after something that is not white space, so
      // "a ** b" does neither. The edges of the range count as nothing there, which for a label
      // means its brackets are not seen.
      bool can_open = has_next && !(cls(r) & kWhite);
      bool can_close = has_prev && !(cls(p - 1) & kWhite);
      if (c == '_') {
        // Underscores inside words stay text.
        can_open = can_open && !(has_prev && (cls(p - 1) & kAlnum));
        // In "snake_case" the letter before stops the underscore from opening and the letter after
        // stops it from closing.
        can_close = can_close && !(has_next && (cls(r) & kAlnum));
      }
      close_text(p);
      Token tok;
      tok.kind = Token::Kind::Delim;
      tok.delim_kind = c == '*'   ? DelimKind::Bold
                       : c == '_' ? DelimKind::Italic
                                  : DelimKind::Strike;
      tok.ch = static_cast<char>(c);
      // For a delimiter a is the run length, needed to write the characters back if it finds no
      // partner.
      tok.a = len;
      tok.can_open = can_open;
      tok.can_close = can_close;
      out.push_back(tok);
      p = r;
      run = p;
      continue;
    }
    if (in_label) {
      ++p;
      continue;
    }
    // A helper that returns true has added exactly one node and set after past its source;
    // bracket_link only reports a span, and its node is added here. When the result is false,
    // after is ignored.
    Pos after = p;
    bool made = false;
    switch (c) {
      case '<':
        made = angle_bracket(p, end, after);
        break;
      case '`':
        made = code_span(p, end, after);
        break;
      case '[': {
        LinkSpan span;
        if (bracket_link(p, end, span)) {
          // The pending text has to be closed before the label is parsed, since the label appends
          // to the same text_ and would end up in the middle of it.
          close_text(p);
          // The label's tokens take their texts after the ones closed so far.
          label_tokens_.clear();
          parse_inline(p + 1, span.close, true, label_tokens_);
          MarkdownInlines label;
          resolve_delimiters(label_tokens_, label);
          // The label may have added to text_, so the next outer run starts behind it.
          text_begin = static_cast<Pos>(text_.size());
          nodes_.push_back(MarkdownInline::Link{
              std::string(line_.substr(span.url_begin, span.url_end - span.url_begin)),
              std::move(label)});
          after = span.url_end + 1;
          made = true;
        }
        break;
      }
      default:
        // A link never starts inside a word.
        made = !(p > start && (cls(p - 1) & kAlnum)) && bare_link(p, end, after);
        break;
    }
    if (!made) {
      // A character that began nothing stays in the open run as text, and the scan tries again
      // from the next byte.
      ++p;
      continue;
    }
    // After a bracket link the text is already closed, so this call adds no token.
    close_text(p);
    Token tok;
    tok.kind = Token::Kind::Node;
    tok.a = static_cast<Pos>(nodes_.size() - 1);
    out.push_back(tok);
    p = after;
    run = p;
  }
  close_text(end);
}

// Needs at least one byte after the scheme, so a bare "mailto:" gives 0. Only the input is
// lowered, as the listed schemes are lower case already.
InlineParser::Pos InlineParser::match_autolink_scheme(Pos a, Pos b) const {
  for (std::string_view scheme :
       {std::string_view("https://"), std::string_view("http://"), std::string_view("mailto:")}) {
    const auto len = static_cast<Pos>(scheme.size());
    if (b - a <= len) continue;
    bool match = true;
    for (Pos i = 0; i < len && match; ++i)
      match = ascii_lower(byte(a + i)) == static_cast<std::uint8_t>(scheme[i]);
    if (match) return len;
  }
  return 0;
}

// Tries the content up to the first ">" as a mention, a group word and last a link. A "#" or "@"
// whose id does not parse fails at once, because no later form starts with those characters. On
// failure the "<" stays text.
bool InlineParser::angle_bracket(Pos p, Pos end, Pos& after) {
  const Pos q = next_gt(p + 1);
  if (q >= end) return false;
  const Pos a = p + 1, b = q;
  after = q + 1;
  auto mention = [&](Pos from, auto make) {
    if (auto id = parse_mention_uuid(line_.substr(from, b - from))) {
      nodes_.push_back(make(*id));
      return true;
    }
    return false;
  };
  if (a < b && byte(a) == '#')
    return mention(a + 1, [](Uuid id) { return MarkdownInline::ChannelMention{id}; });
  if (a < b && byte(a) == '@')
    return mention(a + 1, [](Uuid id) { return MarkdownInline::UserMention{id}; });
  if (equals(a, b, "!here")) {
    nodes_.push_back(MarkdownInline::Here{});
    return true;
  }
  if (equals(a, b, "!channel")) {
    nodes_.push_back(MarkdownInline::Everyone{});
    return true;
  }
  // The length is checked first so that the seven-byte comparison stays within the brackets.
  if (b - a >= 7 && equals(a, a + 7, "!group:"))
    return mention(a + 7, [](Uuid id) { return MarkdownInline::GroupMention{id}; });
  // No ">" lies before b, so the first white space, "<" or ">" from a shows both tests at once.
  if (match_autolink_scheme(a, b) == 0 || next_link_stop(a) < b) return false;
  nodes_.push_back(MarkdownInline::Link{std::string(line_.substr(a, b - a)), std::nullopt});
  return true;
}

bool InlineParser::bare_link(Pos p, Pos end, Pos& after) {
  const Pos scheme = match_autolink_scheme(p, end);
  if (scheme == 0) return false;
  Pos e = std::min(next_link_stop(p), end);
  // Trims the end one byte at a time, since removing one character can expose another. A tail of
  // "a_(b))." first loses the dot, then one parenthesis because two close and only one opens, and
  // stops at "a_(b)" where the counts are equal.
  while (e > p) {
    const std::uint8_t c = byte(e - 1);
    if (kTables.cut[c]) {
      --e;
      continue;
    }
    if (c != ')') break;
    count_parens_to(e);
    if (count_rparen_[e] - count_rparen_[p] <= count_lparen_[e] - count_lparen_[p]) break;
    --e;
  }
  // Trimming can eat all that followed the scheme, and then there is no link.
  if (e - p <= scheme) return false;
  after = e;
  nodes_.push_back(MarkdownInline::Link{std::string(line_.substr(p, e - p)), std::nullopt});
  return true;
}

// Checks the whole shape before anything is built, so a failure leaves text_ and nodes_ unchanged.
// The address ends at the first ")", so it cannot contain one.
bool InlineParser::bracket_link(Pos p, Pos end, LinkSpan& span) {
  const Pos close = next_rbracket(p + 1);
  if (close >= end || close + 1 >= end || byte(close + 1) != '(') return false;
  const Pos a = close + 2;
  const Pos b = next_rparen(a);
  if (b >= end || match_autolink_scheme(a, b) == 0 || next_white(a) < b) return false;
  span = {close, a, b};
  return true;
}

// The content is copied as it stands, backslashes included. Two adjacent backticks give a node
// with empty text.
bool InlineParser::code_span(Pos p, Pos end, Pos& after) {
  const Pos q = next_backtick(p + 1);
  if (q >= end) return false;
  after = q + 1;
  nodes_.push_back(MarkdownInline::Code{std::string(line_.substr(p + 1, q - p - 1))});
  return true;
}

void InlineParser::resolve_delimiters(std::vector<Token>& tokens, MarkdownInlines& out) {
  // Pairing. A kind is pushed only when none of it is open, so the stack holds at most three.
  std::array<std::size_t, 3> stack{};
  std::size_t depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& tok = tokens[i];
    if (tok.kind != Token::Kind::Delim) continue;
    // Closing is tried before opening, so in "a**b**c", where both runs could do either, the
    // second one ends the first.
    if (tok.can_close) {
      std::size_t s = depth;
      while (s > 0 && tokens[stack[s - 1]].delim_kind != tok.delim_kind) --s;
      if (s > 0) {
        tokens[stack[s - 1]].pairing = Pairing::Opener;
        tok.pairing = Pairing::Closer;
        // Drops the partner and whatever was opened after it; those inner openers stay unpaired
        // and become text. In "**a _b**" the underscore is dropped, giving bold "a _b".
        depth = s - 1;
        continue;
      }
    }
    if (tok.can_open) {
      bool open = false;
      for (std::size_t s = 0; s < depth; ++s)
        open = open || tokens[stack[s]].delim_kind == tok.delim_kind;
      if (!open) stack[depth++] = i;
    }
  }

  // Building. Pairs nest properly, so a stack of lists mirrors them.
  std::array<MarkdownInlines, 3> nested;
  std::array<DelimKind, 3> kinds{};
  std::size_t level = 0;
  // Growing to at least twice the capacity keeps the cost low when many lines are appended to one
  // list.
  if (out.capacity() < out.size() + tokens.size())
    out.reserve(std::max(out.size() + tokens.size(), 2 * out.capacity()));
  auto top = [&]() -> MarkdownInlines& { return level == 0 ? out : nested[level - 1]; };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    switch (tok.kind) {
      case Token::Kind::Text:
        append_text(top(),
                    (tok.raw ? line_ : std::string_view(text_)).substr(tok.a, tok.b - tok.a));
        break;
      case Token::Kind::Node:
        // The node is moved out, so each one can be placed only once.
        top().push_back(std::move(nodes_[tok.a]));
        break;
      case Token::Kind::Delim:
        if (tok.pairing == Pairing::Opener) {
          nested[level].clear();
          kinds[level] = tok.delim_kind;
          ++level;
        } else if (tok.pairing == Pairing::Closer) {
          // The children are taken and the level lowered before top() is asked again, so the new
          // node lands in the enclosing list and not in its own.
          MarkdownInlines children = std::move(nested[level - 1]);
          nested[level - 1].clear();
          const DelimKind kind = kinds[level - 1];
          --level;
          switch (kind) {
            case DelimKind::Bold:
              top().push_back(MarkdownInline::Bold{std::move(children)});
              break;
            case DelimKind::Italic:
              top().push_back(MarkdownInline::Italic{std::move(children)});
              break;
            case DelimKind::Strike:
              top().push_back(MarkdownInline::Strike{std::move(children)});
              break;
          }
        } else {
          // A delimiter without a partner is written back as its original characters and merges
          // with the text around it.
          append_text(top(), std::string(tok.a, tok.ch));
        }
        break;
    }
  }
}

}  // namespace talvenor::common::detail
