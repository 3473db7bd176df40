/*
 * Checks what opening a store leaves behind: file and directory modes, connection settings, the
 * schema objects and the version row in meta. The file tests work in a temporary directory and
 * often open the same path again, after changing a mode or a row, to see what the second open
 * repairs, keeps or refuses. Memory stores and paths that cannot be opened are covered at the end.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/detail/sqlite.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

using testing::query_int;
using testing::query_text;
using testing::TempDir;

const common::Uuid kAccount{{0x01, 0x8f, 0x3a, 0x2b, 0x4c, 0x5d, 0x7e, 0x6f, 0x80, 0x91, 0xa2, 0xb3,
                             0xc4, 0xd5, 0xe6, 0xf7}};

// Returns the version value as hex, so both its bytes and its length can be compared, or "none" if
// the query cannot be prepared or finds no row. The connection's mutex is held for as long as the
// statement is in use.
std::string schema_row(detail::Connection& conn) {
  std::lock_guard lock(conn.mutex());
  auto stmt = conn.prepare_once("SELECT hex(v) FROM meta WHERE k = 'schema'");
  if (!stmt || !*stmt->step()) return "none";
  return std::string(*stmt->column_text(0));
}

// Masks off the file type bits, leaving the permission bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StoreOpen, BuiltAgainstThePinnedSqlite) {
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this is 3.52.0.
  EXPECT_EQ(sqlite3_libversion_number(), 3052000);
  // 2 is SQLite's multi-thread mode: a connection must not be used by two threads at once, so
  // callers have to lock around it.
  EXPECT_EQ(sqlite3_threadsafe(), 2);
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_FTS5"));
  // With DQS=0 a double-quoted word is never taken as a string literal, so SQL text needs single
  // quotes for strings.
  EXPECT_TRUE(sqlite3_compileoption_used("DQS=0"));
}

TEST(StoreOpen, AccountPathIsTheHyphenatedIdUnderAccounts) {
  EXPECT_EQ(account_store_path("/data", kAccount),
            std::filesystem::path("/data/accounts/018f3a2b-4c5d-7e6f-8091-a2b3c4d5e6f7.sqlite"));
}

TEST(StoreOpen, NewFileGetsWalSchemaAndVersionRowWithPrivateModes) {
  TempDir dir;
  auto path = account_store_path(dir.path() / "app", kAccount);
  // With an empty mask the process removes no permission bits, so the private modes checked below
  // must come from the store itself. The mask is process-wide and is put back before the first
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto store = open_store_file(path);
  ::umask(old_mask);
  ASSERT_TRUE(store) << store.error().text;

  EXPECT_EQ(query_text(*store->writer, "PRAGMA journal_mode"), "wal");
  // The reader works in the file's mode without setting it.
  EXPECT_EQ(query_text(*store->reader, "PRAGMA journal_mode"), "wal");
  // Counts tables and indexes by exact name; the shadow tables FTS5 creates for fts have longer
  // names and are not counted.
  EXPECT_EQ(
      query_int(*store->writer,
                "SELECT count(*) FROM sqlite_schema WHERE name IN ('meta', 'channels', 'users', "
                "'messages', 'messages_seq', 'messages_thread', 'fts', 'images', 'outbox')"),
      9);
  EXPECT_EQ(schema_row(*store->writer), "0100000000000000");
  // Milliseconds, so a locked database is retried for up to five seconds.
  EXPECT_EQ(query_int(*store->reader, "PRAGMA busy_timeout"), 5000);
  // A negative cache_size is in KiB rather than pages: 2 MiB here.
  EXPECT_EQ(query_int(*store->reader, "PRAGMA cache_size"), -2048);
  // 1 is NORMAL, and 2 for temp_store below is MEMORY. Both belong to the connection, not to the
  // file.
  EXPECT_EQ(query_int(*store->writer, "PRAGMA synchronous"), 1);
  EXPECT_EQ(query_int(*store->writer, "PRAGMA temp_store"), 2);

  // A write makes SQLite create the -wal and -shm companions.
  testing::exec(*store->writer,
                "INSERT INTO images (k, mime, data, used_at) VALUES ('x', 'y', x'00', 0)");
  EXPECT_EQ(mode_of(dir.path() / "app"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "app" / "accounts"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
}

// Files left wider by an older build, a restore or a copy are narrowed when the store opens them.
TEST(StoreOpen, ExistingDirectoryAndFilesAreMadePrivate) {
  TempDir dir;
  auto path = account_store_path(dir.path(), kAccount);
  {
    auto store = open_store_file(path);
    ASSERT_TRUE(store);
    testing::exec(*store->writer,
                  "INSERT INTO images (k, mime, data, used_at) VALUES ('x', 'y', x'00', 0)");
    // A reader keeps the -wal and -shm companions while the modes are widened.
    auto other = open_store_file(path);
    ASSERT_TRUE(other);
    const auto accounts = path.parent_path();
    ASSERT_EQ(::chmod(accounts.c_str(), 0755), 0);
    for (auto suffix : {"", "-wal", "-shm"})
      ASSERT_EQ(::chmod((path.string() + suffix).c_str(), 0644), 0) << suffix;
    auto again = open_store_file(path);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(mode_of(accounts), 0700u);
    for (auto suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
  }
  // Modes already narrower stay as they are.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0500), 0);
  (void)open_store_file(path);
  EXPECT_EQ(mode_of(path), 0400u);
  EXPECT_EQ(mode_of(path.parent_path()), 0500u);
  // Removing a file needs write permission on its directory, so leaving 0500 would hinder clearing
  // the temporary tree.
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0700), 0);
}

TEST(StoreOpen, ReopeningChangesNothing) {
  TempDir dir;
  auto path = account_store_path(dir.path(), kAccount);
  std::int64_t objects = 0;
  {
    auto store = open_store_file(path);
    ASSERT_TRUE(store);
    objects = query_int(*store->writer, "SELECT count(*) FROM sqlite_schema");
    testing::exec(*store->writer, "INSERT INTO meta (k, v) VALUES ('account', x'80')");
  }
  auto again = open_store_file(path);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(query_int(*again->writer, "SELECT count(*) FROM sqlite_schema"), objects);
  // The schema row and the account row added above: reopening neither drops nor duplicates one.
  EXPECT_EQ(query_int(*again->writer, "SELECT count(*) FROM meta"), 2);
  EXPECT_EQ(schema_row(*again->writer), "0100000000000000");
}

TEST(StoreOpen, ForeignVersionRowsAreRefused) {
  // One value of the right length but another version, then values of four, one and nine bytes
  // that begin like the valid one: the length must match too.
  for (const char* row : {"x'0200000000000000'", "x'01000000'", "x'01'", "x'010000000000000000'"}) {
    SCOPED_TRACE(row);
    TempDir dir;
    auto path = account_store_path(dir.path(), kAccount);
    {
      auto store = open_store_file(path);
      ASSERT_TRUE(store);
      testing::exec(*store->writer, fmt::format("UPDATE meta SET v = {} WHERE k = 'schema'", row));
    }
    auto again = open_store_file(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(store_error_text(again.error()), "store: unknown schema version");
  }
}

TEST(StoreOpen, LostVersionRowIsWrittenAgain) {
  TempDir dir;
  auto path = account_store_path(dir.path(), kAccount);
  {
    auto store = open_store_file(path);
    ASSERT_TRUE(store);
    // Empties the table but leaves it in place, so a missing row is treated differently from a
    // foreign one.
    testing::exec(*store->writer, "DELETE FROM meta");
  }
  auto again = open_store_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(schema_row(*again->writer), "0100000000000000");
}

TEST(StoreOpen, MemoryStoreSharesOneConnectionAndLeavesNoFile) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // A stray file created under a relative name would land in this empty directory, where the check
  // after the store closes would find it.
  std::filesystem::current_path(dir.path());
  {
    auto store = open_store_memory();
    ASSERT_TRUE(store) << store.error().text;
    // A plain SQLite memory database belongs to its connection; a second connection would see an
    // empty one.
    EXPECT_EQ(store->writer, store->reader);
    EXPECT_EQ(query_text(*store->writer, "PRAGMA journal_mode"), "memory");
    EXPECT_EQ(schema_row(*store->writer), "0100000000000000");
    testing::exec(*store->writer,
                  "INSERT INTO images (k, mime, data, used_at) VALUES ('x', 'y', x'00', 0)");
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Each memory store is a fresh one.
  auto other = open_store_memory();
  ASSERT_TRUE(other);
  EXPECT_EQ(query_int(*other->writer, "SELECT count(*) FROM images"), 0);
}

TEST(StoreOpen, UnopenableFileIsAStoreError) {
  TempDir dir;
  auto blocker = dir.path() / "accounts";
  {
    // A plain file sits where the accounts directory has to be, so the path cannot be created
    // below it.
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  auto store = open_store_file(account_store_path(dir.path(), kAccount));
  ASSERT_FALSE(store);
  EXPECT_EQ(store_error_text(store.error()), "store: Not a directory");

  // The explicit length keeps what follows the embedded NUL; a C string would end after the a.
  auto with_nul = open_store_file(dir.path() / std::string("a\0b.sqlite", 11));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind, StoreError::Kind::Store);
}

}  // namespace
}  // namespace talvenor::store
