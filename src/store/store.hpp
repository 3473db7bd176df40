#pragma once
// The per-account SQLite store: one database file per account (or a private in-memory database),
// a writer and a reader connection, and the sixteen operations the rest of the core uses.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/message.hpp"
#include "model/user.hpp"
#include "store/error.hpp"
#include "store/query.hpp"
#include "store/records.hpp"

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

// ---- the writes of a batch ----
struct WipeAll {};
struct ClearUsersAndImages {};
struct PutMessage {
  std::unique_ptr<model::Message> message;
};
struct NoteThreadReply {
  common::Uuid channel;
  std::uint64_t root_seq = 0;
  common::Timestamp reply_at;
};
struct EditMessage {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::string body;
  std::vector<model::Attachment> attachments;
  common::Timestamp edited_at;
};
struct DeleteMessage {
  common::Uuid channel;
  std::uint64_t seq = 0;
  common::Timestamp deleted_at;
};
struct SetReaction {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::string emoji;
  common::Uuid user;
  bool add = false;
};
struct SetPinned {
  common::Uuid channel;
  std::uint64_t seq = 0;
  bool pinned = false;
};
struct PutChannel {
  std::unique_ptr<ChannelRecord> record;
};
struct DeleteChannel {
  common::Uuid id;
};
struct PutAccountMeta {
  std::unique_ptr<AccountMeta> meta;
};
struct PutUsers {
  std::vector<model::User> users;
};
struct PutOutbox {
  std::unique_ptr<OutboxRow> row;
};
struct DeleteOutbox {
  common::Uuid id;
};

using StoreWrite = std::variant<WipeAll, ClearUsersAndImages, PutMessage, NoteThreadReply,
                                EditMessage, DeleteMessage, SetReaction, SetPinned, PutChannel,
                                DeleteChannel, PutAccountMeta, PutUsers, PutOutbox, DeleteOutbox>;

// Builders that take the large records by value.
inline StoreWrite put_message(model::Message m) {
  return PutMessage{std::make_unique<model::Message>(std::move(m))};
}
inline StoreWrite put_channel(ChannelRecord r) {
  return PutChannel{std::make_unique<ChannelRecord>(std::move(r))};
}
inline StoreWrite put_account_meta(AccountMeta m) {
  return PutAccountMeta{std::make_unique<AccountMeta>(std::move(m))};
}
inline StoreWrite put_outbox(OutboxRow r) {
  return PutOutbox{std::make_unique<OutboxRow>(std::move(r))};
}

