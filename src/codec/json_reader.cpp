/*
 * Walks one cursor, i_, forward over a JSON text and turns what it finds into typed values,
 * buffered values, trees or positioned errors. A caller opens a record or list, then alternates
 * next_key or next_element with one value read, and ends with close, which relies on the closing
 * bracket having been seen but not consumed. The read_ methods look at the first byte, hand
 * strings, numbers and literals to the parse_ helpers, and send a value of the wrong kind to
 * unexpected_value. Shared state ties the calls together: depth_ is the nesting budget, mark_ the
 * place for record-level errors, and scratch_ holds the last string that had escapes, so a view of
 * it must be used or copied before more strings are read.
 */
#include "codec/json_reader.hpp"
#include "codec/detail/fast.hpp"
#include "common/expected.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "codec/enum_pick.hpp"
#include "codec/json_value.hpp"
#include "codec/uuid_text.hpp"
#include "common/unicode.hpp"

namespace talvenor::codec {

namespace {

// Which EOF text is used depends on where the input stops: after a comma or a colon a value is
// due, while before a comma, closing bracket or colon the enclosing list or object is named.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Only these four bytes are JSON whitespace; form feed and vertical tab are left to fail as
// unexpected bytes.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The kind argument follows the order of Number's enumerators, U = 0, I = 1 and F = 2, so
// reordering that enum would pick the wrong field here.
std::string describe_json_number(std::uint64_t u, std::int64_t i, double f, int kind) {
  if (kind == 0) return describe_unsigned(u);
  if (kind == 1) return describe_signed(i);
  return describe_float(f);
}

DecodeError JsonReader::at(DecodeError e, std::size_t offset) const {
  if (!rules_->error_positions) return e;
  std::size_t line_start = 0;
  std::uint64_t lines = 1;
  for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++lines;
      line_start = k + 1;
    }
  }
  e.line = lines;
  e.column = offset - line_start;
  return e;
}

DecodeError JsonReader::syntax(std::string_view msg, std::size_t offset) const {
  return at(DecodeError{DecodeError::Kind::Syntax, std::string(msg)}, offset);
}

// Bytes are returned as unsigned char values, 0 to 255, so that a byte such as 0xFF can't be
// mistaken for the -1 that means end of input. Whitespace is consumed for good, and afterwards i_
// stands exactly on the returned byte.
int JsonReader::peek_ws() {
  while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
  return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

// Takes one level from the nesting budget, which bounds the recursion of parse_tree and
// read_decoded. The last level can't be used: starting from 128, 127 containers may be open at
// once and the next one fails. Each success must be paired with leave() once the container is
// closed.
Status JsonReader::enter() {
  if (depth_ <= 1) return std::unexpected(syntax(kRecursion, i_));
  --depth_;
  return {};
}

Status JsonReader::finish() {
  if (peek_ws() >= 0) return std::unexpected(peek_error(kTrailingChars));
  return {};
}

// Matches the remaining letters of a literal. What follows the last letter isn't checked here, so
// in "truex" the x is reported by whichever step next looks for a comma, bracket or end.
Status JsonReader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (i_ >= s_.size()) return std::unexpected(syntax(kEofValue, s_.size()));
    if (s_[i_] != c) return std::unexpected(peek_error(kExpectedIdent));
    ++i_;
  }
  return {};
}

