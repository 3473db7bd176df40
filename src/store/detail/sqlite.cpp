/*
 * Wraps an SQLite connection and its prepared statements, turning error codes into Result values.
 * Connection keeps prepared statements in a list with the most recently used first. A Statement
 * taken from it marks its entry busy and hands it back when destroyed, while one prepared outside
 * the cache is finalized. A Statement holds a plain pointer to its Connection, so it must end
 * first. Views from the column readers last only until the next step, reset or destruction. A
 * process-wide counter can kill the process in the middle of a transaction.
 */
#include "store/detail/sqlite.hpp"

#include <atomic>
#include <csignal>

#include <fmt/format.h>
#include <sqlite3.h>

namespace talvenor::store::detail {

namespace {

// Counted statements still allowed before the kill; negative means off. All connections share it.
std::atomic<std::int64_t> g_kill_after{-1};

void count_statement(Connection* conn) {
  // Work outside a transaction does not use up the count.
  if (g_kill_after.load(std::memory_order_relaxed) < 0 || !conn->in_transaction()) return;
  // fetch_sub returns the value before the subtraction: starting at 2, two counted calls pass and
  // the third raises the signal.
  if (g_kill_after.fetch_sub(1) == 0) std::raise(SIGKILL);
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// sqlite3_bind_blob binds NULL for a null pointer, so an empty value needs a real one.
const std::uint8_t kEmpty[1] = {0};

}  // namespace

void set_kill_after_statements(std::int64_t n) { g_kill_after.store(n); }
std::int64_t statements_before_kill() { return g_kill_after.load(); }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    // The source gives up its pointers, so its destructor returns at once and the entry is not
    // released twice.
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (entry_) {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings, and these may point into memory of the caller that is
    // about to go away.
    sqlite3_clear_bindings(stmt_);
    entry_->busy = false;
    // The cache may have grown past its limit while its entries were busy. This can remove the
    // entry just released, so entry_ must not be used after it.
    conn_->evict_idle();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

StoreError Statement::error() const { return conn_->error(); }

Result<void> Statement::bind_blob(int index, Bytes bytes) {
  const void* data = bytes.empty() ? kEmpty : bytes.data();
  // SQLITE_STATIC makes no copy: the caller's bytes must stay alive and unchanged until the
  // parameter is bound again or the statement is released.
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  const char* data = text.empty() ? reinterpret_cast<const char*>(kEmpty) : text.data();
  // The text is not copied either, so it must live as long as a bound blob.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<bool> Statement::step() {
  // Counts before stepping, so a kill lands before the step has any effect. Each step counts, so a
  // query that is read row by row uses up several.
  count_statement(conn_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

// Steps until the statement is done and drops any rows, since a statement left on a row has not
// finished.
Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Result<Bytes> Statement::column_blob(int index) {
  // The type is checked before the value is read, because SQLite would otherwise convert a value
  // of another type silently.
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(index, type_name(type)));
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns a null pointer for a blob of length zero.
  if (!p) return Bytes{};
  return Bytes(p, n);
}

Result<std::int64_t> Statement::column_int(int index) {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(index, type_name(type)));
  return sqlite3_column_int64(stmt_, index);
}

Result<std::string_view> Statement::column_text(int index) {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(index, type_name(type)));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (!p) return std::string_view{};
  return std::string_view(p, n);
}

// The bindings stay in place, unlike on destruction, so the statement can run again with the same
// values.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int index) {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the NUL, and SQLite would open a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return std::unexpected(StoreError::store(kNulPathText));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is therefore read first, and closing a null handle does nothing.
    auto e = StoreError::store(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::shared_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // The cached statements belong to the connection and are finalized before it is closed.
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

StoreError Connection::error() const { return StoreError::store(sqlite3_errmsg(db_)); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql != sql) continue;
    // One prepared statement cannot serve two users at once, so a nested use of the same SQL gets
    // its own uncached one.
    if (it->busy) return prepare_once(sql);
    // Moves the entry to the front without copying it; references to list entries stay valid.
    cache_.splice(cache_.begin(), cache_, it);
    it->busy = true;
    return Statement(this, *it);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  // Entered as busy, so that evict_idle on the next line cannot remove it and the reference stays
  // good.
  auto& entry = cache_.emplace_front(CachedStatement{std::string(sql), stmt, true});
  evict_idle();
  return Statement(this, entry);
}

void Connection::evict_idle() {
  auto it = cache_.end();
  // Goes from the least recently used end and skips busy entries, so the cache can stay above its
  // limit until they are released.
  while (cache_.size() > kStatementCacheSize && it != cache_.begin()) {
    --it;
    if (it->busy) continue;
    sqlite3_finalize(it->stmt);
    // erase returns the position after the removed entry, and the next decrement moves to the one
    // before it.
    it = cache_.erase(it);
  }
}

Result<Statement> Connection::prepare_once(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return std::unexpected(error());
  return Statement(this, stmt);
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  // The whole text counts once, even if it holds several statements.
  count_statement(this);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    auto e = StoreError::store(msg ? msg : sqlite3_errmsg(db_));
    // SQLite allocated the message, so it is freed here once the error has been built from it.
    sqlite3_free(msg);
    return std::unexpected(e);
  }
  return {};
}

Result<void> Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(error());
  return {};
}

}  // namespace talvenor::store::detail
