#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/detail/sqlite.hpp"

namespace talvenor::store::detail {
namespace {

constexpr std::string_view kCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) SELECT x FROM c";

std::shared_ptr<Connection> memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return *c;
}

std::int64_t next(Statement& s) {
  auto row = s.step();
  EXPECT_TRUE(row && *row);
  return row && *row ? *s.column_int(0) : -1;
}

TEST(StatementCache, StatementInUseOutlivesEvictionOfTheOthers) {
  auto conn = memory();
  auto held = conn->prepare_cached(kCount);
  ASSERT_TRUE(held);
  EXPECT_EQ(next(*held), 1);
  for (std::size_t i = 0; i < 2 * kStatementCacheSize; ++i) {
    auto other = conn->prepare_cached(fmt::format("SELECT {}", i));
    ASSERT_TRUE(other);
    EXPECT_EQ(next(*other), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(next(*held), 2);
  EXPECT_EQ(next(*held), 3);
  // Only idle statements went: the cache still holds its limit, the one in use among them.
  std::size_t prepared = 0;
  for (auto* s = sqlite3_next_stmt(conn->handle(), nullptr); s;
       s = sqlite3_next_stmt(conn->handle(), s))
    ++prepared;
  EXPECT_EQ(prepared, kStatementCacheSize);
}

TEST(StatementCache, SameTextWhileInUseGetsItsOwnStatement) {
  auto conn = memory();
  auto first = conn->prepare_cached(kCount);
  ASSERT_TRUE(first);
  EXPECT_EQ(next(*first), 1);
  {
    auto second = conn->prepare_cached(kCount);
    ASSERT_TRUE(second);
    EXPECT_EQ(next(*second), 1);
    EXPECT_EQ(next(*second), 2);
  }
  EXPECT_EQ(next(*first), 2);
}

}  // namespace
}  // namespace talvenor::store::detail