// Decodes up to and including the closing quote. Without escapes the result is a slice of the
// input; with them, clean runs and decoded characters are gathered in scratch_ and the view points
// there, to be overwritten by the next string that has an escape.
Status JsonReader::parse_string(std::string_view& out) {
  // Runs without quote, backslash or control byte are scanned a word at a time; a run is copied
  // into the scratch buffer only once an escape shows up.
  std::size_t run = i_;
  bool escaped = false;
  // Records whether a byte of 0x80 or above was seen, so that pure ASCII strings skip UTF-8
  // validation.
  bool high = false;
  const char* const data = s_.data();
  const std::size_t n = s_.size();
  while (true) {
    // The bound keeps the eight-byte load inside the input; the last few bytes are left to the
    // byte loop below.
    while (i_ + 8 <= n) {
      const std::uint64_t w = detail::load8(data + i_);
      const std::uint64_t stop =
          detail::has_byte(w, '"') | detail::has_byte(w, '\\') | detail::has_less(w, 0x20);
      // The whole word is tested, including bytes after a closing quote. That can only cause a
      // needless validation, never a missed one.
      high |= (w & detail::kHighs) != 0;
      if (stop) {
        // Converts the lowest marker bit to a byte index: a first marker at bit 23 gives 23 / 8 =
        // 2, so two ordinary bytes are passed and i_ lands on the third.
        i_ += static_cast<std::size_t>(__builtin_ctzll(stop)) / 8;
        break;
      }
      i_ += 8;
    }
    while (i_ < n) {
      const unsigned char c = static_cast<unsigned char>(data[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    if (i_ >= n) return std::unexpected(syntax(kEofString, n));
    const unsigned char c = static_cast<unsigned char>(data[i_]);
    if (c == '"') {
      std::string_view v;
      if (escaped) {
        // The text after the last escape hasn't been copied yet, so it must be added before the
        // view is taken; a later append could move the buffer.
        scratch_.append(data + run, i_ - run);
        v = scratch_;
      } else {
        v = s_.substr(run, i_ - run);
      }
      ++i_;
      // The check runs on the decoded text after the quote is consumed, so a bad sequence is
      // reported just past the end of the string and not at the offending byte.
      if (high && !common::is_valid_utf8(v)) return std::unexpected(syntax(kInvalidCodePoint, i_));
      out = v;
      return {};
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(syntax(kControlChar, i_));
    }
    // A backslash.
    if (!escaped) {
      // Cleared at the first escape only, since later escapes in the same string add to what is
      // already gathered.
      scratch_.clear();
      escaped = true;
    }
    scratch_.append(data + run, i_ - run);
    ++i_;
    if (i_ >= n) return std::unexpected(syntax(kEofString, n));
    const unsigned char e = static_cast<unsigned char>(data[i_++]);
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        // Reads exactly four hex digits, most significant first, so "00e9" becomes 0xE9. A bad
        // digit is consumed before the error is made, which places the error just past it.
        auto hex4 = [&](std::uint32_t& v) -> Status {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= n) return std::unexpected(syntax(kEndOfHexEscape, n));
            int d = hex_digit(static_cast<unsigned char>(data[i_]));
            ++i_;
            if (d < 0) return std::unexpected(syntax(kEndOfHexEscape, i_));
            v = (v << 4) | static_cast<std::uint32_t>(d);
          }
          return {};
        };
        std::uint32_t cp = 0;
        TV_TRY(hex4(cp));
        // A trailing surrogate is valid only as the second half of a pair, which is consumed
        // below; met first, it stands for no character.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(syntax(kInvalidCodePoint, i_));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= n || data[i_] != '\\' || data[i_ + 1] != 'u')
            return std::unexpected(syntax(kLoneSurrogate, i_));
          i_ += 2;
          std::uint32_t lo = 0;
          TV_TRY(hex4(lo));
          if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(syntax(kInvalidCodePoint, i_));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        common::append_utf8(scratch_, cp);
        break;
      }
      default:
        return std::unexpected(syntax(kInvalidEscape, i_));
    }
    // The next raw run starts after the escape; otherwise the escape's own characters would be
    // copied as text too.
    run = i_;
  }
}

