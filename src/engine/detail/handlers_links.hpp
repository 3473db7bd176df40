#pragma once
// Stand-ins for steps that other parts of the runtime provide (catch-up, read receipts, presence,
// channel warming, the record merge, user loading and the message view events); the command
// handlers call them here until those exist. Each does the least its callers rely on.

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "views/message_view.hpp"

namespace talvenor::engine::links {

inline void request_gap_repair(Engine&, const Uuid&, Instant) {}
inline void send_pending_reads(Engine&, Instant) {}
inline void send_presence_subscription(Engine&, Instant) {}
inline void send_channels_warm(Engine&, Instant) {}
inline void request_directory_if_due(Engine&, common::Timestamp) {}
inline void ensure_users_loaded(Engine&, std::vector<Uuid>) {}

// The caller holds the state's write lock.
inline std::optional<store::ChannelRecord> remove_channel_record(state::AccountState& state,
                                                                 const Uuid& id) {
  auto it = state.channels.find(id);
  if (it == state.channels.end()) return std::nullopt;
  auto record = std::move(it->second);
  state.channels.erase(it);
  return record;
}

inline void merge_channel_record(store::ChannelRecord& record, const model::Channel& channel,
                                 const model::Membership*) {
  record.id = channel.id;
  record.kind = channel.kind;
  record.name = channel.name;
  record.topic = channel.topic;
  if (channel.members) record.members = *channel.members;
  record.member_count = channel.member_count;
  record.has_guests = channel.has_guests;
  record.guest_project = channel.guest_project;
  record.archived = channel.archived_at.has_value();
  record.created_at = channel.created_at;
  record.last_seq = std::max(record.last_seq, channel.last_seq);
  record.known = true;
}

// messagesChanged with the views of the stored messages of those seqs.
inline void emit_messages_changed(Engine& e, const Uuid& channel,
                                  std::span<const std::uint64_t> seqs) {
  views::event::MessagesChanged changed{e.account_id, channel, {}, {}};
  auto context = views::render_context_for_account(*e.state);
  for (auto seq : seqs) {
    auto message = e.store->load_message(channel, seq);
    if (message && *message) changed.upserted.push_back(views::message_view(**message, context));
  }
  push_output(e, std::move(changed));
}

}  // namespace talvenor::engine::links