// The store interface, held by its users as a shared handle.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<AccountMeta> load_account_meta() = 0;
  virtual Result<std::vector<ChannelRecord>> load_channels() = 0;
  virtual Result<std::optional<ChannelRecord>> load_channel(const common::Uuid& id) = 0;
  virtual Result<void> apply_writes(std::vector<StoreWrite> writes) = 0;
  virtual Result<std::vector<model::User>> load_users(std::span<const common::Uuid> ids) = 0;
  virtual Result<std::vector<model::User>> search_users(std::string_view query,
                                                        std::uint64_t limit) = 0;
  virtual Result<std::optional<model::Message>> load_message(const common::Uuid& channel,
                                                             std::uint64_t seq) = 0;
  virtual Result<std::vector<model::Message>> load_message_window(const common::Uuid& channel,
                                                                  WindowAnchor anchor,
                                                                  std::uint64_t limit) = 0;
  virtual Result<std::vector<model::Message>> load_thread_replies(const common::Uuid& channel,
                                                                  std::uint64_t root_seq,
                                                                  std::uint64_t limit) = 0;
  virtual Result<std::optional<model::Message>> load_latest_message(
      const common::Uuid& channel) = 0;
  virtual Result<std::vector<model::Message>> search_messages(std::string_view query,
                                                              std::uint64_t limit) = 0;
  virtual Result<std::vector<OutboxRow>> load_outbox() = 0;
  virtual Result<std::uint64_t> prune_store(common::Timestamp outbox_cutoff,
                                            common::Timestamp message_cutoff) = 0;
  virtual Result<std::uint64_t> apply_retention(common::Timestamp cutoff) = 0;
  virtual Result<std::optional<CachedImage>> load_image(std::string_view key) = 0;
  virtual Result<void> store_image(std::string_view key, std::string_view mime,
                                   std::span<const std::uint8_t> bytes, std::uint64_t budget) = 0;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(std::shared_ptr<detail::Connection> writer,
              std::shared_ptr<detail::Connection> reader,
              const common::Clock& clock = common::system_clock());

  Result<AccountMeta> load_account_meta() override;
  Result<std::vector<ChannelRecord>> load_channels() override;
  Result<std::optional<ChannelRecord>> load_channel(const common::Uuid& id) override;
  Result<void> apply_writes(std::vector<StoreWrite> writes) override;
  Result<std::vector<model::User>> load_users(std::span<const common::Uuid> ids) override;
  Result<std::vector<model::User>> search_users(std::string_view query,
                                                std::uint64_t limit) override;
  Result<std::optional<model::Message>> load_message(const common::Uuid& channel,
                                                     std::uint64_t seq) override;
  Result<std::vector<model::Message>> load_message_window(const common::Uuid& channel,
                                                          WindowAnchor anchor,
                                                          std::uint64_t limit) override;
  Result<std::vector<model::Message>> load_thread_replies(const common::Uuid& channel,
                                                          std::uint64_t root_seq,
                                                          std::uint64_t limit) override;
  Result<std::optional<model::Message>> load_latest_message(const common::Uuid& channel) override;
  Result<std::vector<model::Message>> search_messages(std::string_view query,
                                                      std::uint64_t limit) override;
  Result<std::vector<OutboxRow>> load_outbox() override;
  Result<std::uint64_t> prune_store(common::Timestamp outbox_cutoff,
                                    common::Timestamp message_cutoff) override;
  Result<std::uint64_t> apply_retention(common::Timestamp cutoff) override;
  Result<std::optional<CachedImage>> load_image(std::string_view key) override;
  Result<void> store_image(std::string_view key, std::string_view mime,
                           std::span<const std::uint8_t> bytes, std::uint64_t budget) override;

  // File store: a read-write and a read-only connection. In memory: one connection in both.
  std::shared_ptr<detail::Connection> writer;
  std::shared_ptr<detail::Connection> reader;

 private:
  const common::Clock* clock_;
};

// <data dir>/accounts/<account id, hyphenated lower case>.sqlite; creates nothing.
std::filesystem::path account_store_path(const std::filesystem::path& data_dir,
                                         const common::Uuid& account);

// Opens (creating when needed) an account's database file. Missing directories are created 0700,
// the database and its -wal and -shm companions 0600.
Result<SqliteStore> open_store_file(const std::filesystem::path& path);
// A fresh private in-memory database with the same schema; nothing reaches the disk.
Result<SqliteStore> open_store_memory();

// One write inside the open transaction of the locked writer (apply_writes and prune_store).
Result<void> apply_store_write(detail::Connection& writer, const StoreWrite& write);

// The message row of (channel, seq) with its rid; none when not stored (or when the seq lies
// beyond what a row can hold). The caller holds the connection's mutex.
struct MessageRow {
  std::int64_t rid = 0;
  model::Message message;
};
Result<std::optional<MessageRow>> load_message_row(detail::Connection& conn,
                                                   const common::Uuid& channel, std::uint64_t seq);
// Rewrites the data column of that row only.
Result<void> update_message_row(detail::Connection& conn, std::int64_t rid,
                                const model::Message& m);
// Rebuilds the row's full-text entry from the body's plain text; an empty body leaves none.
Result<void> index_message_text(detail::Connection& conn, std::int64_t rid, std::string_view body);

namespace detail {
Result<SqliteStore> open_store_file(const std::filesystem::path& path, const common::Clock& clock);
Result<SqliteStore> open_store_memory(const common::Clock& clock);
}  // namespace detail

}  // namespace talvenor::store