// Checks the JSON grammar by hand first, then converts the exact span found. Text without a minus
// sign becomes U and text with one becomes I, if it has no fraction or exponent and fits 64 bits;
// the rest becomes F.
Status JsonReader::parse_number(Number& out) {
  const std::size_t start = i_;
  const bool neg = i_ < s_.size() && s_[i_] == '-';
  if (neg) ++i_;
  auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ >= s_.size()) return std::unexpected(syntax(kEofValue, s_.size()));
  if (!digit(i_)) return std::unexpected(peek_error(kInvalidNumber));
  bool is_float = false;
  if (s_[i_] == '0') {
    ++i_;
    // JSON forbids leading zeros: "0" and "0.5" pass, while "01" fails at the 1.
    if (digit(i_)) return std::unexpected(peek_error(kInvalidNumber));
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(syntax(kEofValue, s_.size()));
    if (!digit(i_)) return std::unexpected(peek_error(kInvalidNumber));
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return std::unexpected(syntax(kEofValue, s_.size()));
    if (!digit(i_)) return std::unexpected(peek_error(kInvalidNumber));
    while (digit(i_)) ++i_;
  }
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  if (!is_float) {
    if (!neg) {
      std::uint64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        out.kind = Number::U;
        out.u = v;
        return {};
      }
    } else {
      std::int64_t v = 0;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        out.kind = Number::I;
        out.i = v;
        return {};
      }
    }
  }
  // Integers too large for 64 bits also arrive here: 18446744073709551616, one more than the
  // largest uint64, is kept as a double and loses its integer kind.
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    std::string copy(b, e);
    // from_chars reports overflow and underflow with the same code, so strtod tells them apart:
    // 1e400 gives infinity and is refused, 1e-400 gives zero and is accepted. The copy supplies
    // the terminating null that strtod needs.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::unexpected(syntax(kNumberOutOfRange, i_));
  } else if (r.ec != std::errc() || std::isinf(d)) {
    return std::unexpected(syntax(kNumberOutOfRange, i_));
  }
  out.kind = Number::F;
  out.f = d;
  return {};
}

// A scalar is parsed in full before it is described, so a malformed one yields its own syntax
// error in place of the wrong-kind error. i_ moves past scalars but stays on the bracket of a
// container.
DecodeError JsonReader::unexpected_value(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return syntax(kEofValue, s_.size());
  switch (c) {
    case '"': {
      ++i_;
      std::string_view v;
      if (auto st = parse_string(v); !st) return st.error();
      return here(invalid_type(describe_string(v), expected));
    }
    case 't':
    case 'f': {
      ++i_;
      if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st.error();
      return here(invalid_type(describe_bool(c == 't'), expected));
    }
    case 'n': {
      ++i_;
      if (auto st = parse_ident("ull"); !st) return st.error();
      return here(invalid_type(kFoundJsonNull, expected));
    }
    // A container of the wrong kind is a fault seen in its opening byte: the point lies past it.
    case '[':
      return at(invalid_type(kFoundSeq, expected), i_ + 1);
    case '{':
      return at(invalid_type(kFoundMap, expected), i_ + 1);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (auto st = parse_number(n); !st) return st.error();
        return here(invalid_type(describe_json_number(n.u, n.i, n.f, n.kind), expected));
      }
      return peek_error(kExpectedValue);
  }
}

// ---- records ----

Result<Open> JsonReader::open_record(std::string_view name) {
  const int c = peek_ws();
  // On trial the array form is turned away before anything is consumed or counted, which leaves it
  // to the general reading.
  if (c == '[' && trial_) return std::unexpected(peek_error(kExpectedValue));
  if (c == '{' || c == '[') {
    ++i_;
    // The bracket is consumed first, so a recursion error points just past it. The counted flag
    // set below tells close() that a level has to be given back.
    TV_TRY(enter());
    Open o;
    o.is_map = c == '{';
    o.counted = true;
    return o;
  }
  return std::unexpected(unexpected_value(struct_text(name)));
}

