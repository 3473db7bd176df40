// A child process is killed with SIGKILL in the middle of a large batch, at a chosen statement;
// the store it leaves must open, be intact, and hold the batch whole or not at all.

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/expected.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

constexpr int kRows = 3000;

// One transaction of kRows message rows with their index rows, run in the child.
[[noreturn]] void run_child(const std::filesystem::path& path, std::int64_t kill_after) {
  auto store = open_store_file(path);
  if (!store) ::_exit(2);
  detail::set_kill_after_statements(kill_after);
  auto& w = *store->writer;
  std::lock_guard lock(w.mutex());
  auto r = detail::in_transaction(w, [&]() -> std::expected<void, StoreError> {
    for (int i = 1; i <= kRows; ++i) {
      {
        auto put = TV_TRY(w.prepare_cached(
            "INSERT INTO messages (rid, channel, seq, created_at, data) VALUES (?1, x'01', ?1, 0, x'80')"));
        TV_TRY(put.bind_int(1, i));
        TV_TRY(put.run());
      }
      auto fts = TV_TRY(w.prepare_cached("INSERT INTO fts (rowid, text) VALUES (?1, 'hello world')"));
      TV_TRY(fts.bind_int(1, i));
      TV_TRY(fts.run());
    }
    return {};
  });
  ::_exit(r ? 0 : 3);
}

int run_and_wait(const std::filesystem::path& path, std::int64_t kill_after) {
  pid_t pid = ::fork();
  if (pid == 0) run_child(path, kill_after);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(StoreCrash, KilledBatchLeavesAnIntactStoreWithAllOrNothing) {
  // Statement counts: BEGIN, 2 per row, COMMIT.
  for (std::int64_t kill_after : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2999}, std::int64_t{2 * kRows}}) {
    SCOPED_TRACE(kill_after);
    testing::TempDir dir;
    auto path = dir.path() / "accounts" / "a.sqlite";
    { ASSERT_TRUE(open_store_file(path)); }
    int status = run_and_wait(path, kill_after);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto store = open_store_file(path);
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ(testing::query_text(*store->writer, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM fts WHERE fts MATCH 'hello'"), 0);
  }
}

TEST(StoreCrash, KillAfterTheCommitKeepsTheWholeBatch) {
  testing::TempDir dir;
  auto path = dir.path() / "a.sqlite";
  int status = run_and_wait(path, 2 * kRows + 5);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto store = open_store_file(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::query_text(*store->writer, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM messages"), kRows);
  EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM fts WHERE fts MATCH 'hello'"), kRows);
}

}  // namespace
}  // namespace talvenor::store
