/*
 * Runs the display text, body and emoji validators over tables of inputs and compares each outcome
 * as one string. A rejected input gives its formatted error, an accepted one the trimmed text or a
 * plain "ok". Rows that break two rules at once also pin which check answers first.
 */
#include "common/validation.hpp"

#include <gtest/gtest.h>

namespace talvenor::common {
namespace {

using K = ValidationError::Kind;

std::string error_text(const auto& result) {
  return result ? std::string("ok") : fmt_validation_error(result.error());
}

TEST(ValidateDisplayText, Table) {
  struct Case {
    std::string text;
    std::string expected;  // the trimmed text, or the message
  } cases[] = {
      {"  abc  ", "abc"},
      {"   ", "must not be empty"},
      {"abcdef", "longer than 5"},
      {"a\tb", "contains a character that is not allowed"},
      {"abc\n", "abc"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u3000ab\u00a0", "ab"},
      {"a\u0085b", "contains a character that is not allowed"},
  };
  for (const auto& c : cases) {
    // Lengths count characters, not bytes: five é take ten bytes in UTF-8 and still pass a maximum
    // of 5. Trimming comes before the character check, so a newline at the end is dropped while a
    // tab inside is refused.
    auto r = validate_display_text(c.text, 1, 5);
    EXPECT_EQ(r ? std::string(*r) : fmt_validation_error(r.error()), c.expected) << c.text;
  }
  EXPECT_TRUE(validate_display_text("", 0, 5));
}

TEST(ValidateBody, Table) {
  struct Case {
    std::string body;
    // The row with 40961 bytes and 11 attachments breaks both limits and must report the size.
    std::size_t attachments;
    std::string expected;
  } cases[] = {
      {std::string(40960, 'a'), 0, "ok"},
      {std::string(40961, 'a'), 11, "message body larger than 40960 bytes"},
      {"hi", 11, "more than 10 items"},
      {" \n\t ", 0, "must not be empty"},
      {" ", 1, "ok"},
      {"", 1, "ok"},
      {"a\u0007", 0, "contains a character that is not allowed"},
      {"a\tb\nc\r\n", 0, "ok"},
      {"\u0085x", 0, "contains a character that is not allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_body(c.body, c.attachments)), c.expected) << c.body.size();
  // Compares the error itself, kind and limit, not its text.
  EXPECT_EQ(validate_body(std::string(40961, 'a'), 0).error(), (ValidationError{K::BodyTooLarge, 40960}));
}

TEST(ValidateEmoji, Table) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "must not be empty"},
      {std::string(65, 'a'), "longer than 64"},
      {":)", "has an invalid format"},
      {"\u2764\ufe0f ", "contains a character that is not allowed"},
      {"\u2764\u00a0", "contains a character that is not allowed"},
      {"\u00e9", "ok"},
      {"\U0001F44D", "ok"},
      {"\U0001F44D\u0001", "contains a character that is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(validate_emoji(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace talvenor::common
