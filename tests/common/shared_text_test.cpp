#include <gtest/gtest.h>

#include <string>

#include "common/shared_text.hpp"

namespace talvenor::common {
namespace {

TEST(SharedText, CopiesShareTheBytesAndReadAsText) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.text == c.other, c.equal) << c.other;
    EXPECT_EQ(c.text.view().size(), c.text.str().size());
  }
}

}  // namespace
}  // namespace talvenor::common
