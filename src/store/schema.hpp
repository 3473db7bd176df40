#pragma once
// Connection settings, the schema script and the schema version row.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "store/error.hpp"

namespace talvenor::store {

namespace detail {
class Connection;
}

// The one schema version, as stored under the "schema" key: 1 as 8 little-endian bytes.
inline constexpr std::array<std::uint8_t, 8> kSchemaVersionRow = {1, 0, 0, 0, 0, 0, 0, 0};

// Every statement guarded by IF NOT EXISTS, so running it on an existing database changes nothing.
extern const std::string_view kSchemaScript;

// journal_mode WAL (only with `wal`), synchronous NORMAL, cache_size -2048, temp_store MEMORY, in
// this order, then a busy timeout of 5000 ms.
Result<void> apply_connection_settings(detail::Connection& conn, bool wal);

// Writes the version row into a database without one; refuses any other version row.
Result<void> check_schema_version(detail::Connection& conn);

}  // namespace talvenor::store
