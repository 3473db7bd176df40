#pragma once
// A thin layer over the SQLite C interface: one connection with its mutex and a cache of prepared
// statements, statements that reset themselves, and transactions that roll back unless committed.

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace talvenor::store::detail {

using Bytes = std::span<const std::uint8_t>;

// Statements kept prepared per connection; the least recently used one is dropped beyond this.
inline constexpr std::size_t kStatementCacheSize = 16;

class Connection;

// One statement of a connection's cache. A busy one is held by a Statement: it is neither handed
// out again nor finalized until that Statement goes.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
};

// A prepared statement in use. A cached one is reset, its bindings cleared and its cache entry
// freed for the next caller when this goes; a one-off statement is finalized.
class Statement {
 public:
  Statement() = default;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Statement(Connection* conn, CachedStatement& entry)
      : conn_(conn), stmt_(entry.stmt), entry_(&entry) {}
  Statement(Statement&& o) noexcept { *this = std::move(o); }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  Result<void> bind_blob(int index, Bytes bytes);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();

  // Column readers that check the column's type and name its index and type otherwise.
  Result<Bytes> column_blob(int index);
  Result<std::int64_t> column_int(int index);
  Result<std::string_view> column_text(int index);
  bool column_is_null(int index);
  // Makes the statement ready to step again; bindings stay.
  void reset();

 private:
  StoreError error() const;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* entry_ = nullptr;
};

class Connection {
 public:
  // Opens with sqlite3_open_v2 and the given flags on the default VFS.
  static Result<std::shared_ptr<Connection>> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The operation's lock: held for the whole SQL work of one operation.
  std::mutex& mutex() { return mutex_; }

  // The cached statement of this text; while that one is in use, a one-off statement of it.
  Result<Statement> prepare_cached(std::string_view sql);
  Result<Statement> prepare_once(std::string_view sql);
  // Runs a script of one or more statements without parameters.
  Result<void> exec(std::string_view sql);
  Result<void> set_busy_timeout(int ms);

  StoreError error() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* handle() { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  // Finalizes idle statements, least recently used first, while the cache holds too many.
  void evict_idle();

  sqlite3* db_;
  std::mutex mutex_;
  std::list<CachedStatement> cache_;  // most recently used first; nodes stay put
};

// Runs f (returning expected<T, StoreError>) between "BEGIN DEFERRED" and "COMMIT"; any failure,
// the commit's included, rolls back (a failed rollback is ignored). The caller holds the mutex.
template <class F>
auto in_transaction(Connection& conn, F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (auto b = conn.exec("BEGIN DEFERRED"); !b) return R(std::unexpect, b.error());
  auto result = std::forward<F>(f)();
  if (!result) {
    (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto c = conn.exec("COMMIT"); !c) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return R(std::unexpect, c.error());
  }
  return result;
}

// Test hook for the crash test: after this many more statements stepped inside a transaction the
// process raises SIGKILL. Negative disarms it (the default).
void set_kill_after_statements(std::int64_t n);
// What is left of that count (to measure how many statements a batch steps).
std::int64_t statements_before_kill();

}  // namespace talvenor::store::detail
