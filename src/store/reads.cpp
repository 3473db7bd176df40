// The read operations: every one locks the reader only, collects the rows' bytes, then decodes
// them in row order; the first row that does not decode fails the whole operation.

#include <mutex>
#include <string>

#include "common/expected.hpp"
#include "store/detail/rows.hpp"
#include "store/detail/sqlite.hpp"
#include "store/rows.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace talvenor::store {

namespace {

template <class T, class Decode>
Result<std::vector<T>> decode_all(const std::vector<detail::Blob>& rows, Decode decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(TV_TRY(decode(row)));
  return out;
}

Result<std::vector<model::Message>> decode_message_rows(const std::vector<detail::Blob>& rows) {
  return decode_all<model::Message>(rows,
                                    [](const detail::Blob& b) { return decode_message_row(b); });
}

// The index's words that begin with a piece, when they are few and plain: then the piece matches
// exactly the rows holding one of them. None where the prefix term must stay: a piece the
// tokenizer folds beyond ASCII lower-casing, more than kMaxWordsPerPiece words, or a word that is
// not plain ASCII.
Result<std::optional<std::vector<std::string>>> words_beginning(detail::Connection& conn,
                                                                std::string_view piece) {
  constexpr std::size_t kMaxWordsPerPiece = 8;
  auto term = ascii_index_term(piece);
  if (!term) return std::nullopt;
  // Every word of the index is valid UTF-8, so none holds the byte 0xff: all words that begin with
  // the term lie between the term and the term followed by that byte.
  const std::string last = *term + '\xff';
  std::string from = *term;
  std::vector<std::string> words;
  while (true) {
    auto stmt = TV_TRY(conn.prepare_cached(sql::kNextIndexWord));
    TV_TRY(stmt.bind_text(1, from));
    TV_TRY(stmt.bind_text(2, last));
    if (!TV_TRY(stmt.step())) return words;
    auto word = TV_TRY(stmt.column_text(0));
    const auto folded = ascii_index_term(word);
    if (words.size() == kMaxWordsPerPiece || folded != word) return std::nullopt;
    words.emplace_back(word);
    // The next word after this one: no word holds a NUL byte.
    from = words.back() + '\0';
  }
}

}  // namespace

Result<AccountMeta> SqliteStore::load_account_meta() {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadAccountMeta));
  if (!TV_TRY(stmt.step())) return AccountMeta{};
  return decode_account_meta_row(TV_TRY(stmt.column_blob(0)));
}

Result<std::vector<ChannelRecord>> SqliteStore::load_channels() {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadChannels));
  auto rows = TV_TRY(detail::collect_blobs(stmt));
  return decode_all<ChannelRecord>(rows,
                                   [](const detail::Blob& b) { return decode_channel_row(b); });
}

Result<std::optional<ChannelRecord>> SqliteStore::load_channel(const common::Uuid& id) {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadChannel));
  TV_TRY(stmt.bind_blob(1, detail::id_bytes(id)));
  if (!TV_TRY(stmt.step())) return std::nullopt;
  return TV_TRY(decode_channel_row(TV_TRY(stmt.column_blob(0))));
}

Result<std::vector<model::User>> SqliteStore::load_users(std::span<const common::Uuid> ids) {
  std::lock_guard lock(reader->mutex());
  // One read transaction for every lookup: each lookup of its own would take and drop the
  // database's read lock again.
  auto read = detail::in_transaction(*reader, [&]() -> Result<std::vector<detail::Blob>> {
    std::vector<detail::Blob> found;
    for (const auto& id : ids) {
      auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadUser));
      TV_TRY(stmt.bind_blob(1, detail::id_bytes(id)));
      if (!TV_TRY(stmt.step())) continue;
      auto data = TV_TRY(stmt.column_blob(0));
      found.emplace_back(data.begin(), data.end());
    }
    return found;
  });
  if (!read) return std::unexpected(std::move(read).error());
  return decode_all<model::User>(*read, [](const detail::Blob& b) { return decode_user_row(b); });
}

