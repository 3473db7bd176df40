#pragma once
// Sending the outbox: rows the command handlers queued become websocket frames, one frame in
// flight per channel, and the service's answers move each row on (Queued -> InFlight -> Acked,
// removed, re-queued after a retryable error, or Failed). A new cell epoch re-queues messages the
// old cell acknowledged recently; the service recognises them by their client message id, so
// nothing is stored twice.
//
//   send_outbox(e, now);                      // after anything that may make a row due
//   ack_outbox_row(e, row_id, ack, now);      // msg.ack (with ack) or ack (without)
//
// Thread rules: the connection task alone calls these, on the engine it owns.

#include <optional>

#include "engine/engine.hpp"
#include "protocol/acks.hpp"
#include "protocol/error_body.hpp"

namespace talvenor::engine {

// The wait after a retryable error without its own retry_after_ms.
inline constexpr auto kDefaultRetryAfter = std::chrono::milliseconds(1000);
inline constexpr auto kOutboxPrunePeriod = std::chrono::hours(24);
// Acknowledged rows are kept at least this long for a new cell epoch's resend.
inline constexpr std::uint64_t kMinResendWindowMs = 900000;

// Sends every due row (nothing until the connection is online). A failed store write of the new
// row states is logged; the frames go out all the same.
void send_outbox(Engine& e, Instant now);

// The answer to an outbox frame: with the message's identity (msg.ack) a Send row is stored as
// its message and kept Acked; otherwise the row leaves the outbox. An unknown id changes nothing.
CoreResult<void> ack_outbox_row(Engine& e, const Uuid& row_id,
                                const std::optional<protocol::MessageAck>& ack, Instant now);

// A message.new acknowledged its channel's row in flight: the channel may send its next row.
void release_channel_sending(Engine& e, const Uuid& channel);

// An error frame answering an outbox frame: rate limits and the service's own failures re-queue
// the row after a wait; any other code fails it (a failed edit, deletion or reaction leaves).
CoreResult<void> fail_outbox_row_after_error(Engine& e, const pending::OutboxSend& request,
                                             const protocol::ErrorBody& error, Instant now);

// A Welcome from a new cell: acknowledged messages inside the resend window go back to Queued
// and are sent after the next channel snapshot. `previous` are the limits in force before the
// Welcome; `now` is the wall clock.
void requeue_for_resend(Engine& e, const protocol::Limits& previous, common::Timestamp now);

// At the end of a connection: writes the acknowledged rows again. An acknowledgement whose write
// failed is otherwise kept in memory only, and the store's row, still in flight, would send the
// message again at every later start.
void store_acknowledged(Engine& e);

// Planned messages whose time has come lose their send time and go out; with `force`, the row
// `id` goes at once (SendNow). The only error is the store's.
CoreResult<void> release_planned(Engine& e, bool force, const Uuid& id, Instant now);
// Whether a Queued planned row has reached its time (the tick then releases them).
bool planned_due(const Engine& e);

// The lower-case code a failed row shows ("message_too_large"; the catch-all is "unknown").
std::string outbox_failure_text(protocol::ErrorCode code);

// The oldest acknowledged time a row may have and still be kept for the epoch resend.
common::Timestamp outbox_keep_cutoff(const Engine& e);

// The pending view event of a row (nothing for rows without a view).
void push_pending_view(Engine& e, const store::OutboxRow& row);

// Drops the outbox's acknowledged rows older than the resend window from memory and the store;
// no message is deleted. Runs at start and once a day.
void prune_acknowledged(Engine& e);

}  // namespace talvenor::engine