// Returns true with i_ past the colon, ready for a value read, or false with i_ on the closing
// brace for close() to consume. The key's text may lie in scratch_, so a caller that needs it
// after reading the value must copy it first.
Result<bool> JsonReader::next_key(Open& o, Key& key) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofObject, s_.size()));
  if (c == '}') {
    // At the end of the record the mark is the brace itself, the place where a missing field is
    // reported.
    mark_ = i_;
    return false;
  }
  if (!o.first) {
    if (c != ',') return std::unexpected(peek_error(kObjectCommaOrEnd));
    ++i_;
    c = peek_ws();
    if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
    if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  }
  o.first = false;
  if (c != '"') return std::unexpected(peek_error(kKeyMustBeString));
  ++i_;
  key.is_index = false;
  TV_TRY(parse_string(key.text));
  // Set just past the key's closing quote, so that a record-level error raised for this key points
  // at the key and not at its value.
  mark_ = i_;
  c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofObject, s_.size()));
  if (c != ':') return std::unexpected(peek_error(kExpectedColon));
  ++i_;
  return true;
}

// Works like next_key for lists: true means that i_ is on the first byte of an element, false that
// it is on the closing bracket. The mark moves only at the end of the list.
Result<bool> JsonReader::next_element(Open& o) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofList, s_.size()));
  if (c == ']') {
    mark_ = i_;
    return false;
  }
  if (!o.first) {
    if (c != ',') return std::unexpected(peek_error(kListCommaOrEnd));
    ++i_;
    c = peek_ws();
    if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
    if (c == ']') return std::unexpected(peek_error(kTrailingComma));
  }
  o.first = false;
  return true;
}

// Call this once all the expected fields have been read from the array form. On success the
// bracket is left for close(); any further content is an error, and the rules select which one.
Status JsonReader::finish_array_record(Open& o, std::size_t fields) {
  int c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofList, s_.size()));
  if (c == ']') return {};
  if (rules_->long_arrays == LongArrays::FewerElements) {
    // Counts the surplus so that the error carries the real length: three fields read from
    // [1,2,3,4,5] report 5. A syntax error within the surplus takes precedence, as skip_value
    // checks each element.
    std::size_t len = fields;
    while (TV_TRY(next_element(o))) {
      TV_TRY(skip_value());
      ++len;
    }
    return std::unexpected(invalid_length(len, "fewer elements in array"));
  }
  if (c == ',' && !o.first) {
    // Moving past the comma places the error at the surplus element, or at the bracket when the
    // comma is a trailing one.
    ++i_;
    c = peek_ws();
    if (c == ']') return std::unexpected(peek_error(kTrailingComma));
  }
  return std::unexpected(peek_error(kTrailingChars));
}

Status JsonReader::close(Open& o) {
  peek_ws();
  ++i_;  // the closing bracket, seen by next_key / next_element / finish_array_record
  // The level is given back only if one was taken, and clearing the flag below keeps it from being
  // returned twice.
  if (o.counted) leave();
  o.counted = false;
  return {};
}

