/*
 * Turns JSON, YAML, markup, CSS, diff and Dockerfile text into highlight spans, with one
 * hand-written scanner per format. Each scanner moves an index forward, picks a branch from the
 * characters found there, asks a helper for the end of the token and appends the result through
 * push_span. YAML, diff and Dockerfile text goes line by line through for_each_line, while JSON,
 * markup and CSS run over the whole text, so a comment there can cross line feeds. Dockerfile
 * lines are handed to the shell rule table once the leading instruction is dealt with.
 */
#include "views/detail/code_formats.hpp"

#include <array>
#include <cstddef>

#include "views/detail/code_rules.hpp"

namespace talvenor::views::detail {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Gives '\0' beyond the end, so callers can look ahead without a bounds check of their own. A NUL
// byte in the text looks the same as the end.
char at(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

// The end behind the first `close` at or after from, or the end of the text.
std::size_t through(std::string_view text, std::size_t from, std::string_view close) {
  // An unclosed token is not an error: find reports nothing and the token runs to the end of the
  // text.
  const std::size_t found = text.find(close, from);
  return found == kNone ? text.size() : found + close.size();
}

// Folds only `word`, so `upper` must already be in capitals, as the entries of kDockerInstructions
// are.
bool equals_ignoring_ascii_case(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Calls each(start, end) for every line, its line feed left out.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  // An empty text gives no call, and a final line feed opens no further line: "a\n" gives only (0,
  // 1), while "\n\n" gives (0, 0) and (1, 1).
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = line_end(text, start, text.size());
    each(start, end);
    // Steps over the line feed. After a last line without one, start becomes size + 1, which ends
    // the loop as well.
    start = end + 1;
  }
}

}  // namespace

// ---- JSON ----

void scan_json(std::string_view text, CodeSpans& spans) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    // Single quotes and the two comment forms below are accepted too, although strict JSON has
    // neither.
    if (c == '"' || c == '\'') {
      const std::size_t end = scan_quoted(text, i, n, c, false, true);
      // A string is a key if a colon follows, with space allowed between. In {"a" : "b"} the
      // look-ahead behind "a" finds ':' and gives Property, behind "b" it finds '}' and gives
      // String. Only k moves, so the skipped space is scanned again from end.
      std::size_t k = end;
      while (k < n && is_code_space(text[k])) ++k;
      push_span(spans, at(text, k) == ':' ? TokenKind::Property : TokenKind::String, i, end);
      i = end;
    } else if (c == '/' && at(text, i + 1) == '*') {
      const std::size_t end = through(text, i + 2, "*/");
      push_span(spans, TokenKind::Comment, i, end);
      i = end;
    } else if (c == '/' && at(text, i + 1) == '/') {
      const std::size_t end = line_end(text, i, n);
      push_span(spans, TokenKind::Comment, i, end);
      i = end;
    } else if (is_ascii_digit(c) || (c == '-' && is_ascii_digit(at(text, i + 1)))) {
      // scan_number starts behind the sign, but the span starts at i, so -5 is one number with its
      // sign.
      const std::size_t end = scan_number(text, c == '-' ? i + 1 : i, n);
      push_span(spans, TokenKind::Number, i, end);
      i = end;
    } else if (is_word_char(c)) {
      const std::size_t end = scan_word(text, i, n);
      const std::string_view w = text.substr(i, end - i);
      // The three literals share the Number kind. Other bare words are taken whole as Plain, so
      // the digit in x1 does not start a number.
      const bool literal = w == "true" || w == "false" || w == "null";
      push_span(spans, literal ? TokenKind::Number : TokenKind::Plain, i, end);
      i = end;
    } else {
      i += char_length(text, i);
    }
  }
}

// ---- YAML ----

