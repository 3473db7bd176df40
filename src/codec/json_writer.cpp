#include "codec/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Bit i set where byte i of the sixteen at p needs an escape.
unsigned block_escapes(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned x <= 0x1f exactly where max(x, 0x1f) is 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit);
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Copies s to dst up to the first byte that needs an escape and answers how many bytes that was
// (s.size() when none does). Texts are mostly long runs of plain bytes, so they are checked and
// copied a block at a time in one pass; the bytes after the last whole block are taken as one
// more block overlapping those already seen.
std::size_t copy_plain(char* dst, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    // A whole block always fits: bytes past the first escape are overwritten after.
    for (; i + 16 <= n; i += 16) {
      std::memcpy(dst + i, p + i, 16);
      if (const unsigned hits = block_escapes(p + i))
        return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    if (i == n) return n;
    if (block_escapes(p + n - 16) == 0) {
      std::memcpy(dst + n - 16, p + n - 16, 16);
      return n;
    }
  }
#endif
  if (n - i >= 8) {
    for (; i + 8 <= n && !word_needs_escape(p + i); i += 8) std::memcpy(dst + i, p + i, 8);
    if (i + 8 > n && i < n && !word_needs_escape(p + n - 8)) {
      std::memcpy(dst + n - 8, p + n - 8, 8);
      return n;
    }
  }
  for (; i < n && !kEscape.escape[static_cast<unsigned char>(p[i])]; ++i) dst[i] = p[i];
  return i;
}

// Appends s[from, end) with its escapes, without quotes.
void append_escaped(std::string& out, std::string_view s, std::size_t from) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = from;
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

// s between quotes at p, then `tail`, as far as s needs no escape; `clean` is set to how much of
// s went out. Short of all of it, the write ends inside the quotes and finish_quoted ends it.
// Inlined, so that each caller's tail is a constant.
[[gnu::always_inline]] inline char* put_quoted_plain(char* p, std::string_view s,
                                                     std::string_view tail, std::size_t& clean) {
  *p++ = '"';
  clean = copy_plain(p, s);
  if (clean != s.size()) return p + clean;
  p += clean;
  *p++ = '"';
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
  return p + tail.size();
}

// The rest of s from `clean` on, escaped, its closing quote and `tail`.
void finish_quoted(std::string& out, std::string_view s, std::size_t clean, std::string_view tail) {
  append_escaped(out, s, clean);
  out.push_back('"');
  out.append(tail);
}

// A text that needs no escape (an identifier, a time), between quotes.
char* put_in_quotes(char* p, std::string_view s) {
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  return p;
}

// A comma when one is due, then an object opened with its fixed first entry: ,{"type":"text"
// Both texts are at most kQuotedPad bytes, and their padding fits after them.
[[gnu::always_inline]] inline char* put_object_head(char* p, bool comma, JsonKey k, JsonText v) {
  constexpr std::size_t kPad = detail::kQuotedPad;
  *p = ',';
  p += comma;
  *p++ = '{';
  std::memcpy(p, k.token().data(), kPad);
  p += k.token().size();
  std::memcpy(p, v.token().data(), kPad);
  return p + v.token().size();
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t size = out.size();
  std::size_t clean = 0;
  out.resize_and_overwrite(size + s.size() + 2, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(put_quoted_plain(p + size, s, {}, clean) - p);
  });
  if (clean != s.size()) finish_quoted(out, s, clean, {});
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void JsonWriter::grow(std::size_t size) { out_->reserve(std::max(size, 2 * out_->capacity())); }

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
  // The text is copied while it is checked; where a byte needs an escape, the rest goes the slow
  // way after the plain part already written.
  std::size_t clean = 0;
  emit(s.size() + tail.size() + 3, [&](char* p) {
    *p = ',';
    p += comma;
    return put_quoted_plain(p, s, tail, clean);
  });
  if (clean != s.size()) finish_quoted(*out_, s, clean, tail);
}

void JsonWriter::key(std::string_view k) {
  const bool comma = before_value();
  quoted(comma, k, indent_ ? std::string_view(": ") : std::string_view(":"));
  state_ = State::AfterKey;
}

void JsonWriter::pretty_close(char c) {
  const bool had = state_ != State::First;
  --depth_;
  if (had) newline(depth_);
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
    return put_in_quotes(p, std::string_view(text.data(), text.size()));
  });
}

void JsonWriter::key_bool(JsonKey k, bool v) {
  if (fused_entry(k, 8, [&](char* p) {
        std::memcpy(p, v ? "true    " : "false   ", 8);
        return p + (v ? 4 : 5);
      }))
    return;
  key(k);
  boolean(v);
}

void JsonWriter::key_bools(const JsonKey* keys, const bool* values, std::size_t n) {
  constexpr std::size_t kPad = detail::kQuotedPad;
  const bool fits = std::all_of(keys, keys + n, [](JsonKey k) { return k.token().size() <= kPad; });
  if (indent_ || !fits) [[unlikely]] {
    for (std::size_t i = 0; i < n; ++i) key_bool(keys[i], values[i]);
    return;
  }
  const bool comma = state_ == State::Next;
  emit(n * (kPad + 9), [&](char* p) {
    *p = ',';
    p += comma;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) *p++ = ',';
      std::memcpy(p, keys[i].token().data(), kPad);
      p += keys[i].token().size();
      std::memcpy(p, values[i] ? "true    " : "false   ", 8);
      p += values[i] ? 4 : 5;
    }
    return p;
  });
  state_ = State::Next;
}

