#pragma once
// A channel's event sequence: which events are new, the ranges still missing, and applying a
// batch of one channel's events to its record and the store in one transaction. Also the record
// merge of a server channel and membership, and the view events of changed messages.
//
//   auto done = apply_channel_seqs(engine, channel, std::move(events), /*live=*/true, now);
//   if (!done) ...;  // a store error: nothing was emitted, the shared record is unchanged
//
// Thread rules: the engine's strand only; the account state's lock is taken for short spans and
// never across a store call.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.hpp"
#include "model/channel.hpp"
#include "protocol/channel_events.hpp"
#include "state/core_error.hpp"
#include "state/store_error.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace talvenor::engine {

inline constexpr std::size_t kMaxSeqGaps = 64;

using state::core_error_of;
// The current wall-clock time of the engine's clock.
common::Timestamp wall_now(const Engine& engine);

// The record of a channel never heard of: every number 0, nothing known.
store::ChannelRecord fresh_channel_record(const Uuid& id);

// The sequence test of one event: true when `seq` is new (it is then taken into the record's
// bookkeeping and `last_seq`), false for seq 0, a seq at or below `local`, or a duplicate.
bool take_channel_seq(store::ChannelRecord& record, std::uint64_t seq);

// Applies one channel's events (those of other channels are dropped) as one store batch; after
// it succeeded, replaces the shared record and emits the view events, notifications and
// follow-up requests. The only error is the store's.
state::Result<void> apply_channel_seqs(Engine& engine, const Uuid& channel,
                                       std::vector<protocol::ChannelEvent> events, bool live,
                                       Instant now);

// messagesChanged with the views of the stored messages of those seqs, in seq order.
void emit_messages_changed(Engine& engine, const Uuid& channel,
                           std::span<const std::uint64_t> seqs);
// The same for a caller that holds the record the account state has just been given (or none).
void emit_messages_changed_of(Engine& engine, const Uuid& channel,
                              const store::ChannelRecord* record,
                              std::span<const std::uint64_t> seqs);

// Puts stored users the account state lacks into it and asks the service for the rest.
void ensure_users_loaded(Engine& engine, std::vector<Uuid> ids);

// A server channel (and the user's membership of it) into a record; the record's own fields
// stay. A first merge with a membership seeds the bookkeeping at the join, so that history before
// it never counts as missing.
void merge_channel_record(store::ChannelRecord& record, const model::Channel& channel,
                          const model::Membership* membership);

// The meta's followed threads again from the account state's map (the caller holds its lock).
void rebuild_meta_threads(Engine& engine, const state::AccountState& state);

}  // namespace talvenor::engine
