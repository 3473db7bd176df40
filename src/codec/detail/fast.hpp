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

// The hyphenated form, the one every writer produces; false sends the text to the full parser.
inline bool fast_uuid(std::string_view s, common::Uuid& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  static constexpr unsigned char kAt[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                            19, 21, 24, 26, 28, 30, 32, 34};
  int bad = 0;
  for (int i = 0; i < 16; ++i) {
    const int hi = hex_value(static_cast<unsigned char>(s[kAt[i]]));
    const int lo = hex_value(static_cast<unsigned char>(s[kAt[i] + 1]));
    bad |= hi | lo;
    out.bytes[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 15));
  }
  return bad >= 0;
}

}  // namespace talvenor::codec::detail
