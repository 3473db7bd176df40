/*
 * Checks the character classes, UTF-8 coding, trimming and lower-casing that text handling builds
 * on. The decoding calls share one position, so their order matters: each starts where the one
 * before stopped.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace talvenor::common {
namespace {

TEST(Unicode, Classes) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // The zero-width space, U+180E and the byte order mark look like spacing but lack the
  // White_Space property.
  for (char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff'}) EXPECT_FALSE(is_white_space(c));
  EXPECT_TRUE(is_alphabetic(U'\u00e9'));
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Nd
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Nl
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // No
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(Unicode, Utf8) {
  std::string s = "a\u00e9\U0001F600";
  std::size_t pos = 0;
  EXPECT_EQ(utf8_decode(s, pos).cp, U'a');
  EXPECT_EQ(utf8_decode(s, pos).cp, U'\u00e9');
  EXPECT_EQ(utf8_decode(s, pos).cp, U'\U0001F600');
  // The three characters take 1, 2 and 4 bytes, so the position ends at 7.
  EXPECT_EQ(pos, s.size());
  EXPECT_EQ(utf8_decode_before(s, pos).cp, U'\U0001F600');
  EXPECT_EQ(count_code_points(s), 3u);
  EXPECT_TRUE(is_valid_utf8(s));
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, an encoded surrogate and an
  // overlong "/".
  for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    std::size_t p = 0;
    Utf8Char c = utf8_decode(bad, p);
    EXPECT_FALSE(c.valid);
    // The position must move even on bad input, or a decoding loop would never end.
    EXPECT_GT(p, 0u);
  }
  std::string out;
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "\U0001F600");
}

TEST(Unicode, TrimAndLower) {
  EXPECT_EQ(trim_white_space("\u3000 a b\u2029\n"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_lower("\u0130STANBUL"), "i\u0307stanbul");  // root locale, full mapping
  EXPECT_EQ(to_lower("\u00c9COLE"), "\u00e9cole");
}

}  // namespace
}  // namespace talvenor::common