namespace {

// Accepts a few fixed words in either case, or text that starts like a number and holds a digit.
// The second test is loose: 1.5e3, 0x1F and 12:30:00 pass, while "-" fails for want of a digit and
// 1/2 because of its slash.
bool is_yaml_number_scalar(std::string_view s) {
  // Five bytes fit the longest word, "false". The size check keeps the copy inside the array, and
  // a longer scalar cannot be one of the words.
  std::array<char, 5> lower{};
  if (s.size() <= lower.size()) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view l(lower.data(), s.size());
    if (l == "~" || l == "on" || l == "no" || l == "off" || l == "yes" || l == "null" ||
        l == "true" || l == "false") {
      return true;
    }
  }
  if (s.empty() || !(is_ascii_digit(s[0]) || s[0] == '-' || s[0] == '.')) return false;
  bool digit = false;
  for (char c : s) {
    if (is_ascii_digit(c)) {
      digit = true;
    } else if (!is_ascii_letter(c) && std::string_view("._-+:").find(c) == kNone) {
      return false;
    }
  }
  return digit;
}

// Scans one line with i_ as the cursor its methods share: run() passes indentation and list
// dashes, key() may claim a leading key, and rest() colours what remains. Positions count from the
// start of the whole text, not of the line. A new object is made for each line, so no state
// carries over.
class YamlLine {
 public:
  YamlLine(std::string_view text, std::size_t start, std::size_t end, CodeSpans& spans)
      : text_(text), start_(start), end_(end), spans_(spans), i_(start) {}

  void run() {
    while (i_ < end_ && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\r')) ++i_;
    // The subtraction cannot wrap, because the loop above stops at end_. A marker line skips
    // key(), so text behind the marker is read as a value.
    if (end_ - i_ >= 3 && (text_.compare(i_, 3, "---") == 0 || text_.compare(i_, 3, "...") == 0)) {
      push(TokenKind::Meta, i_ + 3);
    } else {
      // Each round drops one dash, so "- - a: 1" reaches key() at the "a". The dash needs a space
      // behind it, which leaves -5 whole for scalar().
      while (i_ + 1 < end_ && text_[i_] == '-' && text_[i_ + 1] == ' ') {
        i_ += 2;
        while (i_ < end_ && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
      }
      key();
    }
    rest();
  }

 private:
  void push(TokenKind kind, std::size_t end) {
    push_span(spans_, kind, i_, end);
    i_ = end;
  }

  // Moves i_ only if a colon proves there is a key. Otherwise the cursor stays put and rest()
  // reads the same text again as a value.
  void key() {
    if (i_ >= end_) return;
    const char c = text_[i_];
    if (c == '"' || c == '\'') {
      const std::size_t close = scan_quoted(text_, i_, end_, c, false, c == '"');
      if (close < end_ && text_[close] == ':') {
        push(TokenKind::Property, close);
        ++i_;
      }
      return;
    }
    if (c == '#') return;
    for (std::size_t j = i_; j < end_; ++j) {
      const char d = text_[j];
      // A comment ahead of any key colon means there is no key, as in "a # b: c". The start_ test
      // keeps the look back from reading the previous line.
      if (d == '#' && j > start_ && text_[j - 1] == ' ') return;
      // A colon inside a word does not end a key: "at: 12:30" has the key "at", while "12:30"
      // alone has none.
      if (d == ':' && (j + 1 == end_ || text_[j + 1] == ' ' || text_[j + 1] == '\t')) {
        push(TokenKind::Property, j);
        i_ = j + 1;
        return;
      }
    }
  }

  void rest() {
    while (i_ < end_) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',') {
        ++i_;
      } else if (c == '"' || c == '\'') {
        push(TokenKind::String, scan_quoted(text_, i_, end_, c, false, c == '"'));
      } else if ((c == '&' || c == '*') && i_ + 1 < end_ && is_word_char(text_[i_ + 1])) {
        // The sign and the name form one span, as in &base or *base. A sign without a word
        // character behind it falls through to scalar().
        push(TokenKind::Variable, scan_word(text_, i_ + 1, end_));
      } else if (c == '#' && (i_ == start_ || text_[i_ - 1] == ' ' || text_[i_ - 1] == '\t')) {
        push(TokenKind::Comment, end_);
      } else if (c == '!') {
        std::size_t j = i_ + 1;
        while (j < end_ && !is_code_space(text_[j])) ++j;
        push(TokenKind::Meta, j);
      } else {
        scalar();
      }
    }
  }