Result<std::vector<model::User>> SqliteStore::search_users(std::string_view query,
                                                           std::uint64_t limit) {
  const std::string cleaned = clean_user_query(query);
  if (cleaned.empty()) return std::vector<model::User>{};
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kSearchUsers));
  TV_TRY(stmt.bind_text(1, cleaned));
  TV_TRY(stmt.bind_int(2, limit_param(limit, kSearchUsersDefaultLimit)));
  auto rows = TV_TRY(detail::collect_blobs(stmt));
  return decode_all<model::User>(rows, [](const detail::Blob& b) { return decode_user_row(b); });
}

Result<std::optional<model::Message>> SqliteStore::load_message(const common::Uuid& channel,
                                                                std::uint64_t seq) {
  std::lock_guard lock(reader->mutex());
  auto row = TV_TRY(load_message_row(*reader, channel, seq));
  if (!row) return std::nullopt;
  return std::move(row->message);
}

Result<std::vector<model::Message>> SqliteStore::load_message_window(const common::Uuid& channel,
                                                                     WindowAnchor anchor,
                                                                     std::uint64_t limit) {
  std::lock_guard lock(reader->mutex());
  auto rows = TV_TRY(detail::message_window_blobs(*reader, channel, anchor, limit));
  return decode_message_rows(rows);
}

Result<std::vector<model::Message>> SqliteStore::load_thread_replies(const common::Uuid& channel,
                                                                     std::uint64_t root_seq,
                                                                     std::uint64_t limit) {
  std::lock_guard lock(reader->mutex());
  auto rows = TV_TRY(detail::thread_reply_blobs(*reader, channel, root_seq, limit));
  return decode_message_rows(rows);
}

Result<std::optional<model::Message>> SqliteStore::load_latest_message(
    const common::Uuid& channel) {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadLatestMessage));
  TV_TRY(stmt.bind_blob(1, detail::id_bytes(channel)));
  if (!TV_TRY(stmt.step())) return std::nullopt;
  return TV_TRY(decode_message_row(TV_TRY(stmt.column_blob(0))));
}

Result<std::vector<model::Message>> SqliteStore::search_messages(std::string_view query,
                                                                 std::uint64_t limit) {
  const auto pieces = fts_pieces(query);
  if (pieces.empty()) return std::vector<model::Message>{};
  std::lock_guard lock(reader->mutex());
  // One snapshot for the words looked up and the search that uses them.
  return detail::in_transaction(*reader, [&]() -> Result<std::vector<model::Message>> {
    std::string match;
    for (auto piece : pieces) {
      // A piece of plain letters and digits is a word; any other may hold none at all.
      if (!ascii_index_term(piece) && !TV_TRY(detail::holds_index_word(*reader, piece))) continue;
      auto words = TV_TRY(words_beginning(*reader, piece));
      // No stored word begins with this piece, so no row holds every term.
      if (words && words->empty()) return std::vector<model::Message>{};
      if (!match.empty()) match.append(" AND ");
      append_fts_term(match, piece, words ? &*words : nullptr);
    }
    // Nothing left to look for.
    if (match.empty()) return std::vector<model::Message>{};
    auto stmt = TV_TRY(reader->prepare_cached(sql::kSearchMessages));
    TV_TRY(stmt.bind_text(1, match));
    TV_TRY(stmt.bind_int(2, limit_param(limit, kSearchMessagesDefaultLimit)));
    auto rows = TV_TRY(detail::collect_blobs(stmt));
    return decode_message_rows(rows);
  });
}

Result<std::vector<OutboxRow>> SqliteStore::load_outbox() {
  std::lock_guard lock(reader->mutex());
  auto stmt = TV_TRY(reader->prepare_cached(sql::kLoadOutbox));
  std::vector<std::pair<std::int64_t, detail::Blob>> rows;
  while (TV_TRY(stmt.step())) {
    auto ord = TV_TRY(stmt.column_int(0));
    auto data = TV_TRY(stmt.column_blob(1));
    rows.emplace_back(ord, detail::Blob(data.begin(), data.end()));
  }
  std::vector<OutboxRow> out;
  out.reserve(rows.size());
  for (const auto& [ord, data] : rows) out.push_back(TV_TRY(decode_outbox_row(ord, data)));
  return out;
}

}  // namespace talvenor::store
