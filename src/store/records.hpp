/*
 * Plain value types for the state of one account, each compared member by member. The read
 * operations decode a ChannelRecord from each channel row, build an OutboxRow from an order column
 * plus a blob, and decode a single AccountMeta that carries all its lists with it. The types check
 * nothing themselves, so relations between members are up to the code that fills them.
 */
#pragma once
// The records the store keeps that are of the client's own making: the channel record with its
// sequence bookkeeping, the outbox row with its payload, and the account meta record with its
// lists.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "model/user.hpp"
#include "protocol/read.hpp"
#include "model/rest/me.hpp"

namespace talvenor::store {

// (from, to), both inclusive.
using SeqGap = std::pair<std::uint64_t, std::uint64_t>;
// (root seq, draft text).
using ThreadDraft = std::pair<std::uint64_t, std::string>;

struct ChannelSeqs {
  std::uint64_t local = 0;
  std::uint64_t applied = 0;
  // A gap of one sequence number has equal ends: (5, 5) covers one number and (5, 7) covers three.
  std::vector<SeqGap> gaps;
  std::uint64_t floor = 0;
  friend bool operator==(const ChannelSeqs&, const ChannelSeqs&) = default;
};
// This list repeats the member names by hand, here and for the types below. A member missing from
// it still compiles and still counts in ==, but code that walks the description does not see it.
BOOST_DESCRIBE_STRUCT(ChannelSeqs, (), (local, applied, gaps, floor))

struct ChannelRecord {
  common::Uuid id;
  // The braces set the enum to its zero value; without them a default-initialized record would
  // hold an indeterminate one.
  model::ChannelKind kind{};
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::vector<common::Uuid> members;
  // A value of its own, not derived from members.size(): changing the list does not change it.
  std::uint32_t member_count = 0;
  bool has_guests = false;
  std::optional<common::Uuid> guest_project;
  bool archived = false;
  common::Timestamp created_at;
  model::ChannelRole role{};
  model::NotifyLevel notify{};
  bool muted = false;
  bool hidden = false;
  std::optional<std::string> section;
  std::uint64_t last_seq = 0;
  // Unsigned like last_seq, and nothing here keeps it at or below that: with last_seq 4 and
  // last_read_seq 5, last_seq - last_read_seq wraps to the largest 64-bit number, so compare
  // before subtracting.
  std::uint64_t last_read_seq = 0;
  std::uint32_t mention_count = 0;
  ChannelSeqs seqs;
  std::optional<common::Timestamp> last_opened;
  std::optional<common::Timestamp> last_activity;
  std::uint32_t pinned_count = 0;
  bool known = false;
  std::optional<std::string> draft;
  // A vector, not a map, so it does not stop two entries from having the same root seq, and the
  // same drafts in another order make two records unequal.
  std::vector<ThreadDraft> thread_drafts;
  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelRecord, (),
                      (id, kind, name, topic, members, member_count, has_guests, guest_project,
                       archived, created_at, role, notify, muted, hidden, section, last_seq,
                       last_read_seq, mention_count, seqs, last_opened, last_activity, pinned_count,
                       known, draft, thread_drafts))

enum class OutboxStatus : std::uint8_t { Queued, InFlight, Acked, Failed };
BOOST_DESCRIBE_ENUM(OutboxStatus, Queued, InFlight, Acked, Failed)

struct OutboxSend {
  std::string body;
  std::optional<std::uint64_t> thread_root_seq;
  std::vector<model::Attachment> attachments;
  friend bool operator==(const OutboxSend&, const OutboxSend&) = default;
};
BOOST_DESCRIBE_STRUCT(OutboxSend, (), (body, thread_root_seq, attachments))

struct OutboxEdit {
  std::uint64_t seq = 0;
  std::string body;
  // No value and an empty list are different states, and == tells them apart; test has_value()
  // before looking at the size.
  std::optional<std::vector<model::Attachment>> attachments;
  friend bool operator==(const OutboxEdit&, const OutboxEdit&) = default;
};
BOOST_DESCRIBE_STRUCT(OutboxEdit, (), (seq, body, attachments))

struct OutboxDelete {
  std::uint64_t seq = 0;
  friend bool operator==(const OutboxDelete&, const OutboxDelete&) = default;
};
BOOST_DESCRIBE_STRUCT(OutboxDelete, (), (seq))

struct OutboxReaction {
  std::uint64_t seq = 0;
  std::string emoji;
  bool add = false;
  friend bool operator==(const OutboxReaction&, const OutboxReaction&) = default;
};
BOOST_DESCRIBE_STRUCT(OutboxReaction, (), (seq, emoji, add))

using OutboxPayload = std::variant<OutboxSend, OutboxEdit, OutboxDelete, OutboxReaction>;

struct OutboxRow {
  // load_outbox reads this from its own column and hands it to decode_outbox_row beside the blob.
  // It is signed, as SQLite integers are, unlike the sequence numbers.
  std::int64_t order = 0;
  common::Uuid id;
  common::Uuid channel;
  // A default-built row holds an empty OutboxSend, the variant's first alternative, so reordering
  // the alternatives would change that default.
  OutboxPayload payload;
  OutboxStatus status = OutboxStatus::Queued;
  common::Timestamp created_at;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> acked_seq;
  std::optional<common::Timestamp> acked_at;
  std::optional<std::string> failure;
  std::optional<common::Timestamp> send_at;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};
BOOST_DESCRIBE_STRUCT(OutboxRow, (),
                      (order, id, channel, payload, status, created_at, attempts, acked_seq,
                       acked_at, failure, send_at))

struct SavedEntry {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::optional<common::Timestamp> remind_at;
  common::Timestamp created_at;
  // An entry can stand without its message, so channel and seq are what identify the message it
  // refers to.
  std::optional<model::Message> message;
  friend bool operator==(const SavedEntry&, const SavedEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedEntry, (), (channel, seq, remind_at, created_at, message))

struct ThreadState {
  common::Uuid channel;
  std::uint64_t root = 0;
  std::uint64_t last_read = 0;
  std::uint64_t last_reply = 0;
  friend bool operator==(const ThreadState&, const ThreadState&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadState, (), (channel, root, last_read, last_reply))

// (channel, seq, remind_at) of a reminder already shown.
using ShownReminder = std::tuple<common::Uuid, std::uint64_t, common::Timestamp>;

struct PendingRead {
  common::Uuid id;
  protocol::Read receipt;
  friend bool operator==(const PendingRead&, const PendingRead&) = default;
};
BOOST_DESCRIBE_STRUCT(PendingRead, (), (id, receipt))

struct AccountMeta {
  // load_account_meta returns a default AccountMeta when there is no row, so the defaults below
  // are also what callers see for an account with nothing stored yet.
  std::uint64_t user_seq = 0;
  std::uint64_t cell_epoch = 0;
  // The model layer's Me, not the struct of the same name in store/me.hpp; the qualifier matters
  // because this namespace has that one too.
  std::optional<model::Me> me;
  std::optional<std::uint32_t> edit_window_seconds;
  bool team_drive = false;
  // Holds at most 255; no value is distinct from a stored 0.
  std::optional<std::uint8_t> retention_months;
  std::optional<common::Timestamp> synced_at;
  std::vector<SavedEntry> saved;
  std::vector<ThreadState> threads;
  std::vector<ShownReminder> reminded;
  std::optional<common::Timestamp> directory_at;
  std::vector<PendingRead> pending_reads;
  friend bool operator==(const AccountMeta&, const AccountMeta&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountMeta, (),
                      (user_seq, cell_epoch, me, edit_window_seconds, team_drive, retention_months,
                       synced_at, saved, threads, reminded, directory_at, pending_reads))

}  // namespace talvenor::store
