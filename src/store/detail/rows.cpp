/*
 * Runs the message statements on encoded bytes: storing, loading and rewriting rows, refreshing
 * their index entries, and reading pages. The rid from put_message_row or load_message_row_blob is
 * what update_message_data and index_plain_text use to find the row. Page reads go through
 * collect_blobs, which copies the data out of the statement, and pages read downwards are reversed
 * before they are returned. A failed SQLite call leaves through TV_TRY as the function's error.
 */
#include "store/detail/rows.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "common/expected.hpp"
#include "store/sql.hpp"

namespace talvenor::store::detail {

Result<std::int64_t> put_message_row(Connection& conn, const common::Uuid& channel,
                                     std::int64_t seq, std::optional<std::int64_t> thread_root,
                                     common::Timestamp created_at, Bytes data) {
  auto stmt = TV_TRY(conn.prepare_cached(sql::kPutMessage));
  TV_TRY(stmt.bind_blob(1, id_bytes(channel)));
  TV_TRY(stmt.bind_int(2, seq));
  if (thread_root) {
    TV_TRY(stmt.bind_int(3, *thread_root));
  } else {
    TV_TRY(stmt.bind_null(3));
  }
  TV_TRY(stmt.bind_int(4, created_at.micros));
  TV_TRY(stmt.bind_blob(5, data));
  // The statement answers with the rid as a row, so ending without one is an error.
  if (!TV_TRY(stmt.step())) return std::unexpected(StoreError::store(kNoRidText));
  auto rid = TV_TRY(stmt.column_int(0));
  // Steps the statement to its end. The rid has to be read before this, because its row is gone
  // afterwards.
  TV_TRY(stmt.run());
  return rid;
}

Result<std::optional<MessageRowBlob>> load_message_row_blob(Connection& conn,
                                                            const common::Uuid& channel,
                                                            std::uint64_t seq) {
  auto bound = stored_seq(seq);
  // A seq the column cannot hold has no row, so the answer is "not found" and not an error.
  if (!bound) return std::nullopt;
  auto stmt = TV_TRY(conn.prepare_cached(sql::kLoadMessageRow));
  TV_TRY(stmt.bind_blob(1, id_bytes(channel)));
  TV_TRY(stmt.bind_int(2, *bound));
  if (!TV_TRY(stmt.step())) return std::nullopt;
  auto rid = TV_TRY(stmt.column_int(0));
  auto data = TV_TRY(stmt.column_blob(1));
  // The bytes belong to the statement, which is released on return, so they are copied.
  return MessageRowBlob{rid, Blob(data.begin(), data.end())};
}

Result<void> update_message_data(Connection& conn, std::int64_t rid, Bytes data) {
  auto stmt = TV_TRY(conn.prepare_cached(sql::kUpdateMessageData));
  TV_TRY(stmt.bind_int(1, rid));
  TV_TRY(stmt.bind_blob(2, data));
  return stmt.run();
}

Result<void> index_plain_text(Connection& conn, std::int64_t rid,
                              std::optional<std::string_view> plain) {
  {
    // The inner block releases the delete statement before the insert is prepared.
    auto del = TV_TRY(conn.prepare_cached(sql::kDeleteFtsRow));
    TV_TRY(del.bind_int(1, rid));
    TV_TRY(del.run());
  }
  // Without a text the row simply stays out of the index.
  if (!plain) return {};
  auto ins = TV_TRY(conn.prepare_cached(sql::kInsertFtsRow));
  TV_TRY(ins.bind_int(1, rid));
  TV_TRY(ins.bind_text(2, *plain));
  return ins.run();
}

// Fetches the FTS5 interface from the connection, creates a tokenizer with the index's settings,
// and runs the text through it to see whether a token comes out.
Result<bool> holds_index_word(Connection& conn, std::string_view text) {
  fts5_api* api = nullptr;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
      return std::unexpected(conn.error());
    // The step below writes the interface pointer to the address bound here. SQLite matches the
    // type name "fts5_api_ptr" exactly; on a mismatch api stays null, which the check after the
    // block reports.
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }
  if (!api) return std::unexpected(StoreError::store(kNoTokenizerText));
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "unicode61", &user_data, &tokenizer) != SQLITE_OK)
    return std::unexpected(StoreError::store(kNoTokenizerText));
  // The arguments of the index's own tokenizer (the schema's fts table).
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* tok = nullptr;
  if (tokenizer.xCreate(user_data, args, 2, &tok) != SQLITE_OK)
    return std::unexpected(StoreError::store(kNoTokenizerText));
  bool found = false;
  // n is the token's length in bytes. Returning SQLITE_OK lets the tokenizer go on, and found
  // stays true once set.
  auto on_token = [](void* ctx, int, const char*, int n, int, int) -> int {
    if (n > 0) *static_cast<bool*>(ctx) = true;
    return SQLITE_OK;
  };
  const int rc = tokenizer.xTokenize(tok, &found, FTS5_TOKENIZE_QUERY, text.data(),
                                     static_cast<int>(text.size()), on_token);
  // Deleted before rc is looked at, so that a failed run frees the tokenizer too.
  tokenizer.xDelete(tok);
  // The code comes from the tokenizer and not from a call on the connection, so its text is looked
  // up by code.
  if (rc != SQLITE_OK) return std::unexpected(StoreError::store(sqlite3_errstr(rc)));
  return found;
}