  // Takes text up to a flow character, a '#' behind a space, or the line end. Inner spaces belong
  // to the scalar, so two words form one span.
  void scalar() {
    std::size_t j = i_;
    while (j < end_) {
      const char d = text_[j];
      if (d == ',' || d == '[' || d == ']' || d == '{' || d == '}') break;
      if (d == '#' && j > i_ && text_[j - 1] == ' ') break;
      ++j;
    }
    // Trailing spaces are cut before the number test. In "1 # n" the loop stops at '#', last moves
    // back behind the 1, and "1" counts as a number.
    std::size_t last = j;
    while (last > i_ && text_[last - 1] == ' ') --last;
    // The cursor must advance by at least one character or rest() would never finish. The clamp to
    // end_ below keeps it inside the line.
    const std::size_t next = std::max(j, i_ + char_length(text_, i_));
    push_span(
        spans_,
        is_yaml_number_scalar(text_.substr(i_, last - i_)) ? TokenKind::Number : TokenKind::Plain,
        i_, last);
    i_ = std::min(next, end_);
  }

  std::string_view text_;
  std::size_t start_;
  std::size_t end_;
  CodeSpans& spans_;
  std::size_t i_;
};

}  // namespace

void scan_yaml(std::string_view text, CodeSpans& spans) {
  for_each_line(
      text, [&](std::size_t start, std::size_t end) { YamlLine(text, start, end, spans).run(); });
}

// ---- HTML and XML ----

namespace {

// Without the extra characters, names such as data-id and xml:lang would fall into pieces.
bool is_markup_name_char(char c) { return is_word_char(c) || c == '-' || c == '.' || c == ':'; }

// The end of an entity such as "&amp;" or "&#x41;" at i, or 0.
std::size_t entity_end(std::string_view text, std::size_t i) {
  // Looks at no more than eleven characters behind the '&', so a bare one costs little. For
  // "&amp;" at 0 the semicolon is at 4 and the result is 5; "&;" gives 0, which can never be a
  // real end.
  const std::size_t last = std::min(text.size(), i + 12);
  for (std::size_t j = i + 1; j < last; ++j) {
    const char c = text[j];
    if (c == ';') return j > i + 1 ? j + 1 : 0;
    if (c != '#' && !is_ascii_letter(c) && !is_ascii_digit(c)) return 0;
  }
  return 0;
}

// Scans the inside of a tag from i; returns where scanning goes on.
std::size_t scan_tag_inside(std::string_view text, std::size_t i, CodeSpans& spans) {
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = scan_quoted(text, i, n, c, true, false);
      push_span(spans, TokenKind::String, i, end);
      i = end;
    } else if (c == '/' && at(text, i + 1) == '>') {
      push_span(spans, TokenKind::Tag, i, i + 2);
      return i + 2;
    } else if (c == '>') {
      push_span(spans, TokenKind::Tag, i, i + 1);
      return i + 1;
    } else if (c == '<') {
      // Leaves the '<' unread, so scan_markup takes it as the next tag: "<a <b>" gives two tags.
      return i;
    } else if (is_ident_start(c) || c == '@' || c == ':') {
      std::size_t end = i + 1;
      while (end < n && (is_markup_name_char(text[end]) || text[end] == '@')) ++end;
      push_span(spans, TokenKind::Attribute, i, end);
      i = end;
    } else if (c == '=') {
      const char next = at(text, i + 1);
      ++i;
      // Only an unquoted value is taken here; a quote is left for the first branch on the next
      // round. The value runs to white space or '>', so a slash belongs to it: in "<a b=c/>" it is
      // "c/".
      if (i < n && next != '\n' && next != ' ' && next != '"' && next != '\'' && next != '>') {
        std::size_t end = i;
        while (end < n && !is_code_space(text[end]) && text[end] != '>') ++end;
        push_span(spans, TokenKind::String, i, end);
        i = end;
      }
    } else {
      i += char_length(text, i);
    }
  }
  return n;
}

}  // namespace