void JsonWriter::key_uint(JsonKey k, std::uint64_t v) {
  if (fused_entry(k, 20, [&](char* p) { return std::to_chars(p, p + 20, v).ptr; })) return;
  key(k);
  uint(v);
}

void JsonWriter::key_uuid(JsonKey k, const common::Uuid& u) {
  if (fused_entry(k, 38, [&](char* p) {
        const auto text = common::format_uuid(u);
        return put_in_quotes(p, std::string_view(text.data(), text.size()));
      }))
    return;
  key(k);
  uuid(u);
}

void JsonWriter::key_timestamp(JsonKey k, common::Timestamp t) {
  const auto text = common::format_rfc3339(t);
  const std::string_view s = common::rfc3339_text_as_str(text);
  if (fused_entry(k, s.size() + 2, [&](char* p) { return put_in_quotes(p, s); })) return;
  key(k);
  timestamp(t);
}

void JsonWriter::key_text(JsonKey k, JsonText v) {
  if (v.token().size() <= detail::kQuotedPad && fused_entry(k, detail::kQuotedPad, [&](char* p) {
        std::memcpy(p, v.token().data(), detail::kQuotedPad);
        return p + v.token().size();
      }))
    return;
  key(k);
  string(v);
}

void JsonWriter::key_string(JsonKey k, std::string_view s) {
  std::size_t clean = 0;
  if (!fused_entry(k, s.size() + 2, [&](char* p) { return put_quoted_plain(p, s, {}, clean); })) {
    key(k);
    string(s);
    return;
  }
  if (clean != s.size()) finish_quoted(*out_, s, clean, {});
}

void JsonWriter::key_shared_text(JsonKey k, const common::SharedText& s) {
  const std::string_view text = s.view();
  if (s.plain() && fused_entry(k, text.size() + 2, [&](char* p) { return put_in_quotes(p, text); }))
    return;
  key_string(k, text);
}

void JsonWriter::begin_object_with(JsonKey k, JsonText v) {
  constexpr std::size_t kPad = detail::kQuotedPad;
  if (indent_ || k.token().size() > kPad || v.token().size() > kPad) [[unlikely]] {
    begin_object();
    key_text(k, v);
    return;
  }
  const bool comma = before_value();
  emit(2 + 2 * kPad, [&](char* p) { return put_object_head(p, comma, k, v); });
  ++depth_;
  state_ = State::Next;
}

void JsonWriter::begin_object_with_list(JsonKey k, JsonText v, JsonKey list) {
  constexpr std::size_t kPad = detail::kQuotedPad;
  if (indent_ || k.token().size() > kPad || v.token().size() > kPad || list.token().size() > kPad)
      [[unlikely]] {
    begin_object_with(k, v);
    key(list);
    begin_array();
    return;
  }
  const bool comma = before_value();
  emit(4 + 3 * kPad, [&](char* p) {
    p = put_object_head(p, comma, k, v);
    *p++ = ',';
    std::memcpy(p, list.token().data(), kPad);
    p += list.token().size();
    *p++ = '[';
    return p;
  });
  depth_ += 2;
  state_ = State::First;
}

void JsonWriter::end_list_and_object() {
  if (indent_) [[unlikely]] {
    end_array();
    end_object();
    return;
  }
  depth_ -= 2;
  emit(2, [&](char* p) {
    std::memcpy(p, "]}", 2);
    return p + 2;
  });
  state_ = depth_ ? State::Next : State::Top;
}

void JsonWriter::object_with_string(JsonKey k, JsonText v, JsonKey key, std::string_view s) {
  constexpr std::size_t kPad = detail::kQuotedPad;
  if (indent_ || k.token().size() > kPad || v.token().size() > kPad || key.token().size() > kPad)
      [[unlikely]] {
    begin_object_with(k, v);
    key_string(key, s);
    end_object();
    return;
  }
  const bool comma = before_value();
  std::size_t clean = 0;
  emit(6 + 3 * kPad + s.size(), [&](char* p) {
    p = put_object_head(p, comma, k, v);
    *p = ',';
    std::memcpy(p + 1, key.token().data(), kPad);
    return put_quoted_plain(p + 1 + key.token().size(), s, "}", clean);
  });
  if (clean != s.size()) finish_quoted(*out_, s, clean, "}");
}

void JsonWriter::timestamp(common::Timestamp t) {
  const bool comma = before_value();
  const auto text = common::format_rfc3339(t);
  const std::string_view s = common::rfc3339_text_as_str(text);
  emit(s.size() + 3, [&](char* p) {
    *p = ',';
    p += comma;
    return put_in_quotes(p, s);
  });
}

}  // namespace talvenor::codec
