#include "common/markdown/detail/inline_parser.hpp"

#include <array>
#include <limits>

#include "common/markdown/parser.hpp"
#include "common/unicode.hpp"

namespace talvenor::common::detail {
namespace {

constexpr std::uint8_t kNonAscii = 0x80;
enum : std::uint8_t { kWhite = 1, kAlnum = 2, kEscaped = 4 };

constexpr bool is_ascii_punct(std::uint8_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

struct AsciiTables {
  std::array<std::uint8_t, 256> cls{};
  std::array<bool, 256> special{};  // characters where a rule may start
  std::array<bool, 256> punct{};
  std::array<bool, 256> cut{};  // cut from the end of a bare link
};

constexpr AsciiTables make_tables() {
  AsciiTables t;
  for (int c = 0x09; c <= 0x0D; ++c) t.cls[c] = kWhite;
  t.cls[' '] = kWhite;
  for (int c = 'a'; c <= 'z'; ++c) t.cls[c] = kAlnum;
  for (int c = 'A'; c <= 'Z'; ++c) t.cls[c] = kAlnum;
  for (int c = '0'; c <= '9'; ++c) t.cls[c] = kAlnum;
  for (char c : std::string_view("\\<hHmM[`*_~")) t.special[static_cast<std::uint8_t>(c)] = true;
  for (int c = 0; c < 128; ++c) t.punct[c] = is_ascii_punct(static_cast<std::uint8_t>(c));
  for (char c : std::string_view("!\"',.:;?")) t.cut[static_cast<std::uint8_t>(c)] = true;
  return t;
}
constexpr AsciiTables kTables = make_tables();

constexpr std::uint8_t ascii_lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

void append_text(MarkdownInlines& list, std::string&& text) {
  if (!list.empty()) {
    if (auto* last = std::get_if<MarkdownInline::Text>(&list.back().value)) {
      last->text += text;
      return;
    }
  }
  list.push_back(MarkdownInline::Text{std::move(text)});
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
    append_text(out, std::string(line));
    return;
  }
  prepare(line);
  tokens_.clear();
  parse_inline(0, n_, false, tokens_);
  resolve_delimiters(tokens_, out);
}

void InlineParser::prepare(std::string_view line) {
  line_ = line;
  const std::size_t size = line.size();
  off_.resize(size + 1);
  ch_.resize(size + 1);
  cls_.resize(size + 1);

  // Ill-formed UTF-8 is taken one byte at a time, each an ordinary character of no class, and the
  // bytes are kept as they are.
  Pos n = 0;
  std::size_t pos = 0;
  while (pos < size) {
    auto b = static_cast<std::uint8_t>(line[pos]);
    off_[n] = static_cast<Pos>(pos);
    if (b < 0x80) {
      ch_[n] = b;
      cls_[n] = kTables.cls[b];
      ++pos;
    } else {
      std::size_t begin = pos;
      Utf8Char c = utf8_decode(line, pos);
      ch_[n] = kNonAscii;
      if (c.valid) {
        cls_[n] = (is_white_space(c.cp) ? kWhite : 0) | (is_alphanumeric(c.cp) ? kAlnum : 0);
      } else {
        pos = begin + 1;
        cls_[n] = 0;
      }
    }
    ++n;
  }
  n_ = n;
  off_[n] = static_cast<Pos>(size);
  ch_[n] = 0;
  cls_[n] = 0;

  for (Pos i = 0; i < n;) {
    if (ch_[i] == '\\' && i + 1 < n && kTables.punct[ch_[i + 1]]) {
      cls_[i + 1] |= kEscaped;
      i += 2;
    } else {
      ++i;
    }
  }

  const std::size_t stride = static_cast<std::size_t>(n) + 1;
  tables_.resize(stride * 9);
  Pos* t = tables_.data();
  next_backtick_ = t;
  next_gt_ = t + stride;
  next_rparen_ = t + 2 * stride;
  next_rbracket_ = t + 3 * stride;
  next_link_stop_ = t + 4 * stride;
  count_white_ = t + 5 * stride;
  count_lt_ = t + 6 * stride;
  count_lparen_ = t + 7 * stride;
  count_rparen_ = t + 8 * stride;

  Pos backtick = n, gt = n, rparen = n, rbracket = n, stop = n;
  next_backtick_[n] = next_gt_[n] = next_rparen_[n] = next_rbracket_[n] = next_link_stop_[n] = n;
  for (Pos i = n; i-- > 0;) {
    std::uint8_t c = ch_[i];
    if (c == '`') backtick = i;
    if (c == '>') gt = i;
    if (c == ')') rparen = i;
    if (c == ']' && !(cls_[i] & kEscaped)) rbracket = i;
    if (c == '<' || c == '>' || (cls_[i] & kWhite)) stop = i;
    next_backtick_[i] = backtick;
    next_gt_[i] = gt;
    next_rparen_[i] = rparen;
    next_rbracket_[i] = rbracket;
    next_link_stop_[i] = stop;
  }
  count_white_[0] = count_lt_[0] = count_lparen_[0] = count_rparen_[0] = 0;
  for (Pos i = 0; i < n; ++i) {
    std::uint8_t c = ch_[i];
    count_white_[i + 1] = count_white_[i] + ((cls_[i] & kWhite) ? 1 : 0);
    count_lt_[i + 1] = count_lt_[i] + (c == '<');
    count_lparen_[i + 1] = count_lparen_[i] + (c == '(');
    count_rparen_[i + 1] = count_rparen_[i] + (c == ')');
  }
}

void InlineParser::parse_inline(Pos start, Pos end, bool in_label, std::vector<Token>& out) {
  std::string text;
  Pos run = start;  // the raw stretch [run, p) not yet copied into text
  auto take_raw = [&](Pos upto) {
    if (upto > run) text.append(line_.data() + off_[run], off_[upto] - off_[run]);
    run = upto;
  };
  auto close_text = [&](Pos upto) {
    take_raw(upto);
    if (!text.empty()) {
      Token tok;
      tok.kind = Token::Kind::Text;
      tok.text = std::move(text);
      out.push_back(std::move(tok));
      text.clear();
    }
  };

  Pos p = start;
  while (p < end) {
    const std::uint8_t c = ch_[p];
    if (!kTables.special[c]) {
      ++p;
      continue;
    }
    if (c == '\\') {
      if (p + 1 < end && kTables.punct[ch_[p + 1]]) {
        take_raw(p);
        text.push_back(static_cast<char>(ch_[p + 1]));
        p += 2;
        run = p;
      } else {
        ++p;
      }
      continue;
    }
    if (c == '*' || c == '_' || c == '~') {
      Pos r = p;
      while (r < end && ch_[r] == c) ++r;
      const Pos len = r - p;
      const bool delim = (c == '*' && len == 2) || (c == '_' && len == 1) || (c == '~' && len == 2);
      if (!delim) {
        p = r;
        continue;
      }
      const bool has_prev = p > start;
      const bool has_next = r < end;
      bool can_open = has_next && !(cls_[r] & kWhite);
      bool can_close = has_prev && !(cls_[p - 1] & kWhite);
      if (c == '_') {
        can_open = can_open && !(has_prev && (cls_[p - 1] & kAlnum));
        can_close = can_close && !(has_next && (cls_[r] & kAlnum));
      }
      close_text(p);
      Token tok;
      tok.kind = Token::Kind::Delim;
      tok.delim_kind = c == '*'   ? DelimKind::Bold
                       : c == '_' ? DelimKind::Italic
                                  : DelimKind::Strike;
      tok.ch = static_cast<char>(c);
      tok.len = len;
      tok.can_open = can_open;
      tok.can_close = can_close;
      out.push_back(std::move(tok));
      p = r;
      run = p;
      continue;
    }
    if (in_label) {
      ++p;
      continue;
    }
    Pos after = p;
    std::optional<MarkdownInline> node;
    switch (c) {
      case '<':
        node = angle_bracket(p, end, after);
        break;
      case '[':
        node = bracket_link(p, end, after);
        break;
      case '`':
        node = code_span(p, end, after);
        break;
      default:
        node = bare_link(p, start, end, after);
        break;
    }
    if (!node) {
      ++p;
      continue;
    }
    close_text(p);
    Token tok;
    tok.kind = Token::Kind::Node;
    tok.node = std::move(node);
    out.push_back(std::move(tok));
    p = after;
    run = p;
  }
  close_text(end);
}

InlineParser::Pos InlineParser::match_autolink_scheme(Pos a, Pos b) const {
  for (std::string_view scheme :
       {std::string_view("https://"), std::string_view("http://"), std::string_view("mailto:")}) {
    const auto len = static_cast<Pos>(scheme.size());
    if (b - a <= len) continue;
    bool match = true;
    for (Pos i = 0; i < len && match; ++i)
      match = ascii_lower(ch_[a + i]) == static_cast<std::uint8_t>(scheme[i]);
    if (match) return len;
  }
  return 0;
}

bool InlineParser::equals(Pos a, Pos b, std::string_view ascii) const {
  if (b - a != ascii.size()) return false;
  for (Pos i = 0; i < b - a; ++i)
    if (ch_[a + i] != static_cast<std::uint8_t>(ascii[i])) return false;
  return true;
}

std::optional<Uuid> InlineParser::mention_id(Pos a, Pos b) const {
  if (b - a != 36 || off_[b] - off_[a] != 36) return std::nullopt;
  return parse_mention_uuid(bytes(a, b));
}

std::optional<MarkdownInline> InlineParser::angle_bracket(Pos p, Pos end, Pos& after) const {
  const Pos q = next_gt_[p + 1];
  if (q >= end) return std::nullopt;
  const Pos a = p + 1, b = q;
  after = q + 1;
  if (a < b && ch_[a] == '#') {
    if (auto id = mention_id(a + 1, b)) return MarkdownInline::ChannelMention{*id};
    return std::nullopt;
  }
  if (a < b && ch_[a] == '@') {
    if (auto id = mention_id(a + 1, b)) return MarkdownInline::UserMention{*id};
    return std::nullopt;
  }
  if (equals(a, b, "!here")) return MarkdownInline::Here{};
  if (equals(a, b, "!channel")) return MarkdownInline::Everyone{};
  if (b - a >= 7 && equals(a, a + 7, "!group:")) {
    if (auto id = mention_id(a + 7, b)) return MarkdownInline::GroupMention{*id};
    return std::nullopt;
  }
  if (match_autolink_scheme(a, b) != 0 && count(count_white_, a, b) == 0 &&
      count(count_lt_, a, b) == 0)
    return MarkdownInline::Link{std::string(bytes(a, b)), std::nullopt};
  return std::nullopt;
}

std::optional<MarkdownInline> InlineParser::bare_link(Pos p, Pos start, Pos end, Pos& after) const {
  if (p > start && (cls_[p - 1] & kAlnum)) return std::nullopt;
  const Pos scheme = match_autolink_scheme(p, end);
  if (scheme == 0) return std::nullopt;
  Pos e = std::min(next_link_stop_[p], end);
  while (e > p) {
    const std::uint8_t c = ch_[e - 1];
    if (kTables.cut[c] || (c == ')' && count(count_rparen_, p, e) > count(count_lparen_, p, e))) {
      --e;
    } else {
      break;
    }
  }
  if (e - p <= scheme) return std::nullopt;
  after = e;
  return MarkdownInline::Link{std::string(bytes(p, e)), std::nullopt};
}

std::optional<MarkdownInline> InlineParser::bracket_link(Pos p, Pos end, Pos& after) {
  const Pos close = next_rbracket_[p + 1];
  if (close >= end || close + 1 >= end || ch_[close + 1] != '(') return std::nullopt;
  const Pos a = close + 2;
  const Pos b = next_rparen_[a];
  if (b >= end) return std::nullopt;
  if (count(count_white_, a, b) != 0 || match_autolink_scheme(a, b) == 0) return std::nullopt;
  label_tokens_.clear();
  parse_inline(p + 1, close, true, label_tokens_);
  MarkdownInlines label;
  resolve_delimiters(label_tokens_, label);
  after = b + 1;
  return MarkdownInline::Link{std::string(bytes(a, b)), std::move(label)};
}

std::optional<MarkdownInline> InlineParser::code_span(Pos p, Pos end, Pos& after) const {
  const Pos q = next_backtick_[p + 1];
  if (q >= end) return std::nullopt;
  after = q + 1;
  return MarkdownInline::Code{std::string(bytes(p + 1, q))};
}

void InlineParser::resolve_delimiters(std::vector<Token>& tokens, MarkdownInlines& out) {
  // Pairing. A kind is pushed only when none of it is open, so the stack holds at most three.
  std::array<std::size_t, 3> stack{};
  std::size_t depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& tok = tokens[i];
    if (tok.kind != Token::Kind::Delim) continue;
    if (tok.can_close) {
      std::size_t s = depth;
      while (s > 0 && tokens[stack[s - 1]].delim_kind != tok.delim_kind) --s;
      if (s > 0) {
        tokens[stack[s - 1]].pairing = Pairing::Opener;
        tok.pairing = Pairing::Closer;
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
  auto top = [&]() -> MarkdownInlines& { return level == 0 ? out : nested[level - 1]; };
  for (Token& tok : tokens) {
    switch (tok.kind) {
      case Token::Kind::Text:
        append_text(top(), std::move(tok.text));
        break;
      case Token::Kind::Node:
        top().push_back(std::move(*tok.node));
        break;
      case Token::Kind::Delim:
        if (tok.pairing == Pairing::Opener) {
          nested[level].clear();
          kinds[level] = tok.delim_kind;
          ++level;
        } else if (tok.pairing == Pairing::Closer) {
          MarkdownInlines children = std::move(nested[level - 1]);
          nested[level - 1].clear();
          DelimKind kind = kinds[level - 1];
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
          append_text(top(), std::string(tok.len, tok.ch));
        }
        break;
    }
  }
}

}  // namespace talvenor::common::detail
