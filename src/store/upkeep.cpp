/*
 * Removes what has aged out of the store and keeps the image cache within its budget. Each
 * deleting or storing operation locks the writer and does its changes inside one transaction,
 * while load_image goes through the reader. Both message clean-ups share delete_messages_before,
 * which relies on its caller for the lock and the transaction.
 */
#include <limits>
#include <mutex>

#include "common/expected.hpp"
#include "common/unicode.hpp"
#include "store/detail/rows.hpp"
#include "store/detail/sqlite.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace talvenor::store {

namespace {

// The largest value an SQLite integer can hold.
constexpr std::uint64_t kMaxInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Result<void> run_with_int(detail::Connection& conn, std::string_view sql, std::int64_t v) {
  auto stmt = TV_TRY(conn.prepare_once(sql));
  TV_TRY(stmt.bind_int(1, v));
  return stmt.run();
}

}  // namespace

namespace detail {

// The index goes first because its statement finds the rowids through messages; in the other order
// those rows would be gone and their index entries would stay. changes() speaks of the last
// statement, so the result counts messages and not index entries.
Result<std::uint64_t> delete_messages_before(Connection& conn, common::Timestamp cutoff) {
  TV_TRY(run_with_int(conn, sql::kDeleteOldFts, cutoff.micros));
  TV_TRY(run_with_int(conn, sql::kDeleteOldMessages, cutoff.micros));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace detail

Result<std::uint64_t> SqliteStore::prune_store(common::Timestamp outbox_cutoff,
                                               common::Timestamp message_cutoff) {
  // A snapshot of the outbox; the reader's lock is released before the writer's is taken.
  auto outbox = TV_TRY(load_outbox());
  std::vector<StoreWrite> deletes;
  for (const auto& row : outbox) {
    // Rows that are not Acked stay whatever their age, and one acked exactly at the cutoff stays
    // as well.
    if (row.status == OutboxStatus::Acked && (!row.acked_at || *row.acked_at < outbox_cutoff))
      deletes.emplace_back(DeleteOutbox{row.id});
  }
  // In memory the reader and the writer are one connection, so holding the reader's lock here
  // would mean taking the same mutex twice.
  std::lock_guard lock(writer->mutex());
  return detail::in_transaction(*writer, [&]() -> Result<std::uint64_t> {
    for (const auto& w : deletes) TV_TRY(apply_store_write(*writer, w));
    return detail::delete_messages_before(*writer, message_cutoff);
  });
}

Result<std::uint64_t> SqliteStore::apply_retention(common::Timestamp cutoff) {
  std::lock_guard lock(writer->mutex());
  return detail::in_transaction(*writer, [&]() -> Result<std::uint64_t> {
    // The count is taken before the pictures are deleted, so it covers messages only.
    auto deleted = TV_TRY(detail::delete_messages_before(*writer, cutoff));
    TV_TRY(run_with_int(*writer, sql::kDeleteOldPictures, cutoff.micros));
    return deleted;
  });
}

// Leaves used_at as it was, so an image's age runs from when it was last stored, not last read.
Result<std::optional<CachedImage>> SqliteStore::load_image(std::string_view key) {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadImage));
  TV_TRY(stmt.bind_text(1, key));
  if (!TV_TRY(stmt.step())) return std::nullopt;
  auto mime = TV_TRY(stmt.column_text(0));
  if (!common::is_valid_utf8(mime)) return std::unexpected(StoreError::store(kMimeNotUtf8Text));
  auto data = TV_TRY(stmt.column_blob(1));
  // Copies both columns, since the views from the statement do not outlive it.
  return CachedImage{std::string(mime), std::vector<std::uint8_t>(data.begin(), data.end())};
}

// Stores first, then evicts the image with the oldest used_at until the total fits. With a budget
// of 100, older images of 60 and 30 and a new one of 50, the sum is 140; dropping the 60 leaves 80
// and the loop ends.
Result<void> SqliteStore::store_image(std::string_view key, std::string_view mime,
                                      std::span<const std::uint8_t> bytes, std::uint64_t budget) {
  std::lock_guard lock(writer->mutex());
  // Clamped because the sum is compared as a signed integer; a larger budget would turn negative
  // in the cast.
  const auto limit = static_cast<std::int64_t>(std::min(budget, kMaxInteger));
  return detail::in_transaction(*writer, [&]() -> Result<void> {
    {
      auto insert = TV_TRY(writer->prepare_cached(sql::kStoreImage));
      TV_TRY(insert.bind_text(1, key));
      TV_TRY(insert.bind_text(2, mime));
      TV_TRY(insert.bind_blob(3, bytes));
      TV_TRY(insert.bind_int(4, common::detail::now_micros(*clock_).micros));
      TV_TRY(insert.run());
    }
    auto total = TV_TRY(writer->prepare_once(sql::kImagesTotal));
    auto evict = TV_TRY(writer->prepare_once(sql::kEvictImage));
    while (true) {
      if (!TV_TRY(total.step())) return std::unexpected(StoreError::store(kNoImageTotalText));
      const auto sum = TV_TRY(total.column_int(0));
      // Lets the next round run the query afresh and see the total after the eviction.
      total.reset();
      if (sum <= limit) return {};
      TV_TRY(evict.bind_text(1, key));
      TV_TRY(evict.run());
      evict.reset();
      // The statement spares the key just stored, so nothing deleted means it is the only image
      // left. It stays even when it alone exceeds the budget.
      if (writer->changes() == 0) return {};
    }
  });
}

}  // namespace talvenor::store