void scan_markup(std::string_view text, CodeSpans& spans) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = text.find_first_of("&<", i);
    if (i == kNone) return;
    if (text[i] == '&') {
      if (const std::size_t end = entity_end(text, i)) {
        push_span(spans, TokenKind::Number, i, end);
        i = end;
      } else {
        ++i;
      }
      continue;
    }
    const std::string_view rest = text.substr(i);
    // The longer openers must be tested before "<!", with which they also begin. Otherwise a
    // comment would end at its first '>'.
    if (rest.starts_with("<!--")) {
      const std::size_t end = through(text, i + 4, "-->");
      push_span(spans, TokenKind::Comment, i, end);
      i = end;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = through(text, i + 9, "]]>");
      push_span(spans, TokenKind::String, i, end);
      i = end;
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      const std::size_t end = through(text, i + 2, ">");
      push_span(spans, TokenKind::Meta, i, end);
      i = end;
    } else {
      // In a closing tag the name starts one character later, but the span from i includes the
      // slash. A '<' with no name behind it, as in "a < b", is stepped over as text.
      const std::size_t name = at(text, i + 1) == '/' ? i + 2 : i + 1;
      if (!is_ident_start(at(text, name))) {
        ++i;
        continue;
      }
      std::size_t end = name;
      while (end < n && is_markup_name_char(text[end])) ++end;
      push_span(spans, TokenKind::Tag, i, end);
      i = scan_tag_inside(text, end, spans);
    }
  }
}

// ---- CSS ----

namespace {

// Returns i itself if no word character stands there, so callers that need progress pass a
// position behind one already accepted.
std::size_t css_word_end(std::string_view text, std::size_t i) {
  while (i < text.size() && (is_word_char(text[i]) || text[i] == '-' || text[i] == '$')) ++i;
  return i;
}

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void scan_css(std::string_view text, CodeSpans& spans) {
  const std::size_t n = text.size();
  // depth counts open braces, and value is true from a property's colon to the next ';' or brace.
  // Together they decide what a character means: "#fff" is a Number inside a value but an
  // Attribute in a selector.
  std::size_t depth = 0;
  bool value = false;
  std::size_t i = 0;
  const auto push = [&](TokenKind kind, std::size_t end) {
    push_span(spans, kind, i, end);
    i = end;
  };
  while (i < n) {
    const char c = text[i];
    const char next = at(text, i + 1);
    if (c == '/' && next == '*') {
      push(TokenKind::Comment, through(text, i + 2, "*/"));
    } else if (c == '/' && next == '/' && !value) {
      push(TokenKind::Comment, line_end(text, i, n));
    } else if (c == '"' || c == '\'') {
      push(TokenKind::String, scan_quoted(text, i, n, c, false, true));
    } else if (text.compare(i, 10, "!important") == 0) {
      push(TokenKind::Keyword, i + 10);
    } else if (c == '@' && is_ident_start(next)) {
      push(TokenKind::Keyword, css_word_end(text, i + 1));
    } else if (c == '{') {
      ++depth;
      value = false;
      ++i;
    } else if (c == '}') {
      // A stray closing brace leaves depth at 0; the unsigned counter would otherwise wrap and
      // count as deep nesting.
      if (depth > 0) --depth;
      value = false;
      ++i;
    } else if (c == ';') {
      value = false;
      ++i;
    } else if (value) {
      if (c == '#' && is_hex_digit(next)) {
        push(TokenKind::Number, css_word_end(text, i + 1));
      } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(next))) {
        std::size_t end = scan_number(text, i, n);
        if (at(text, end) == '%') ++end;
        push(TokenKind::Number, end);
      } else if (c == '-' || is_ident_start(c)) {
        const std::size_t end = css_word_end(text, i);
        push(at(text, end) == '(' ? TokenKind::Function : TokenKind::Plain, end);
      } else {
        i += char_length(text, i);
      }
    } else if (c == '-' || c == '$' || is_ident_start(c)) {
      const std::size_t end = css_word_end(text, i);
      std::size_t k = end;
      while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
      // The character behind the colon separates a declaration from a nested selector: "color:
      // red" gives a Property, while in "a:hover" the letter makes "a" a Tag and ":hover" is Meta
      // on the next round. A '$' word may be declared at depth 0 too.
      const char after = at(text, k + 1);
      if (depth > 0 || c == '$') {
        if (at(text, k) == ':' && after != ':' && !is_ascii_letter(after)) {
          push(TokenKind::Property, end);
          value = true;
          i = k + 1;
          continue;
        }
      }
      push(TokenKind::Tag, end);
    } else if ((c == '.' || c == '#') && (next == '-' || is_ident_start(next))) {
      push(TokenKind::Attribute, css_word_end(text, i + 1));
    } else if (c == ':') {
      push(TokenKind::Meta, css_word_end(text, next == ':' ? i + 2 : i + 1));
    } else {
      i += char_length(text, i);
    }
  }
}

