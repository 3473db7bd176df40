#pragma once
// Word-at-a-time helpers for the readers' hot paths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/unicode.hpp"
#include "common/uuid.hpp"

namespace talvenor::codec::detail {

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// A byte of v equal to b.
inline std::uint64_t has_byte(std::uint64_t v, unsigned char b) {
  std::uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}
// A byte of v below n (n <= 128).
inline std::uint64_t has_less(std::uint64_t v, unsigned char n) {
  return (v - kOnes * n) & ~v & kHighs;
}

inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A big-endian unsigned integer of n = 1, 2, 4 or 8 bytes.
inline std::uint64_t load_be(const unsigned char* p, int n) {
  switch (n) {
    case 1:
      return p[0];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
  }
}

// Keys and kind texts are short: compared inline rather than through memcmp, the tail with
// overlapping loads instead of a byte loop.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(p + i) != load8(q + i)) return false;
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

// The index of `key` among `texts`, or N.
template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& texts, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (same_key(texts[i], key)) return i;
  return N;
}

inline bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t acc = 0;
  // Four words a step for the message bodies, then single words.
  for (; i + 32 <= s.size(); i += 32)
    acc |= load8(s.data() + i) | load8(s.data() + i + 8) | load8(s.data() + i + 16) |
           load8(s.data() + i + 24);
  for (; i + 8 <= s.size(); i += 8) acc |= load8(s.data() + i);
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & kHighs) == 0;
}

inline bool valid_utf8(std::string_view s) { return is_ascii(s) || common::is_valid_utf8(s); }

inline int hex_value(unsigned char c) {
  static constexpr auto table = [] {
    struct T {
      signed char v[256];
    } t{};
    for (int i = 0; i < 256; ++i) t.v[i] = -1;
    for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      t.v['a' + i] = static_cast<signed char>(10 + i);
      t.v['A' + i] = static_cast<signed char>(10 + i);
    }
    return t;
  }();
  return table.v[c];
}

// Eight hex digits (first digit in the lowest byte) as four bytes, a word at a time; false when
// any byte is not a hex digit.
inline bool hex8(const char* p, std::uint8_t* out) {
  const std::uint64_t v = load8(p);
  // In-range tests per byte, exact for bytes below 0x80 (no carry crosses a byte).
  auto within = [](std::uint64_t x, unsigned char lo, unsigned char hi) {
    const std::uint64_t ge = x + kOnes * (0x80 - lo);
    const std::uint64_t gt = x + kOnes * (0x7f - hi);
    return ge & ~gt & kHighs;
  };
  const std::uint64_t ok = within(v, '0', '9') | within(v | kOnes * 0x20, 'a', 'f');
  if ((v & kHighs) != 0 || ok != kHighs) return false;
  // '0'-'9' keep their low nibble; letters (bit 6 set) have 1-6 there, plus 9.
  const std::uint64_t n = (v & kOnes * 0x0f) + ((v & kOnes * 0x40) >> 6) * 9;
  std::uint64_t t = ((n << 4) | (n >> 8)) & 0x00ff00ff00ff00ffull;
  t = (t | (t >> 8)) & 0x0000ffff0000ffffull;
  t = (t | (t >> 16)) & 0xffffffffull;
  const std::uint32_t bytes = static_cast<std::uint32_t>(t);
  std::memcpy(out, &bytes, 4);
  return true;
}

// The hyphenated form, the one every writer produces; false sends the text to the full parser.
inline bool fast_uuid(std::string_view s, common::Uuid& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  char digits[32];
  std::memcpy(digits, s.data(), 8);
  std::memcpy(digits + 8, s.data() + 9, 4);
  std::memcpy(digits + 12, s.data() + 14, 4);
  std::memcpy(digits + 16, s.data() + 19, 4);
  std::memcpy(digits + 20, s.data() + 24, 12);
  return hex8(digits, out.bytes.data()) && hex8(digits + 8, out.bytes.data() + 4) &&
         hex8(digits + 16, out.bytes.data() + 8) && hex8(digits + 24, out.bytes.data() + 12);
}

}  // namespace talvenor::codec::detail
