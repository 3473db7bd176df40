/*
 * Checks the pure functions that turn user input into values for SQL: full-text expressions, user
 * search text, sequence numbers and row limits. The cases sit mostly on the edges, where input is
 * empty, malformed, too long or beyond a signed 64-bit integer.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/query.hpp"

namespace talvenor::store {
namespace {

// Each piece becomes a quoted prefix term, so OR and NOT are searched as words rather than acting
// as operators. Input without a term gives nullopt, not an empty expression.
TEST(StoreQuery, FullTextQueryTerms) {
  struct Case {
    std::string_view query;
    std::optional<std::string> expected;
  } cases[] = {
      {"hello", R"("hello"*)"},
      {"well-known, fact", R"("well"* "known"* "fact"*)"},
      {"  abc123\t", R"("abc123"*)"},
      {"!?.,;:", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80 caf\xc3\xa9\xe2\x80\x83x", R"("café"* "x"*)"},  // ideographic and em space
      {R"(say "hi" OR NOT x*)", R"("say"* "hi"* "OR"* "NOT"* "x"*)"},
      {"a\xff"
       "b",
       R"("a"* "b"*)"},
      // C0 control characters separate pieces: FTS5 cannot take them inside a quoted term.
      {std::string_view("a\0b", 3), R"("a"* "b"*)"},
      {std::string_view("\0", 1), std::nullopt},
      {"\x1b[31mred\x7f", "\"31mred\x7f\"*"},
      {"one\x01two\x1fthree", R"("one"* "two"* "three"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_query(c.query), c.expected) << c.query;

  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += fmt::format("w{} ", i);
  auto q = fts_query(twenty);
  ASSERT_TRUE(q);
  // Terms are capped at 16: w0 to w15 stay and w16 to w19 are dropped.
  EXPECT_TRUE(q->ends_with(R"("w15"*)")) << *q;
  EXPECT_EQ(std::count(q->begin(), q->end(), '*'), 16);
}

TEST(StoreQuery, UserQueryCleaning) {
  EXPECT_EQ(clean_user_query(" %_ \t"), "");
  EXPECT_EQ(clean_user_query("_ann"), "ann");
  EXPECT_EQ(clean_user_query("% ann"), " ann");  // not trimmed again
  EXPECT_EQ(clean_user_query("\xe2\x80\x83"
                             "Ann\n"),
            "Ann");
  EXPECT_EQ(clean_user_query(std::string(49997, 'a')).size(), 49997u);
  // Overlong input yields an empty string rather than a shortened one.
  EXPECT_EQ(clean_user_query(std::string(49998, 'a') + "%"), "");
}

TEST(StoreQuery, SeqsAndLimits) {
  EXPECT_EQ(stored_seq(9223372036854775807ull), 9223372036854775807ll);
  // SQLite integers are signed, so 2^63 has no stored form; seq_bound() clamps to the maximum
  // instead.
  EXPECT_EQ(stored_seq(9223372036854775808ull), std::nullopt);
  EXPECT_EQ(seq_bound(18446744073709551615ull), kMaxStoredSeq);
  EXPECT_EQ(limit_param(20, 50), 20);
  // The second argument is a fallback, not a cap: a limit far above 50 passes, and 50 is used once
  // the value no longer fits.
  EXPECT_EQ(limit_param(9223372036854775807ull, 50), 9223372036854775807ll);
  EXPECT_EQ(limit_param(9223372036854775808ull, 50), 50);
}

}  // namespace
}  // namespace talvenor::store
