/*
 * Holds the script that creates the tables and the steps that set up a connection and check the
 * database's version. The script has to run before check_schema_version, which reads and writes
 * the meta table.
 */
#include "store/schema.hpp"

#include <algorithm>

#include "common/expected.hpp"
#include "store/detail/sqlite.hpp"

namespace talvenor::store {

// fts is contentless: it keeps the word index but not the text, and its rowid is the rid of the
// message. No trigger ties the two tables, so code that deletes messages must delete their fts
// rows itself. messages_thread is a partial index that leaves out messages without a thread root.
const std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS channels (id BLOB PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS users (id BLOB PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT "
    "NULL,\n"
    "  data BLOB NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS messages (rid INTEGER PRIMARY KEY, channel BLOB NOT NULL,\n"
    "  seq INTEGER NOT NULL, thread_root INTEGER, created_at INTEGER NOT NULL, data BLOB NOT "
    "NULL);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_seq ON messages (channel, seq);\n"
    "CREATE INDEX IF NOT EXISTS messages_thread ON messages (channel, thread_root, seq)\n"
    "  WHERE thread_root IS NOT NULL;\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(text, content = '', contentless_delete = "
    "1,\n"
    "  tokenize = 'unicode61 remove_diacritics 2');\n"
    "CREATE TABLE IF NOT EXISTS images (k TEXT PRIMARY KEY, mime TEXT NOT NULL, data BLOB NOT "
    "NULL,\n"
    "  used_at INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS outbox (ord INTEGER PRIMARY KEY AUTOINCREMENT, id BLOB NOT NULL "
    "UNIQUE,\n"
    "  data BLOB NOT NULL);\n";

Result<void> apply_connection_settings(detail::Connection& conn, bool wal) {
  if (wal) TV_TRY(conn.exec("PRAGMA journal_mode = WAL"));
  TV_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  // A negative size counts KiB instead of pages, so this is 2 MiB.
  TV_TRY(conn.exec("PRAGMA cache_size = -2048"));
  TV_TRY(conn.exec("PRAGMA temp_store = MEMORY"));
  return conn.set_busy_timeout(5000);
}

Result<void> check_schema_version(detail::Connection& conn) {
  {
    auto stmt = TV_TRY(conn.prepare_once("SELECT v FROM meta WHERE k = 'schema'"));
    if (TV_TRY(stmt.step())) {
      auto v = TV_TRY(stmt.column_blob(0));
      // Compares length and bytes, so a shorter or longer blob is refused too.
      if (!std::ranges::equal(v, kSchemaVersionRow))
        return std::unexpected(StoreError::store(kUnknownSchemaVersionText));
      return {};
    }
  }
  // A plain INSERT: should the key have appeared since the SELECT, it fails on the primary key and
  // overwrites nothing.
  auto insert = TV_TRY(conn.prepare_once("INSERT INTO meta (k, v) VALUES ('schema', ?1)"));
  TV_TRY(insert.bind_blob(1, kSchemaVersionRow));
  return insert.run();
}

}  // namespace talvenor::store
