/*
 * A table of hand-built MessagePack rows is run through row_texts_are_utf8. The expected verdict
 * is true when the row is complete and its strings are valid UTF-8, and false for a bad string at
 * any tested depth or a malformed row.
 */
#include <string>

#include <gtest/gtest.h>

#include "store/detail/row_text.hpp"

namespace talvenor::store::detail {
namespace {

// Taking ints allows values above 0x7F and zero bytes without a cast at every use.
std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

TEST(RowTexts, EveryValueFamilyIsWalkedAndOnlyTextIsChecked) {
  // C0 80 is an overlong form of NUL, which UTF-8 forbids.
  const std::string bad = bytes({0xc0, 0x80});
  struct Case {
    std::string_view what;
    std::string row;
    bool utf8;
  } cases[] = {
      {"scalars", bytes({0x99, 0x01, 0xff, 0xc0, 0xc2, 0xc3, 0xca, 0, 0, 0, 0, 0xcb, 0, 0, 0, 0, 0,
                         0,    0,    0,    0xcd, 1,    2,    0xd3, 0, 0, 0, 0, 0,    0, 0, 0}),
       true},
      {"fixstr", "\xa2ok", true},
      {"fixstr, not UTF-8", "\xa2" + bad, false},
      {"str 8, 16, 32", bytes({0x93, 0xd9, 1, 'a', 0xda, 0, 1, 'b', 0xdb, 0, 0, 0, 1, 'c'}), true},
      {"str 16, not UTF-8", bytes({0xda, 0, 2}) + bad, false},
      {"str 32, not UTF-8", bytes({0xdb, 0, 0, 0, 2}) + bad, false},
      // Binary values and extensions may hold any bytes.
      {"bin 8, 16, 32",
       bytes({0x93, 0xc4, 2}) + bad + bytes({0xc5, 0, 2}) + bad + bytes({0xc6, 0, 0, 0, 2}) + bad,
       true},
      {"ext",
       bytes({0x93, 0xd4, 1, 0xc0, 0xc7, 2, 1}) + bad + bytes({0xd8, 1}) + std::string(16, '\xc0'),
       true},
      {"map keys and values", "\x81\xa1k\x92\xa1v" + bytes({0xa2}) + bad, false},
      {"map 16 and array 32", bytes({0xde, 0, 1, 0xa1, 'k', 0xdd, 0, 0, 0, 1, 0xa1, 'v'}), true},
      {"cut short", bytes({0x92, 0xa1, 'a'}), false},
      {"text cut short", bytes({0xa3, 'a'}), false},
      {"reserved marker", bytes({0xc1}), false},
  };
  // In "map keys and values" the bad text is the second array element inside a map value, so the
  // check has to descend. In "cut short" 0x92 promises two elements and one follows.
  for (const auto& c : cases) EXPECT_EQ(row_texts_are_utf8(c.row), c.utf8) << c.what;
}

}  // namespace
}  // namespace talvenor::store::detail
