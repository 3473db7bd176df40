/*
 * Steps prepared statements and then walks SQLite's own list of them to see what the connection's
 * cache kept, evicted or shared. Each test opens its own in-memory connection, so that list starts
 * without another test's statements. A handle from prepare_cached counts as in use until it leaves
 * scope, so the tests steer the cache by where each handle is declared.
 */
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/detail/sqlite.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"

namespace talvenor::store::detail {
namespace {

constexpr std::string_view kCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) SELECT x FROM c";

std::shared_ptr<Connection> memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return *c;
}

// Steps once without resetting, so repeated calls walk through the result. A failed step or an
// ended result records a failure and gives -1, a value no caller expects.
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
  // Every i makes a different text and its handle goes at the end of the round, so twice the
  // cache's size must push idle statements out while held stays in the middle of its rows.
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
    // first stands on row 1 of 5. A shared statement would make the two handles move one position
    // between them; separate ones let second start at 1 and first go on to 2 afterwards.
    auto second = conn->prepare_cached(kCount);
    ASSERT_TRUE(second);
    EXPECT_EQ(next(*second), 1);
    EXPECT_EQ(next(*second), 2);
  }
  EXPECT_EQ(next(*first), 2);
}

// The windowed reads are prepared once, whatever limit and values are bound to them: a bound
// LIMIT read while planning would prepare the cached statement again at every call.
TEST(StatementCache, WindowedReadsAreNotPreparedAgainForNewBindings) {
  auto conn = memory();
  ASSERT_TRUE(conn->exec(kSchemaScript));
  ASSERT_TRUE(conn->exec(
      "INSERT INTO messages (channel, seq, thread_root, created_at, data) VALUES"
      " (x'01', 1, NULL, 0, x'00'), (x'01', 2, 1, 0, x'00'), (x'01', 3, 1, 0, x'00'),"
      " (x'01', 4, NULL, 0, x'00');"
      "INSERT INTO users (id, name, email, data) VALUES (x'02', 'Anna', 'anna@x.test', x'00'),"
      " (x'03', 'Anders', 'anders@x.test', x'00');"));
  struct Read {
    std::string_view sql;
    std::function<void(Statement&)> bind;  // all but the limit, the last parameter
    int limit_index;
  };
  // The channel x'01' and a seq, for the message reads.
  const auto in_channel = [](std::int64_t seq) {
    // seq is captured by value because in_channel has returned by the time the binder runs. A
    // failed ASSERT inside leaves only the binder, not the test.
    return [seq](Statement& s) {
      static constexpr std::uint8_t kChannel[] = {0x01};
      ASSERT_TRUE(s.bind_blob(1, Bytes(kChannel)));
      ASSERT_TRUE(s.bind_int(2, seq));
    };
  };
  const std::vector<Read> reads = {
      {sql::kLoadThreadReplies, in_channel(1), 3},
      {sql::kLoadTimelineBefore, in_channel(5), 3},
      {sql::kLoadTimelineFrom, in_channel(1), 3},
      {sql::kSearchUsers, [](Statement& s) { ASSERT_TRUE(s.bind_text(1, "an")); }, 2},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    std::vector<std::int64_t> rows;
    // Going back to 1 after 50 shows that the new limit replaces the old one on a reused
    // statement. The handle ends with each round, so the next prepare_cached can get the same
    // statement back.
    for (std::int64_t limit : {1, 2, 50, 1}) {
      auto s = conn->prepare_cached(read.sql);
      ASSERT_TRUE(s);
      read.bind(*s);
      ASSERT_TRUE(s->bind_int(read.limit_index, limit));
      std::int64_t n = 0;
      for (auto row = s->step(); row && *row; row = s->step()) ++n;
      rows.push_back(n);
    }
    EXPECT_EQ(rows.front(), 1);
    EXPECT_EQ(rows.back(), 1);
    // rows[2] is the count under limit 50. It must exceed 1, or the limit could not be what held
    // the first and last rounds to one row.
    EXPECT_GT(rows[2], 1);
    sqlite3_stmt* found = nullptr;
    for (auto* s = sqlite3_next_stmt(conn->handle(), nullptr); s;
         s = sqlite3_next_stmt(conn->handle(), s))
      if (std::string_view(sqlite3_sql(s)) == read.sql) found = s;
    ASSERT_NE(found, nullptr);
    // SQLite adds to this counter whenever it prepares a statement again by itself. The final 0
    // reads it without resetting, so the value covers all the rounds run on the found statement.
    EXPECT_EQ(sqlite3_stmt_status(found, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  }
}

}  // namespace
}  // namespace talvenor::store::detail
