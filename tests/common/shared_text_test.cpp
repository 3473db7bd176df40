/*
 * Checks that SharedText copies share one buffer, that it compares and converts like a string, and
 * that plain() reports whether quoting would have to escape a byte. Both tables hold the empty
 * text in its default-built and its "" form, which must behave alike.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/shared_text.hpp"

namespace talvenor::common {
namespace {

TEST(SharedText, CopiesShareTheBytesAndReadAsText) {
  // At 200 characters the text is far too long for a string's inline buffer, so equal data
  // pointers show real sharing.
  const std::string long_text(200, 'd');
  SharedText a = long_text;
  SharedText b = a;
  EXPECT_EQ(a.str().data(), b.str().data()) << "a copy is a reference";
  EXPECT_EQ(b, long_text);
  const std::string& as_string = b;
  EXPECT_EQ(as_string, long_text);

  // Assigning a new text to one copy leaves the other as it was.
  a = "data:image/png;base64,QQ==";
  EXPECT_EQ(a, "data:image/png;base64,QQ==");
  EXPECT_EQ(b, long_text);

  const struct {
    SharedText text;
    std::string_view other;
    bool equal;
  } cases[] = {
      {SharedText(), "", true},
      {SharedText(""), "", true},
      {SharedText(), "x", false},
      {SharedText("abc"), "abc", true},
      {SharedText("abc"), "abd", false},
      {SharedText("abc"), "ab", false},
      {SharedText(std::string("a\0b", 3)), std::string_view("a\0b", 3), true},
      {SharedText(std::string("a\0b", 3)), "a", false},
  };
  // The length 3 given with "a\0b" matters: built from the bare literal, the text would end at the
  // null byte and equal "a".
  for (const auto& c : cases) {
    EXPECT_EQ(c.text == c.other, c.equal) << c.other;
    EXPECT_EQ(c.text.view().size(), c.text.str().size());
  }
}

TEST(SharedText, PlainWithoutBytesThatQuotingEscapes) {
  const struct {
    SharedText text;
    bool plain;
  } cases[] = {
      {SharedText(), true},
      {SharedText(""), true},
      {SharedText("data:image/png;base64,QQ=="), true},
      {SharedText("caf\xc3\xa9 / <b>"), true},
      {SharedText("a\"b"), false},
      {SharedText("a\\b"), false},
      {SharedText("tab\t"), false},
      {SharedText(std::string("a\0b", 3)), false},
      {SharedText("\x1f"), false},
      {SharedText("\x7f"), true},
  };
  // The control range ends at 0x1f, so 0x1f is not plain while 0x7f and the bytes of a non-ASCII
  // letter are.
  for (const auto& c : cases) EXPECT_EQ(c.text.plain(), c.plain) << c.text.str();
  // A copy keeps the answer of the text it shares.
  const SharedText escaped = "x\ny";
  const SharedText copy = escaped;
  EXPECT_FALSE(copy.plain());
  EXPECT_TRUE(copy == escaped);
  EXPECT_FALSE(copy == SharedText("x"));
}

}  // namespace
}  // namespace talvenor::common
