#pragma once
// Shared helpers of the store tests: a temporary data directory and raw SQL on a store's writer.

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "store/detail/sqlite.hpp"
#include "store/store.hpp"

namespace talvenor::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvenor-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// One integer from a query on the given connection (count(*) and the like).
inline std::int64_t query_int(detail::Connection& conn, std::string_view sql) {
  std::lock_guard lock(conn.mutex());
  auto stmt = conn.prepare_once(sql);
  EXPECT_TRUE(stmt) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return *stmt->column_int(0);
}

inline std::string query_text(detail::Connection& conn, std::string_view sql) {
  std::lock_guard lock(conn.mutex());
  auto stmt = conn.prepare_once(sql);
  EXPECT_TRUE(stmt) << sql;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  return std::string(*stmt->column_text(0));
}

inline void exec(detail::Connection& conn, std::string_view sql) {
  std::lock_guard lock(conn.mutex());
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().text;
}

}  // namespace talvenor::store::testing
