#include "codec/json_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace talvenor::codec {
namespace {

// Which bytes a JSON string must escape: quote, backslash and the control bytes.
struct EscapeTable {
  bool escape[256];
};
constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  for (int c = 0; c < 0x20; ++c) t.escape[c] = true;
  t.escape[static_cast<unsigned char>('"')] = true;
  t.escape[static_cast<unsigned char>('\\')] = true;
  return t;
}
constexpr EscapeTable kEscape = make_escape_table();

// Whether the eight bytes at p hold one to escape: a byte below 0x20, '"' or '\\' (the exact
// word tests for "some byte below n" and "some byte zero").
bool word_needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  const std::uint64_t hits =
      ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (hits & kHigh) != 0;
}

// The index of the first byte of s that needs an escape, or s.size(). Eight bytes at a time:
// texts are mostly long runs of plain bytes.
std::size_t first_escape(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n >= 8) {
    while (i + 8 <= n && !word_needs_escape(p + i)) i += 8;
    // The bytes after the last whole word: one more word, overlapping those already seen.
    if (i + 8 > n && !word_needs_escape(p + n - 8)) return n;
  }
  while (i < n && !kEscape.escape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Appends s with its escapes, without quotes; s[0, from) is known to need none.
void append_escaped(std::string& out, std::string_view s, std::size_t from) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape.escape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0a:
        out.append("\\n");
        break;
      case 0x0c:
        out.append("\\f");
        break;
      case 0x0d:
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const std::size_t clean = first_escape(s);
  if (clean == s.size()) {
    out.append(s);
  } else {
    append_escaped(out, s, clean);
  }
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void JsonWriter::newline(std::size_t level) {
  out_->push_back('\n');
  out_->append(level * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::pretty_before_value() {
  switch (state_) {
    case State::Top:
    case State::AfterKey:
      break;
    case State::Next:
      out_->push_back(',');
      [[fallthrough]];
    case State::First:
      newline(depth_);
      break;
  }
  state_ = depth_ ? State::Next : State::Top;
}

void JsonWriter::quoted(bool comma, std::string_view s, std::string_view tail) {
  const std::size_t clean = first_escape(s);
  if (clean == s.size()) {
    emit(s.size() + tail.size() + 3, [&](char* p) {
      *p = ',';
      p += comma;
      *p++ = '"';
      p = put(p, s);
      *p++ = '"';
      return put(p, tail);
    });
    return;
  }
  if (comma) out_->push_back(',');
  out_->push_back('"');
  append_escaped(*out_, s, clean);
  out_->push_back('"');
  out_->append(tail);
}

void JsonWriter::key(std::string_view k) {
  const bool comma = before_value();
  quoted(comma, k, indent_ ? std::string_view(": ") : std::string_view(":"));
  state_ = State::AfterKey;
}

void JsonWriter::close(char c) {
  const bool had = state_ != State::First;
  --depth_;
  if (indent_ && had) newline(depth_);
  out_->push_back(c);
  state_ = depth_ ? State::Next : State::Top;
}

void JsonWriter::uint(std::uint64_t v) {
  const bool comma = before_value();
  emit(21, [&](char* p) {
    *p = ',';
    p += comma;
    return std::to_chars(p, p + 20, v).ptr;
  });
}

void JsonWriter::sint(std::int64_t v) {
  const bool comma = before_value();
  emit(21, [&](char* p) {
    *p = ',';
    p += comma;
    return std::to_chars(p, p + 20, v).ptr;
  });
}

void JsonWriter::number(double v) {
  const bool comma = before_value();
  if (comma) out_->push_back(',');
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  out_->append(text);
}

void JsonWriter::string(std::string_view s) {
  const bool comma = before_value();
  quoted(comma, s, {});
}

void JsonWriter::uuid(const common::Uuid& u) {
  const bool comma = before_value();
  const auto text = common::format_uuid(u);
  emit(text.size() + 3, [&](char* p) {
    *p = ',';
    p += comma;
    *p++ = '"';
    p = put(p, std::string_view(text.data(), text.size()));
    *p++ = '"';
    return p;
  });
}

void JsonWriter::timestamp(common::Timestamp t) {
  const bool comma = before_value();
  const auto text = common::format_rfc3339(t);
  const std::string_view s = common::rfc3339_text_as_str(text);
  emit(s.size() + 3, [&](char* p) {
    *p = ',';
    p += comma;
    *p++ = '"';
    p = put(p, s);
    *p++ = '"';
    return p;
  });
}

}  // namespace talvenor::codec