// ---- Diff ----

void scan_diff(std::string_view text, CodeSpans& spans) {
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    const std::string_view line = text.substr(start, end - start);
    TokenKind kind = TokenKind::Plain;
    // The headers come first, because "+++" and "---" would also match the single signs below.
    if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("@@") ||
        line.starts_with("diff ") || line.starts_with("index ")) {
      kind = TokenKind::Meta;
    } else if (line.starts_with('+')) {
      kind = TokenKind::Inserted;
    } else if (line.starts_with('-')) {
      kind = TokenKind::Deleted;
    }
    push_span(spans, kind, start, end);
  });
}

// ---- Dockerfile ----

namespace {

constexpr std::string_view kDockerInstructions[] = {
    "ADD",        "ARG",         "CMD",    "COPY",       "ENTRYPOINT", "ENV", "EXPOSE",
    "FROM",       "HEALTHCHECK", "LABEL",  "MAINTAINER", "ONBUILD",    "RUN", "SHELL",
    "STOPSIGNAL", "USER",        "VOLUME", "WORKDIR",    "AS",
};

}  // namespace

void scan_dockerfile(std::string_view text, CodeSpans& spans) {
  // The dereference relies on code_rules_for having a case for Shell; it returns null for a
  // language without one.
  const LanguageRules& shell = *code_rules_for(CodeLanguage::Shell);
  // Lives outside the lambda so that it lasts from line to line. While it is true, the first word
  // is not tested as an instruction and a leading '#' goes to the shell rules.
  bool continuation = false;
  for_each_line(text, [&](std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i == end) {
      continuation = false;
      return;
    }
    if (!continuation && text[i] == '#') {
      push_span(spans, TokenKind::Comment, i, end);
      continuation = false;
      return;
    }
    if (!continuation && is_ident_start(text[i])) {
      const std::size_t word = scan_word(text, i, end);
      const std::string_view w = text.substr(i, word - i);
      for (std::string_view instruction : kDockerInstructions) {
        if (equals_ignoring_ascii_case(w, instruction)) {
          push_span(spans, TokenKind::Keyword, i, word);
          i = word;
          break;
        }
      }
    }
    scan_with_rules(shell, text, i, end, spans);
    // Blanks and a carriage return behind the backslash are ignored, so "RUN a \" still continues
    // when its line ends in "\r\n".
    std::size_t last = end;
    while (last > start &&
           (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r')) {
      --last;
    }
    continuation = last > start && text[last - 1] == '\\';
  });
}

}  // namespace talvenor::views::detail