Status JsonReader::skip_value() {
  if (trial_) return std::unexpected(peek_error(kExpectedValue));
  // Iterative: a stack of open containers ('[' or '{'), so nesting costs heap, never the stack.
  std::string stack;
  // True while a value is due, false when the last step closed a container, which is itself a
  // completed value. In [[],1] the inner pair counts as a value, the comma sets the flag for the
  // 1, and the final bracket clears it and empties the stack.
  bool expect_value = true;
  while (true) {
    if (expect_value) {
      const int c = peek_ws();
      if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
      switch (c) {
        case '"': {
          ++i_;
          std::string_view v;
          // Skipped strings are still decoded in order to validate them, so skipping a value can
          // overwrite scratch_ and any view into it.
          TV_TRY(parse_string(v));
          break;
        }
        case 't':
          ++i_;
          TV_TRY(parse_ident("rue"));
          break;
        case 'f':
          ++i_;
          TV_TRY(parse_ident("alse"));
          break;
        case 'n':
          ++i_;
          TV_TRY(parse_ident("ull"));
          break;
        case '[':
        case '{': {
          ++i_;
          stack.push_back(static_cast<char>(c));
          const int d = peek_ws();
          if (d < 0) return std::unexpected(syntax(c == '[' ? kEofList : kEofObject, s_.size()));
          if ((c == '[' && d == ']') || (c == '{' && d == '}')) {
            ++i_;
            stack.pop_back();
            // Leaves the switch, not the loop: an empty container is finished and is handled below
            // like a scalar.
            break;
          }
          if (c == '{') {
            if (d != '"') return std::unexpected(peek_error(kKeyMustBeString));
            ++i_;
            std::string_view k;
            TV_TRY(parse_string(k));
            const int e = peek_ws();
            if (e < 0) return std::unexpected(syntax(kEofObject, s_.size()));
            if (e != ':') return std::unexpected(peek_error(kExpectedColon));
            ++i_;
          }
          continue;  // the first element or value
        }
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            TV_TRY(parse_number(n));
            break;
          }
          return std::unexpected(peek_error(kExpectedValue));
      }
    }
    // A value was completed: close containers or move to the next element.
    if (stack.empty()) return {};
    const char open = stack.back();
    int c = peek_ws();
    if (c < 0) return std::unexpected(syntax(open == '[' ? kEofList : kEofObject, s_.size()));
    if ((open == '[' && c == ']') || (open == '{' && c == '}')) {
      ++i_;
      stack.pop_back();
      expect_value = false;
      continue;
    }
    if (c != ',')
      return std::unexpected(peek_error(open == '[' ? kListCommaOrEnd : kObjectCommaOrEnd));
    ++i_;
    c = peek_ws();
    if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
    if ((open == '[' && c == ']') || (open == '{' && c == '}'))
      return std::unexpected(peek_error(kTrailingComma));
    if (open == '{') {
      if (c != '"') return std::unexpected(peek_error(kKeyMustBeString));
      ++i_;
      std::string_view k;
      TV_TRY(parse_string(k));
      const int e = peek_ws();
      if (e < 0) return std::unexpected(syntax(kEofObject, s_.size()));
      if (e != ':') return std::unexpected(peek_error(kExpectedColon));
      ++i_;
    }
    expect_value = true;
  }
}

Result<Open> JsonReader::open_list() {
  const int c = peek_ws();
  if (c == '[') {
    ++i_;
    TV_TRY(enter());
    Open o;
    o.counted = true;
    return o;
  }
  return std::unexpected(unexpected_value(kExpectSequence));
}

// ---- values ----

Status JsonReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't' || c == 'f') {
    ++i_;
    TV_TRY(parse_ident(c == 't' ? "rue" : "alse"));
    out = c == 't';
    return {};
  }
  return std::unexpected(unexpected_value(kExpectBool));
}

Status JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    TV_TRY(parse_number(n));
    if (n.kind == Number::U && n.u <= max) {
      out = n.u;
      return {};
    }
    if (n.kind == Number::F)
      return std::unexpected(here(invalid_type(describe_float(n.f), expected)));
    return std::unexpected(
        here(invalid_value(describe_json_number(n.u, n.i, n.f, n.kind), expected)));
  }
  return std::unexpected(unexpected_value(expected));
}

Status JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                               std::string_view expected) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    TV_TRY(parse_number(n));
    // The range has to include zero: a negative max would turn into a huge unsigned limit in this
    // cast, and min is compared only with numbers written with a minus sign.
    if (n.kind == Number::U && n.u <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(n.u);
      return {};
    }
    if (n.kind == Number::I && n.i >= min && n.i <= max) {
      out = n.i;
      return {};
    }
    if (n.kind == Number::F)
      return std::unexpected(here(invalid_type(describe_float(n.f), expected)));
    return std::unexpected(
        here(invalid_value(describe_json_number(n.u, n.i, n.f, n.kind), expected)));
  }
  return std::unexpected(unexpected_value(expected));
}

