// A child process is killed with SIGKILL in the middle of a large batch, at a chosen statement;
// the store it leaves must open, be intact, and hold the batch whole or not at all.

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/expected.hpp"
#include "fixtures.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

constexpr int kRows = 2000;

// One batch of kRows incoming messages (rows and index entries), run in the child.
[[noreturn]] void run_child(const std::filesystem::path& path, std::int64_t kill_after) {
  auto store = open_store_file(path);
  if (!store) ::_exit(2);
  std::vector<StoreWrite> batch;
  for (int i = 1; i <= kRows; ++i)
    batch.push_back(put_message(
        testing::message(testing::kChannelA, static_cast<std::uint64_t>(i), "hello world")));
  detail::set_kill_after_statements(kill_after);
  auto r = store->apply_writes(std::move(batch));
  ::_exit(r ? 0 : 3);
}

int run_and_wait(const std::filesystem::path& path, std::int64_t kill_after) {
  pid_t pid = ::fork();
  if (pid == 0) run_child(path, kill_after);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The statements the batch steps inside its transaction, COMMIT included.
std::int64_t statements_of_batch() {
  testing::TempDir dir;
  auto store = open_store_file(dir.path() / "count.sqlite");
  EXPECT_TRUE(store);
  std::vector<StoreWrite> batch;
  for (int i = 1; i <= kRows; ++i)
    batch.push_back(put_message(
        testing::message(testing::kChannelA, static_cast<std::uint64_t>(i), "hello world")));
  constexpr std::int64_t kArmed = std::int64_t{1} << 40;
  detail::set_kill_after_statements(kArmed);
  EXPECT_TRUE(store->apply_writes(std::move(batch)));
  const std::int64_t used = kArmed - detail::statements_before_kill();
  detail::set_kill_after_statements(-1);
  return used;
}

TEST(StoreCrash, KilledBatchLeavesAnIntactStoreWithNothingOfIt) {
  const std::int64_t total = statements_of_batch();
  ASSERT_GT(total, 3 * kRows);
  // The first statement, one early on, one in the middle, and the COMMIT itself.
  for (std::int64_t kill_after : {std::int64_t{0}, std::int64_t{1}, total / 2, total - 1}) {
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
    EXPECT_EQ(
        testing::query_int(*store->writer, "SELECT count(*) FROM fts WHERE fts MATCH 'hello'"), 0);
  }
}

TEST(StoreCrash, KillAfterTheCommitKeepsTheWholeBatch) {
  const std::int64_t total = statements_of_batch();
  testing::TempDir dir;
  auto path = dir.path() / "a.sqlite";
  int status = run_and_wait(path, total);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto store = open_store_file(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::query_text(*store->writer, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM messages"), kRows);
  EXPECT_EQ(testing::query_int(*store->writer, "SELECT count(*) FROM fts WHERE fts MATCH 'hello'"),
            kRows);
}

}  // namespace
}  // namespace talvenor::store
