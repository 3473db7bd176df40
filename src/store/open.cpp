#include <cerrno>
#include <cstring>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>

#include "common/expected.hpp"
#include "store/detail/sqlite.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace talvenor::store {

namespace {

constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
static_assert(kWriterFlags == 0x8046 && kReaderFlags == 0x8001);

// Creates the missing ancestors of a directory, each 0700: they hold account data.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); parent != dir) TV_TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return std::unexpected(StoreError::store(std::strerror(err == EEXIST ? ENOTDIR : err)));
}

// Takes from an existing file or directory every permission beyond `allowed`: a database copied,
// restored or left by an older build may be readable by others. A missing one is fine.
Result<void> narrow_mode(const std::filesystem::path& p, mode_t allowed) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(StoreError::store(std::strerror(errno)));
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) == 0) return {};
  if (::chmod(p.c_str(), mode & allowed) != 0)
    return std::unexpected(StoreError::store(std::strerror(errno)));
  return {};
}

Result<std::shared_ptr<detail::Connection>> open_writer(const std::string& path, bool wal) {
  auto conn = TV_TRY(detail::Connection::open(path, kWriterFlags));
  TV_TRY(apply_connection_settings(*conn, wal));
  TV_TRY(conn->exec(kSchemaScript));
  TV_TRY(check_schema_version(*conn));
  return conn;
}

}  // namespace

std::filesystem::path account_store_path(const std::filesystem::path& data_dir,
                                         const common::Uuid& account) {
  return data_dir / "accounts" / (common::to_string(account) + ".sqlite");
}

Result<SqliteStore> open_store_file(const std::filesystem::path& path) {
  return detail::open_store_file(path, common::system_clock());
}

Result<SqliteStore> open_store_memory() {
  return detail::open_store_memory(common::system_clock());
}

namespace detail {

Result<SqliteStore> open_store_file(const std::filesystem::path& path, const common::Clock& clock) {
  // Nothing on the disk is touched for a path that would name another one.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(StoreError::store(kNulPathText));
  const auto dir = path.parent_path();
  TV_TRY(create_private_dirs(dir));
  if (!dir.empty()) TV_TRY(narrow_mode(dir, 0700));
  // Before the open: SQLite gives the -wal and -shm files it creates the database file's mode.
  for (const char* suffix : {"", "-wal", "-shm"}) TV_TRY(narrow_mode(path.string() + suffix, 0600));
  auto writer = TV_TRY(open_writer(path.string(), true));
  auto reader = TV_TRY(Connection::open(path.string(), kReaderFlags));
  TV_TRY(apply_connection_settings(*reader, false));
  TV_TRY(reader->exec(sql::kCreateIndexWords));
  return SqliteStore(std::move(writer), std::move(reader), clock);
}

Result<SqliteStore> open_store_memory(const common::Clock& clock) {
  auto conn = TV_TRY(open_writer(":memory:", false));
  TV_TRY(conn->exec(sql::kCreateIndexWords));
  return SqliteStore(conn, conn, clock);
}

}  // namespace detail

SqliteStore::SqliteStore(std::shared_ptr<detail::Connection> w,
                         std::shared_ptr<detail::Connection> r, const common::Clock& clock)
    : writer(std::move(w)), reader(std::move(r)), clock_(&clock) {}

}  // namespace talvenor::store