Status JsonReader::read_double(double& out) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    TV_TRY(parse_number(n));
    // Integers are accepted and rounded if a double can't hold them exactly: 9007199254740993
    // becomes 9007199254740992.
    out = n.kind == Number::U   ? static_cast<double>(n.u)
          : n.kind == Number::I ? static_cast<double>(n.i)
                                : n.f;
    return {};
  }
  return std::unexpected(unexpected_value("f64"));
}

Status JsonReader::read_str(std::string_view& out) {
  if (peek_ws() == '"') {
    ++i_;
    return parse_string(out);
  }
  return std::unexpected(unexpected_value(kExpectString));
}

Status JsonReader::read_string(std::string& out) {
  std::string_view v;
  TV_TRY(read_str(v));
  out.assign(v.data(), v.size());
  return {};
}

Status JsonReader::read_uuid(common::Uuid& out) {
  if (peek_ws() == '"') {
    ++i_;
    std::string_view v;
    TV_TRY(parse_string(v));
    // The hyphenated form is tried first; when it doesn't match, parse_uuid_text decides whether
    // the text is acceptable and supplies the error.
    if (parse_hyphenated_uuid(v, out)) return {};
    auto u = parse_uuid_text(v);
    if (!u) return std::unexpected(here(std::move(u).error()));
    out = *u;
    return {};
  }
  return std::unexpected(unexpected_value(kExpectUuidText));
}

Status JsonReader::read_timestamp(common::Timestamp& out) {
  const int c = peek_ws();
  common::Expected<common::Timestamp, common::TimestampError> t;
  if (c == '"') {
    ++i_;
    std::string_view v;
    TV_TRY(parse_string(v));
    t = common::timestamp_from_rfc3339_text(v);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    TV_TRY(parse_number(n));
    if (n.kind == Number::F)
      return std::unexpected(
          here(invalid_type(describe_float(n.f), common::kTimestampExpectedText)));
    // The two integer kinds need separate conversions because only one field of Number is set, and
    // values above the int64 maximum exist only in u.
    t = n.kind == Number::U ? common::timestamp_from_u64(n.u) : common::timestamp_from_i64(n.i);
  } else {
    return std::unexpected(unexpected_value(common::kTimestampExpectedText));
  }
  if (!t)
    return std::unexpected(here(custom_error(std::string(common::fmt_timestamp_error(t.error())))));
  out = *t;
  return {};
}

// False means that the next value doesn't start with n and is still unread, so the caller can go
// on to read it. A word that starts with n but isn't null is an error, not false.
Result<bool> JsonReader::take_nil() {
  if (peek_ws() == 'n') {
    ++i_;
    TV_TRY(parse_ident("ull"));
    return true;
  }
  return false;
}

// Accepts either "Name" or an object with a single entry, {"Name": null}. The pick is made before
// the rest of the object is checked, so out may already be set when an error is returned.
Status JsonReader::read_enum(const EnumSpec& spec, EnumPick& out) {
  auto lookup = [&](std::string_view text) -> Status {
    auto st = pick_enum_text(spec, text, out);
    if (!st) return std::unexpected(here(std::move(st).error()));
    return {};
  };
  int c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
  if (c == '"') {
    ++i_;
    std::string_view v;
    TV_TRY(parse_string(v));
    return lookup(v);
  }
  if (c != '{') return std::unexpected(peek_error(kExpectedValue));
  ++i_;
  TV_TRY(enter());
  c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofObject, s_.size()));
  if (c != '"') {
    if (c == '}') return std::unexpected(peek_error(kExpectedValue));
    return std::unexpected(peek_error(kKeyMustBeString));
  }
  ++i_;
  std::string_view name;
  TV_TRY(parse_string(name));
  // Looked up before the colon is read, so an unknown name is reported just past the name and
  // takes precedence over faults later in the object.
  TV_TRY(lookup(name));
  c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofObject, s_.size()));
  if (c != ':') return std::unexpected(peek_error(kExpectedColon));
  ++i_;
  c = peek_ws();
  if (c == 'n') {
    ++i_;
    TV_TRY(parse_ident("ull"));
  } else {
    return std::unexpected(unexpected_value(kExpectUnit));
  }
  c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofObject, s_.size()));
  if (c != '}') return std::unexpected(peek_error(kExpectedValue));
  ++i_;
  leave();
  return {};
}

