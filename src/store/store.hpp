#pragma once
// The per-account SQLite store: one database file per account (or a private in-memory database),
// a writer and a reader connection, and the operations the rest of the core uses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "store/error.hpp"

namespace talvenor::store {

namespace detail {
class Connection;
}

// Every caller of store_image passes this budget.
inline constexpr std::uint64_t kImageCacheBudget = 4194304;

struct CachedImage {
  std::string mime;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CachedImage&, const CachedImage&) = default;
};

class SqliteStore {
 public:
  SqliteStore(std::shared_ptr<detail::Connection> writer, std::shared_ptr<detail::Connection> reader,
              const common::Clock& clock = common::system_clock());

  std::expected<std::uint64_t, StoreError> apply_retention(common::Timestamp cutoff);
  std::expected<std::optional<CachedImage>, StoreError> load_image(std::string_view key);
  std::expected<void, StoreError> store_image(std::string_view key, std::string_view mime,
                                              std::span<const std::uint8_t> bytes, std::uint64_t budget);

  // File store: a read-write and a read-only connection. In memory: one connection in both.
  std::shared_ptr<detail::Connection> writer;
  std::shared_ptr<detail::Connection> reader;

 private:
  const common::Clock* clock_;
};

// <data dir>/accounts/<account id, hyphenated lower case>.sqlite; creates nothing.
std::filesystem::path account_store_path(const std::filesystem::path& data_dir, const common::Uuid& account);

// Opens (creating when needed) an account's database file. Missing directories are created 0700,
// the database and its -wal and -shm companions 0600.
std::expected<SqliteStore, StoreError> open_store_file(const std::filesystem::path& path);
// A fresh private in-memory database with the same schema; nothing reaches the disk.
std::expected<SqliteStore, StoreError> open_store_memory();

namespace detail {
std::expected<SqliteStore, StoreError> open_store_file(const std::filesystem::path& path, const common::Clock& clock);
std::expected<SqliteStore, StoreError> open_store_memory(const common::Clock& clock);
}  // namespace detail

}  // namespace talvenor::store
