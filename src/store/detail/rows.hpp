#pragma once
// Row work below the record codecs: message rows and their index entries, and the page queries,
// all on encoded bytes. The caller holds the connection's mutex.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "store/detail/sqlite.hpp"
#include "store/query.hpp"

namespace talvenor::store::detail {

using Blob = std::vector<std::uint8_t>;

inline Bytes id_bytes(const common::Uuid& id) { return Bytes(id.bytes.data(), id.bytes.size()); }

struct MessageRowBlob {
  std::int64_t rid = 0;
  Blob data;
};

// Inserts the row of (channel, seq) or replaces its other columns, keeping its rid; returns it.
Result<std::int64_t> put_message_row(Connection& conn, const common::Uuid& channel,
                                     std::int64_t seq, std::optional<std::int64_t> thread_root,
                                     common::Timestamp created_at, Bytes data);
Result<std::optional<MessageRowBlob>> load_message_row_blob(Connection& conn,
                                                            const common::Uuid& channel,
                                                            std::uint64_t seq);
// Rewrites the data column of one row only.
Result<void> update_message_data(Connection& conn, std::int64_t rid, Bytes data);
// Drops the row's index entry, then indexes `plain` when given.
Result<void> index_plain_text(Connection& conn, std::int64_t rid,
                              std::optional<std::string_view> plain);

// Whether the index's tokenizer finds at least one word in `text`. A quoted term without one is an
// empty phrase, which matches no row, and so would empty every search it is part of.
Result<bool> holds_index_word(Connection& conn, std::string_view text);

// The data column of every row of a statement whose first (or given) column is data.
Result<std::vector<Blob>> collect_blobs(Statement& stmt, int column = 0);

Result<std::vector<Blob>> message_window_blobs(Connection& conn, const common::Uuid& channel,
                                               WindowAnchor anchor, std::uint64_t limit);
Result<std::vector<Blob>> thread_reply_blobs(Connection& conn, const common::Uuid& channel,
                                             std::uint64_t root, std::uint64_t limit);

Result<std::uint64_t> delete_messages_before(Connection& conn, common::Timestamp cutoff);

}  // namespace talvenor::store::detail