Status JsonReader::read_decoded(DecodedValue& out) {
  // Maps keep their entries in arrival order here, unlike the value tree.
  const int c = peek_ws();
  if (c == '[' || c == '{') {
    ++i_;
    TV_TRY(enter());
    std::vector<DecodedValue> items;
    Open o;
    if (c == '[') {
      while (TV_TRY(next_element(o))) {
        items.emplace_back();
        TV_TRY(read_decoded(items.back()));
      }
    } else {
      Key key;
      while (TV_TRY(next_key(o, key))) {
        // Maps are stored flat, with key and value alternating: {"a":1,"b":2} gives four items.
        // The key is copied before its value is read because that read may overwrite scratch_.
        items.push_back(DecodedValue::str(std::string(key.text)));
        items.emplace_back();
        TV_TRY(read_decoded(items.back()));
      }
    }
    // next_element and next_key stop on the closing bracket without consuming it; this step and
    // leave() do by hand what close() does for records.
    ++i_;
    leave();
    out = c == '[' ? DecodedValue::array(std::move(items)) : DecodedValue::map(std::move(items));
    return {};
  }
  JsonValue scalar;
  // Scalars share the tree's parser, which also reports end of input and bytes that can't start a
  // value.
  TV_TRY(parse_tree(scalar));
  out = to_decoded(std::move(scalar));
  return {};
}

Status JsonReader::read_json_value(JsonValue& out) { return parse_tree(out); }

// Recursion is bounded by enter(), and out is assigned only after a value is complete, so a failed
// container leaves its own out untouched while the partial items are dropped.
Status JsonReader::parse_tree(JsonValue& out) {
  const int c = peek_ws();
  if (c < 0) return std::unexpected(syntax(kEofValue, s_.size()));
  switch (c) {
    case '"': {
      ++i_;
      std::string_view v;
      TV_TRY(parse_string(v));
      out = JsonValue(std::string(v));
      return {};
    }
    case 't':
      ++i_;
      TV_TRY(parse_ident("rue"));
      out = JsonValue(true);
      return {};
    case 'f':
      ++i_;
      TV_TRY(parse_ident("alse"));
      out = JsonValue(false);
      return {};
    case 'n':
      ++i_;
      TV_TRY(parse_ident("ull"));
      out = JsonValue();
      return {};
    case '[': {
      ++i_;
      TV_TRY(enter());
      JsonValue::Array items;
      Open o;
      while (TV_TRY(next_element(o))) {
        items.emplace_back();
        TV_TRY(parse_tree(items.back()));
      }
      ++i_;
      leave();
      out = JsonValue(std::move(items));
      return {};
    }
    case '{': {
      ++i_;
      TV_TRY(enter());
      JsonValue::Object entries;
      Open o;
      Key key;
      while (TV_TRY(next_key(o, key))) {
        // Copied before the nested read, since the view in key may point into scratch_. Repeated
        // keys are all passed on to JsonValue::object.
        std::string k(key.text);
        JsonValue v;
        TV_TRY(parse_tree(v));
        entries.emplace_back(std::move(k), std::move(v));
      }
      ++i_;
      leave();
      out = JsonValue::object(std::move(entries));
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        TV_TRY(parse_number(n));
        if (n.kind == Number::U)
          out = JsonValue(n.u);
        else if (n.kind == Number::I)
          out = JsonValue(n.i);
        else
          out = JsonValue(n.f);
        return {};
      }
      return std::unexpected(peek_error(kExpectedValue));
  }
}

}  // namespace talvenor::codec
