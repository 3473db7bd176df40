/*
 * Decodes and encodes UTF-8, classifies code points, and trims and lower-cases text. ASCII is
 * answered from a table or by plain byte arithmetic, and the rest goes to ICU. The two decoders
 * move a caller's position forward or backward by one character, and validation and trimming are
 * loops over them. Ill-formed input does not stop a decoder: it yields a replacement character
 * marked invalid, and the caller decides whether that matters.
 */
#include "common/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

namespace talvenor::common {
namespace {

// One bit per class, so a single table byte can answer for all three.
enum : std::uint8_t { kWhite = 1, kAlpha = 2, kNumeric = 4 };

constexpr std::array<std::uint8_t, 128> make_ascii_table() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] |= kWhite;
  t[0x20] |= kWhite;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kAlpha;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kNumeric;
  return t;
}
constexpr auto kAscii = make_ascii_table();

}  // namespace

// pos must be below s.size(), as the first byte is read without a check.
Utf8Char utf8_decode(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return {b0, true};
  }
  UChar32 c;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  // ICU reports an ill-formed sequence as a negative value. The flag tells it apart from a U+FFFD
  // that was really in the text.
  if (c < 0) return {kReplacementChar, false};
  return {static_cast<char32_t>(c), true};
}

// pos must be above 0, since the byte before it is read at once.
Utf8Char utf8_decode_before(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos - 1]);
  if (b < 0x80) {
    --pos;
    return {b, true};
  }
  UChar32 c;
  int32_t i = static_cast<int32_t>(pos);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  pos = static_cast<std::size_t>(i);
  if (c < 0) return {kReplacementChar, false};
  return {static_cast<char32_t>(c), true};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!utf8_decode(s, pos).valid) return false;
  }
  return true;
}

// The lead byte carries the sequence length and the top bits, and each later byte six more: U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters without
  // decoding; this equals the number of code points when s is well-formed.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t cp) {
  if (cp < 128) return kAscii[cp] & kWhite;
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) {
  if (cp < 128) return kAscii[cp] & kAlpha;
  return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_numeric(char32_t cp) {
  if (cp < 128) return kAscii[cp] & kNumeric;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Each step decodes with a copy of the position and commits it only for white space. For all-white
// input begin reaches the end, the second loop does not run and the result is empty. The view
// shares the storage of s.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(utf8_decode(s, next).cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t prev = end;
    if (!is_white_space(utf8_decode_before(s, prev).cp)) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(s.size());
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen text: U+0130 takes two bytes and becomes three. The spare room
  // usually avoids a second pass.
  out.resize(s.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU calls do nothing when status already holds a failure, so the overflow of the first
    // attempt must be cleared.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second attempt fits exactly.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // A failure in ICU hands back the text unchanged instead of an error.
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace talvenor::common
