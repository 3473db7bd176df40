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

// A cached read is prepared once, whatever is bound to it: a bound LIMIT or a value matched
// against a partial index must not make it be prepared anew at every call.
TEST(StatementCache, NewBindingsDoNotPrepareTheStatementAgain) {
  auto conn = memory();
  ASSERT_TRUE(
      conn->exec("CREATE TABLE t (k INTEGER NOT NULL, r INTEGER, v INTEGER NOT NULL);"
                 "CREATE INDEX t_r ON t (k, r, v) WHERE r IS NOT NULL;"
                 "INSERT INTO t VALUES (1, NULL, 1), (1, 1, 2), (1, 1, 3), (1, 1, 4);"));
  constexpr std::string_view kRead =
      "SELECT v FROM t WHERE k = ?1 AND r = ?2 ORDER BY v DESC LIMIT ?3";
  for (std::int64_t limit : {1, 2, 3, 50}) {
    auto s = conn->prepare_cached(kRead);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_int(1, 1));
    ASSERT_TRUE(s->bind_int(2, 1));
    ASSERT_TRUE(s->bind_int(3, limit));
    std::int64_t rows = 0;
    while (true) {
      auto row = s->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      EXPECT_EQ(*s->column_int(0), 4 - rows);
      ++rows;
    }
    EXPECT_EQ(rows, std::min<std::int64_t>(limit, 3));
  }
  sqlite3_stmt* read = nullptr;
  for (auto* s = sqlite3_next_stmt(conn->handle(), nullptr); s;
       s = sqlite3_next_stmt(conn->handle(), s))
    if (std::string_view(sqlite3_sql(s)) == kRead) read = s;
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(sqlite3_stmt_status(read, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

}  // namespace
}  // namespace talvenor::store::detail