Result<std::vector<Blob>> collect_blobs(Statement& stmt, int column) {
  std::vector<Blob> out;
  while (TV_TRY(stmt.step())) {
    auto data = TV_TRY(stmt.column_blob(column));
    // Copied at once, because the next step invalidates the view.
    out.emplace_back(data.begin(), data.end());
  }
  return out;
}

namespace {

Result<std::vector<Blob>> page(Connection& conn, std::string_view sql, const common::Uuid& channel,
                               std::int64_t seq, std::int64_t limit, bool descending) {
  auto stmt = TV_TRY(conn.prepare_cached(sql));
  TV_TRY(stmt.bind_blob(1, id_bytes(channel)));
  TV_TRY(stmt.bind_int(2, seq));
  TV_TRY(stmt.bind_int(3, limit));
  auto rows = TV_TRY(collect_blobs(stmt));
  // Reading downwards lets the limit keep the rows nearest the bound; reversing then puts the
  // lowest seq first.
  if (descending) std::ranges::reverse(rows);
  return rows;
}

}  // namespace

Result<std::vector<Blob>> message_window_blobs(Connection& conn, const common::Uuid& channel,
                                               WindowAnchor anchor, std::uint64_t limit) {
  const std::int64_t l = limit_param(limit, kWindowDefaultLimit);
  const std::int64_t s = seq_bound(anchor.seq);
  switch (anchor.kind) {
    case WindowAnchor::Kind::Latest:
      return page(conn, sql::kLoadTimelineBefore, channel, kMaxStoredSeq, l, true);
    case WindowAnchor::Kind::Before:
      return page(conn, sql::kLoadTimelineBefore, channel, s, l, true);
    case WindowAnchor::Kind::After:
      // No stored seq lies above the column's maximum.
      if (s == kMaxStoredSeq) return std::vector<Blob>{};
      return page(conn, sql::kLoadTimelineFrom, channel, s + 1, l, false);
    case WindowAnchor::Kind::Around: {
      // The lower half gets the smaller share of an odd limit: 5 gives 2 rows below and 3 from s
      // upwards, and 1 gives 0 and 1.
      auto rows = TV_TRY(page(conn, sql::kLoadTimelineBefore, channel, s, l / 2, true));
      // Here s is only a bound and not the anchor itself, so nothing is read from s upwards and
      // the result has at most l / 2 rows.
      if (!stored_seq(anchor.seq)) {
        // An anchor above every stored seq: the lower half only.
        return rows;
      }
      auto from = TV_TRY(page(conn, sql::kLoadTimelineFrom, channel, s, l - l / 2, false));
      // Both halves already run upwards, so appending keeps the order. The blobs are moved, not
      // copied.
      rows.insert(rows.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
      return rows;
    }
  }
  // Reached only for a kind outside the enumerators.
  return std::vector<Blob>{};
}

Result<std::vector<Blob>> thread_reply_blobs(Connection& conn, const common::Uuid& channel,
                                             std::uint64_t root, std::uint64_t limit) {
  auto bound = stored_seq(root);
  // A root the column cannot hold has no replies.
  if (!bound) return std::vector<Blob>{};
  auto stmt = TV_TRY(conn.prepare_cached(sql::kLoadThreadReplies));
  TV_TRY(stmt.bind_blob(1, id_bytes(channel)));
  TV_TRY(stmt.bind_int(2, *bound));
  TV_TRY(stmt.bind_int(3, limit_param(limit, kThreadDefaultLimit)));
  auto rows = TV_TRY(collect_blobs(stmt));
  // Returns the replies in the reverse of the order in which the statement delivers them.
  std::ranges::reverse(rows);
  return rows;
}

}  // namespace talvenor::store::detail
