#pragma once
// The store's statements. Every one is a literal text with numbered parameters; nothing is ever
// built from outside text.

#include <string_view>

namespace talvenor::store::sql {

// Reads. The limit of a window is written `+?N`: a bare bound LIMIT is read while planning, so
// each new value would prepare the cached statement again. The message search keeps it bare, for
// the full-text index's plan may use the value.
inline constexpr std::string_view kLoadAccountMeta = "SELECT v FROM meta WHERE k = 'account'";
inline constexpr std::string_view kLoadChannels = "SELECT data FROM channels";
inline constexpr std::string_view kLoadChannel = "SELECT data FROM channels WHERE id = ?1";
inline constexpr std::string_view kLoadUser = "SELECT data FROM users WHERE id = ?1";
inline constexpr std::string_view kSearchUsers =
    "SELECT data FROM users\n"
    "             WHERE name LIKE ?1 || '%' OR name LIKE '% ' || ?1 || '%' OR email LIKE ?1 || "
    "'%'\n"
    "             ORDER BY name LIMIT +?2";
inline constexpr std::string_view kLoadMessageRow =
    "SELECT rid, data FROM messages WHERE channel = ?1 AND seq = ?2";
inline constexpr std::string_view kLoadThreadReplies =
    "SELECT data FROM messages WHERE channel = ?1 AND thread_root = ?2\n"
    "             ORDER BY seq DESC LIMIT +?3";
inline constexpr std::string_view kLoadLatestMessage =
    "SELECT data FROM messages WHERE channel = ?1 ORDER BY seq DESC LIMIT 1";
inline constexpr std::string_view kSearchMessages =
    "SELECT m.data FROM fts JOIN messages m ON m.rid = fts.rowid\n"
    "             WHERE fts MATCH ?1 ORDER BY fts.rowid DESC LIMIT ?2";
// The index's words on the reader's own connection: a temporary table, nothing in the file. Its
// instance form reads lazily, so finding the next word is one seek, whatever its row count.
inline constexpr std::string_view kCreateIndexWords =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_words USING fts5vocab(main, fts, instance)";
inline constexpr std::string_view kNextIndexWord =
    "SELECT term FROM temp.fts_words WHERE term >= ?1 AND term <= ?2 LIMIT 1";
inline constexpr std::string_view kLoadOutbox = "SELECT ord, data FROM outbox ORDER BY ord";
inline constexpr std::string_view kLoadTimelineBefore =
    "SELECT data FROM messages WHERE channel = ?1 AND thread_root IS NULL AND seq < ?2\n"
    "                 ORDER BY seq DESC LIMIT +?3";
inline constexpr std::string_view kLoadTimelineFrom =
    "SELECT data FROM messages WHERE channel = ?1 AND thread_root IS NULL AND seq >= ?2\n"
    "                 ORDER BY seq ASC LIMIT +?3";

// Writes.
inline constexpr std::string_view kWipeTables[] = {
    "DELETE FROM fts",    "DELETE FROM messages", "DELETE FROM channels", "DELETE FROM users",
    "DELETE FROM images", "DELETE FROM outbox",   "DELETE FROM meta"};
inline constexpr std::string_view kClearUsers = "DELETE FROM users";
inline constexpr std::string_view kClearImages = "DELETE FROM images";
inline constexpr std::string_view kPutMessage =
    "INSERT INTO messages (channel, seq, thread_root, created_at, data) VALUES (?1, ?2, ?3, ?4, "
    "?5)\n"
    "                 ON CONFLICT (channel, seq) DO UPDATE SET thread_root = "
    "excluded.thread_root,\n"
    "                 created_at = excluded.created_at, data = excluded.data RETURNING rid";
inline constexpr std::string_view kUpdateMessageData =
    "UPDATE messages SET data = ?2 WHERE rid = ?1";
inline constexpr std::string_view kDeleteFtsRow = "DELETE FROM fts WHERE rowid = ?1";
inline constexpr std::string_view kInsertFtsRow = "INSERT INTO fts (rowid, text) VALUES (?1, ?2)";
inline constexpr std::string_view kPutChannel =
    "INSERT OR REPLACE INTO channels (id, data) VALUES (?1, ?2)";
inline constexpr std::string_view kDeleteChannel = "DELETE FROM channels WHERE id = ?1";
inline constexpr std::string_view kDeleteChannelFts =
    "DELETE FROM fts WHERE rowid IN (SELECT rid FROM messages WHERE channel = ?1)";
inline constexpr std::string_view kDeleteChannelMessages =
    "DELETE FROM messages WHERE channel = ?1";
inline constexpr std::string_view kPutAccountMeta =
    "INSERT OR REPLACE INTO meta (k, v) VALUES ('account', ?1)";
inline constexpr std::string_view kPutUser =
    "INSERT OR REPLACE INTO users (id, name, email, data) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kPutOutbox =
    "INSERT INTO outbox (id, data) VALUES (?1, ?2)\n"
    "                 ON CONFLICT (id) DO UPDATE SET data = excluded.data";
inline constexpr std::string_view kDeleteOutbox = "DELETE FROM outbox WHERE id = ?1";

// Upkeep and the image cache.
inline constexpr std::string_view kDeleteOldFts =
    "DELETE FROM fts WHERE rowid IN (SELECT rid FROM messages WHERE created_at < ?1)";
inline constexpr std::string_view kDeleteOldMessages = "DELETE FROM messages WHERE created_at < ?1";
inline constexpr std::string_view kDeleteOldPictures =
    "DELETE FROM images WHERE k LIKE 'picture:%' AND used_at < ?1";
inline constexpr std::string_view kLoadImage = "SELECT mime, data FROM images WHERE k = ?1";
inline constexpr std::string_view kStoreImage =
    "INSERT OR REPLACE INTO images (k, mime, data, used_at) VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view kImagesTotal =
    "SELECT COALESCE(SUM(LENGTH(data)), 0) FROM images";
inline constexpr std::string_view kEvictImage =
    "DELETE FROM images WHERE k = (SELECT k FROM images WHERE k != ?1 ORDER BY used_at LIMIT 1)";

}  // namespace talvenor::store::sql
