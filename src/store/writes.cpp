// The write batch: every change of a store is a list of writes applied in one transaction.

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/expected.hpp"
#include "common/log.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "store/detail/rows.hpp"
#include "store/detail/sqlite.hpp"
#include "store/rows.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace talvenor::store {

namespace {

using detail::Connection;

// Limits only how many users are kept by name. The count goes on past it, so a reaction's user
// list can be shorter than its count.
constexpr std::size_t kMaxListedReactors = 50;

detail::Bytes as_bytes(const std::string& s) {
  return detail::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Result<void> run_simple(Connection& conn, std::string_view sql) {
  auto stmt = TV_TRY(conn.prepare_once(sql));
  return stmt.run();
}

// The statement must take the id as its first parameter and need no other.
Result<void> run_with_id(Connection& conn, std::string_view sql, const common::Uuid& id) {
  auto stmt = TV_TRY(conn.prepare_cached(sql));
  TV_TRY(stmt.bind_blob(1, detail::id_bytes(id)));
  return stmt.run();
}

// Adds or removes one user's reaction in place. The count is the full tally and the user list may
// hold only part of it, so both must be kept in step.
void set_reaction(std::vector<model::ReactionSummary>& reactions, const SetReaction& w) {
  auto it = std::ranges::find_if(reactions, [&](const auto& r) { return r.emoji == w.emoji; });
  if (it == reactions.end()) {
    // Removing an emoji the message does not have does nothing, so no entry with a count of zero
    // appears.
    if (w.add) reactions.push_back(model::ReactionSummary{w.emoji, 1, {w.user}});
    return;
  }
  auto& users = it->users;
  const bool listed = std::ranges::find(users, w.user) != users.end();
  if (w.add) {
    if (listed) return;
    // Stops at the largest value, since one more would wrap the count to 0.
    if (it->count < std::numeric_limits<std::uint32_t>::max()) ++it->count;
    if (users.size() < kMaxListedReactors) users.push_back(w.user);
    return;
  }
  // With 3 users listed and a count of 3 the list is complete, so an unlisted user has nothing to
  // remove. With 50 listed and a count of 60 the user may be among the other 10, and the count
  // drops to 59.
  if (!listed && users.size() >= it->count) return;
  if (listed) std::erase(users, w.user);
  const std::uint32_t before = it->count;
  // The last reaction takes the whole entry with it. A count of 0 also ends here, as subtracting
  // from it would wrap.
  if (before <= 1) {
    reactions.erase(it);
  } else {
    it->count = before - 1;
  }
}

// One overload per kind of write, picked by std::visit, so a new alternative of StoreWrite needs
// an overload here to compile. Each passes its first error up.
struct WriteApplier {
  Connection& conn;

  Result<void> operator()(const WipeAll&) {
    for (auto sql : sql::kWipeTables) TV_TRY(run_simple(conn, sql));
    return {};
  }
  Result<void> operator()(const ClearUsersAndImages&) {
    TV_TRY(run_simple(conn, sql::kClearUsers));
    return run_simple(conn, sql::kClearImages);
  }
  Result<void> operator()(const PutMessage& w) {
    const model::Message& m = *w.message;
    auto seq = stored_seq(m.seq);
    std::optional<std::int64_t> root;
    // Set only when the message names a root, so an empty value beside a named root means the
    // root's seq does not fit.
    if (m.thread_root_seq) root = stored_seq(*m.thread_root_seq);
    if (!seq || (m.thread_root_seq && !root)) {
      // Clamping would make it overwrite another message; such a seq cannot be kept at all.
      common::log_event(common::LogLevel::Warn, "store",
                        "message seq beyond the stored range skipped",
                        {{"channel", common::to_string(m.channel)},
                         {"seq", m.seq},
                         {"thread_root_seq", m.thread_root_seq.value_or(0)}});
      // Reported as success so that the rest of the batch is still applied.
      return {};
    }
    auto data = TV_TRY(encode_message_row(m));
    auto rid =
        TV_TRY(detail::put_message_row(conn, m.channel, *seq, root, m.created_at, as_bytes(data)));
    // A deleted message is indexed as empty even if it still carries a body.
    return index_message_text(conn, rid,
                              m.deleted_at ? std::string_view{} : std::string_view(m.body));
  }
  Result<void> operator()(const NoteThreadReply& w) {
    auto row = TV_TRY(load_message_row(conn, w.channel, w.root_seq));
    // A root that is not stored is no error, and the batch goes on.
    if (!row) return {};
    auto& m = row->message;
    // Only a reply later than the last one noted counts, so applying the same reply twice adds
    // one. With 3 replies, the last at 10:05, another at 10:05 is ignored and one at 10:06 makes
    // 4.
    if (m.last_reply_at && w.reply_at <= *m.last_reply_at) return {};
    const std::uint32_t count = m.reply_count.value_or(0);
    m.reply_count = count < std::numeric_limits<std::uint32_t>::max() ? count + 1 : count;
    m.last_reply_at = w.reply_at;
    return update_message_row(conn, row->rid, row->message);
  }
  Result<void> operator()(const EditMessage& w) {
    auto row = TV_TRY(load_message_row(conn, w.channel, w.seq));
    if (!row) return {};
    model::apply_edit(row->message, w.body, w.attachments, w.edited_at);
    TV_TRY(update_message_row(conn, row->rid, row->message));
    // Indexes the body as it stands after the edit, so the index follows the stored message.
    return index_message_text(conn, row->rid, row->message.body);
  }
  Result<void> operator()(const DeleteMessage& w) {
    auto row = TV_TRY(load_message_row(conn, w.channel, w.seq));
    if (!row) return {};
    model::apply_deletion(row->message, w.deleted_at);
    // The row is rewritten, not removed; only its indexed text is emptied.
    TV_TRY(update_message_row(conn, row->rid, row->message));
    return index_message_text(conn, row->rid, {});
  }
  Result<void> operator()(const SetReaction& w) {
    auto row = TV_TRY(load_message_row(conn, w.channel, w.seq));
    if (!row) return {};
    set_reaction(row->message.reactions, w);
    return update_message_row(conn, row->rid, row->message);
  }
  Result<void> operator()(const SetPinned& w) {
    auto row = TV_TRY(load_message_row(conn, w.channel, w.seq));
    if (!row) return {};
    row->message.pinned = w.pinned;
    return update_message_row(conn, row->rid, row->message);
  }
  Result<void> operator()(const PutChannel& w) {
    auto data = TV_TRY(encode_channel_row(*w.record));
    auto stmt = TV_TRY(conn.prepare_cached(sql::kPutChannel));
    TV_TRY(stmt.bind_blob(1, detail::id_bytes(w.record->id)));
    TV_TRY(stmt.bind_blob(2, as_bytes(data)));
    return stmt.run();
  }
  // The three statements rely on the caller's transaction to take effect together.
  Result<void> operator()(const DeleteChannel& w) {
    TV_TRY(run_with_id(conn, sql::kDeleteChannel, w.id));
    TV_TRY(run_with_id(conn, sql::kDeleteChannelFts, w.id));
    return run_with_id(conn, sql::kDeleteChannelMessages, w.id);
  }
  Result<void> operator()(const PutAccountMeta& w) {
    auto data = TV_TRY(encode_account_meta_row(*w.meta));
    auto stmt = TV_TRY(conn.prepare_cached(sql::kPutAccountMeta));
    TV_TRY(stmt.bind_blob(1, as_bytes(data)));
    return stmt.run();
  }
  Result<void> operator()(const PutUsers& w) {
    for (const auto& u : w.users) {
      auto data = TV_TRY(encode_user_row(u));
      auto stmt = TV_TRY(conn.prepare_cached(sql::kPutUser));
      TV_TRY(stmt.bind_blob(1, detail::id_bytes(u.id)));
      TV_TRY(stmt.bind_text(2, u.display_name));
      TV_TRY(stmt.bind_text(3, u.email));
      TV_TRY(stmt.bind_blob(4, as_bytes(data)));
      TV_TRY(stmt.run());
    }
    return {};
  }
  Result<void> operator()(const PutOutbox& w) {
    auto data = TV_TRY(encode_outbox_row(*w.row));
    auto stmt = TV_TRY(conn.prepare_cached(sql::kPutOutbox));
    TV_TRY(stmt.bind_blob(1, detail::id_bytes(w.row->id)));
    TV_TRY(stmt.bind_blob(2, as_bytes(data)));
    return stmt.run();
  }
  Result<void> operator()(const DeleteOutbox& w) {
    return run_with_id(conn, sql::kDeleteOutbox, w.id);
  }
};

}  // namespace

// Gives an empty optional when there is no such row, but an error when a row's data cannot be
// decoded. The rid comes along so that callers update and index that same row.
Result<std::optional<MessageRow>> load_message_row(Connection& conn, const common::Uuid& channel,
                                                   std::uint64_t seq) {
  auto blob = TV_TRY(detail::load_message_row_blob(conn, channel, seq));
  if (!blob) return std::nullopt;
  auto message = TV_TRY(decode_message_row(blob->data));
  return MessageRow{blob->rid, std::move(message)};
}

// Replaces only the encoded data. The seq, root and creation time that PutMessage passes
// separately are not passed here, and a caller that changes the body must also call
// index_message_text.
Result<void> update_message_row(Connection& conn, std::int64_t rid, const model::Message& m) {
  auto data = TV_TRY(encode_message_row(m));
  return detail::update_message_data(conn, rid, as_bytes(data));
}

// Indexes the text without its Markdown markup. An empty body is passed on as no text at all.
Result<void> index_message_text(Connection& conn, std::int64_t rid, std::string_view body) {
  if (body.empty()) return detail::index_plain_text(conn, rid, std::nullopt);
  const std::string plain = common::markdown_to_plain(common::parse_markdown(body));
  return detail::index_plain_text(conn, rid, plain);
}

// Takes no lock and opens no transaction; the caller provides both.
Result<void> apply_store_write(Connection& writer, const StoreWrite& write) {
  return std::visit(WriteApplier{writer}, write);
}

Result<void> SqliteStore::apply_writes(std::vector<StoreWrite> writes) {
  if (writes.empty()) return {};
  // Held until the transaction ends, so two batches cannot interleave on the one connection.
  // Writes run in list order, so a reaction can follow the message it belongs to in the same
  // batch.
  std::lock_guard lock(writer->mutex());
  return detail::in_transaction(*writer, [&]() -> Result<void> {
    for (const auto& w : writes) TV_TRY(apply_store_write(*writer, w));
    return {};
  });
}

}  // namespace talvenor::store
