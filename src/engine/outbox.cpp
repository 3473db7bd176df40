/*
 * Drives the outbox: it sends queued rows, at most one per channel at a time, and turns the
 * service's answers into the next state of a row. send_outbox marks rows in flight; ack_outbox_row
 * and fail_outbox_row_after_error settle them, free the channel and call send_outbox again so that
 * the next row follows. The order of `e.outbox` is the sending order, `sending_by_channel` names
 * the row awaiting an answer, and `retry_not_before` delays rows after a temporary error.
 * Acknowledged sends stay as rows for a while, so that requeue_for_resend can queue them again
 * before prune_acknowledged drops them.
 */
#include "engine/outbox.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "common/log.hpp"
#include "common/time.hpp"
#include "engine/catch_up.hpp"
#include "engine/connection.hpp"
#include "engine/fetch_results.hpp"
#include "engine/handlers.hpp"
#include "engine/sequence.hpp"
#include "protocol/client_frames.hpp"
#include "views/message_views.hpp"

namespace talvenor::engine {

namespace {

using store::OutboxStatus;

void warn(const Engine& e, std::string_view message, const store::StoreError& error) {
  common::log_event(common::LogLevel::Warn, "engine", message,
                    {{"account", account_text(e)}, {"error", store::store_error_text(error)}});
}
void warn(const Engine& e, std::string_view message, const state::CoreError& error) {
  common::log_event(common::LogLevel::Warn, "engine", message,
                    {{"account", account_text(e)}, {"error", state::fmt_core_error(error)}});
}

// A send carries the row's id, so sending the row again repeats the same id. The other kinds name
// their target message by channel and seq.
protocol::ClientFrame frame_of(const store::OutboxRow& row) {
  return std::visit(
      [&](const auto& p) -> protocol::ClientFrame {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, store::OutboxSend>) {
          protocol::client::MsgSend f{row.channel, row.id, p.body, p.thread_root_seq, {}};
          if (!p.attachments.empty()) f.attachments = p.attachments;
          return f;
        } else if constexpr (std::is_same_v<P, store::OutboxEdit>) {
          return protocol::client::MsgEdit{row.channel, p.seq, p.body, p.attachments};
        } else if constexpr (std::is_same_v<P, store::OutboxDelete>) {
          return protocol::client::MsgDelete{row.channel, p.seq};
        } else if (p.add) {
          return protocol::client::ReactionAdd{row.channel, p.seq, p.emoji};
        } else {
          return protocol::client::ReactionRemove{row.channel, p.seq, p.emoji};
        }
      },
      row.payload);
}

bool is_send(const store::OutboxRow& row) {
  return std::holds_alternative<store::OutboxSend>(row.payload);
}

// The iterator is good only until the outbox changes, and send_outbox can erase rows through a
// failure, so look a row up again after calling it.
std::vector<store::OutboxRow>::iterator find_row(Engine& e, const Uuid& id) {
  return std::find_if(e.outbox.begin(), e.outbox.end(),
                      [&](const store::OutboxRow& r) { return r.id == id; });
}

}  // namespace

std::string outbox_failure_text(protocol::ErrorCode code) {
  std::string text(protocol::error_code_text(code));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Tells the views about a row that has no stored message yet. Rows for which outbox_message_view
// gives nothing produce no event.
void push_pending_view(Engine& e, const store::OutboxRow& row) {
  // The people the text mentions, so that the directory's names show rather than their ids.
  std::vector<Uuid> users;
  if (const auto* send = std::get_if<store::OutboxSend>(&row.payload)) {
    const auto& mentioned = views::parse_body(send->body)->mentions.users;
    users.assign(mentioned.begin(), mentioned.end());
  }
  auto view =
      views::outbox_message_view(row, views::render_context_for_account(*e.state, nullptr, users));
  if (!view) return;
  push_output(e, views::event::MessagesChanged{e.account_id, row.channel, {std::move(*view)}, {}});
}

// Works in two passes: the scan picks at most one row per channel, then the picked rows are
// encoded and sent. Outside phase 3 it does nothing and rows stay queued, so callers may call it
// at any time.
void send_outbox(Engine& e, Instant now) {
  if (e.phase != 3) return;
  // Channels already awaiting an answer start out busy, which keeps a second row from overtaking
  // the first.
  std::unordered_set<Uuid> busy;
  for (const auto& [channel, row] : e.sending_by_channel) busy.insert(channel);
  common::Timestamp wall = wall_now(e);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < e.outbox.size(); ++i) {
    const auto& row = e.outbox[i];
    if (busy.contains(row.channel)) continue;
    switch (row.status) {
      case OutboxStatus::Acked:
      case OutboxStatus::Failed:
        continue;
      // A row in flight blocks its channel even when `sending_by_channel` has no entry for it.
      case OutboxStatus::InFlight:
        busy.insert(row.channel);
        continue;
      case OutboxStatus::Queued:
        // A planned message does not hold back the rows behind it.
        if (row.send_at && *row.send_at > wall) continue;
        // Marked busy before the retry check on purpose. If row A of a channel must wait two more
        // seconds, row B behind it waits too and cannot arrive first.
        busy.insert(row.channel);
        if (auto it = e.retry_not_before.find(row.id);
            it != e.retry_not_before.end() && now < it->second) {
          continue;
        }
        chosen.push_back(i);
        continue;
    }
  }
  std::vector<store::StoreWrite> batch;
  // Oversized rows are set aside until the loop is over. Failing one can erase rows and calls
  // send_outbox again, which would make the indexes in `chosen` wrong.
  std::vector<pending::OutboxSend> too_large;
  for (auto i : chosen) {
    auto& row = e.outbox[i];
    auto frame = frame_of(row);
    // A frame over the limit would be dropped unwritten and leave the row waiting for an answer
    // that never comes: it fails here as the service would fail it.
    if (!protocol::encode_client_frame_bytes(frame, next_request_id(e))) {
      too_large.push_back({row.id, row.channel});
      continue;
    }
    // Status and channel entry are both set before the request goes out, so another scan finds the
    // channel taken.
    row.status = OutboxStatus::InFlight;
    ++row.attempts;
    batch.push_back(store::put_outbox(row));
    e.sending_by_channel[row.channel] = row.id;
    (void)send_request(e, std::move(frame), pending::OutboxSend{row.id, row.channel});
  }
  // An empty batch touches nothing.
  if (!batch.empty()) {
    // The requests have already been handed over here, so a failed write is logged and not
    // returned.
    if (auto done = e.store->apply_writes(std::move(batch)); !done) {
      warn(e, "could not store outbox state", done.error());
    }
  }
  for (const auto& request : too_large) {
    // The sends that each failure starts may have failed this row already.
    auto it = find_row(e, request.row);
    if (it == e.outbox.end() || it->status != OutboxStatus::Queued) continue;
    // An error made up locally takes the same path as one from the service. Its code is not one of
    // the retried ones, so the row ends as failed.
    protocol::ErrorBody error;
    error.code = protocol::ErrorCode::MessageTooLarge;
    if (auto failed = fail_outbox_row_after_error(e, request, error, now); !failed)
      warn(e, "could not store outbox state", failed.error());
  }
}

// Settles a row that the service accepted. A send with its ack becomes a stored message and stays
// as an acknowledged row; other rows have no further use and are deleted. A row already gone is
// not an error.
CoreResult<void> ack_outbox_row(Engine& e, const Uuid& row_id,
                                const std::optional<protocol::MessageAck>& ack, Instant now) {
  auto it = find_row(e, row_id);
  if (it == e.outbox.end()) return {};
  e.sending_by_channel.erase(it->channel);
  e.retry_not_before.erase(row_id);
  if (is_send(*it) && ack) {
    const auto& sent = std::get<store::OutboxSend>(it->payload);
    // The message is put together from the row's content and the ack's seq, id and time, so it
    // need not wait for the service to deliver it back.
    model::Message message;
    message.channel = it->channel;
    message.seq = ack->seq;
    message.id = ack->id;
    message.created_at = ack->created_at;
    {
      std::shared_lock lock(e.state->lock);
      if (e.state->value.me) message.author_id = e.state->value.me->user.id;
    }
    message.author_kind = model::AuthorKind::User;
    message.body = sent.body;
    message.attachments = sent.attachments;
    message.thread_root_seq = sent.thread_root_seq;
    message.client_msg_id = it->id;

    // Kept and not erased, because a later resend needs the payload and the time of the
    // acknowledgement decides how long it may be repeated.
    it->status = OutboxStatus::Acked;
    it->acked_seq = ack->seq;
    it->acked_at = wall_now(e);
    std::vector<store::StoreWrite> batch;
    batch.push_back(store::put_outbox(*it));
    Uuid channel = it->channel;
    auto stored = e.store->load_message(channel, ack->seq);
    if (!stored) return std::unexpected(core_error_of(stored.error()));
    // The message.new of this message may have come first; it is not stored twice.
    if (!*stored) batch.push_back(store::put_message(std::move(message)));
    {
      std::unique_lock lock(e.state->lock);
      if (auto rec = e.state->value.channels.find(channel); rec != e.state->value.channels.end()) {
        // Both positions only move forward. With last_seq 12 and last_read_seq 9, an ack for seq
        // 10 leaves 12 and raises the read position to 10.
        rec->second.last_seq = std::max(rec->second.last_seq, ack->seq);
        rec->second.last_read_seq = std::max(rec->second.last_read_seq, ack->seq);
        batch.push_back(store::put_channel(rec->second));
      }
    }
    // Row, message and channel positions go to the store in one batch, and the views are told only
    // after it succeeds.
    if (auto done = store_batch(e, std::move(batch)); !done) return done;
    std::uint64_t seq = ack->seq;
    emit_messages_changed(e, channel, std::span<const std::uint64_t>(&seq, 1));
  } else {
    e.outbox.erase(it);
    if (auto done = store_one(e, store::StoreWrite(store::DeleteOutbox{row_id})); !done)
      return done;
  }
  send_outbox(e, now);
  return {};
}

// Removes only the channel's entry. A row that is still in flight goes on blocking the channel in
// send_outbox until its status changes.
void release_channel_sending(Engine& e, const Uuid& channel) {
  e.sending_by_channel.erase(channel);
}

// Temporary errors put the row back in the queue with a waiting time, and the others fail it for
// good. The channel is freed first, even when the row no longer exists.
CoreResult<void> fail_outbox_row_after_error(Engine& e, const pending::OutboxSend& request,
                                             const protocol::ErrorBody& error, Instant now) {
  e.sending_by_channel.erase(request.channel);
  auto it = find_row(e, request.row);
  if (it == e.outbox.end()) return {};
  using C = protocol::ErrorCode;
  bool retry = error.code == C::RateLimited || error.code == C::Internal ||
               error.code == C::UpstreamUnavailable;
  if (retry) {
    std::chrono::milliseconds wait = kDefaultRetryAfter;
    if (error.details && error.details->retry_after_ms) {
      // Clamped so that the instant cannot overflow; a day is longer than any sane wait.
      wait = std::chrono::milliseconds(
          std::min<std::uint64_t>(*error.details->retry_after_ms, 86400000));
    }
    // The row keeps its place in the outbox, so the order within the channel survives the retry.
    // With a retry_after_ms of 2000 it is passed over until two seconds after `now`.
    it->status = OutboxStatus::Queued;
    e.retry_not_before[it->id] = now + wait;
  } else {
    it->status = OutboxStatus::Failed;
    it->failure = outbox_failure_text(error.code);
    e.retry_not_before.erase(it->id);
  }
  if (auto done = store_one(e, store::put_outbox(*it)); !done) return done;
  // A failed send stays visible so that it can be retried or discarded by its key. A failed edit,
  // deletion or reaction is removed from memory and store.
  if (it->status == OutboxStatus::Failed) {
    if (is_send(*it)) {
      push_pending_view(e, *it);
    } else {
      // Copied because the erase makes `it` invalid.
      Uuid id = it->id;
      e.outbox.erase(it);
      if (auto done = store_one(e, store::StoreWrite(store::DeleteOutbox{id})); !done) return done;
    }
  }
  send_outbox(e, now);
  return {};
}

// Releases planned rows whose time has come and, with `force`, also the row `id` before its time.
// Without `force` the id plays no part.
CoreResult<void> release_planned(Engine& e, bool force, const Uuid& id, Instant now) {
  common::Timestamp wall = wall_now(e);
  std::vector<std::size_t> released;
  for (std::size_t i = 0; i < e.outbox.size(); ++i) {
    auto& row = e.outbox[i];
    if (row.status != OutboxStatus::Queued || !row.send_at) continue;
    if (*row.send_at <= wall || (force && row.id == id)) {
      // Without a time the row is an ordinary queued one. It keeps its position, so it goes ahead
      // of rows of its channel that were added later and are still queued.
      row.send_at.reset();
      released.push_back(i);
    }
  }
  if (released.empty()) return {};
  std::vector<store::StoreWrite> batch;
  // The cleared times are stored before anything is shown or sent; if the write fails, the
  // function returns without events.
  for (auto i : released) batch.push_back(store::put_outbox(e.outbox[i]));
  if (auto done = store_batch(e, std::move(batch)); !done) return done;
  for (auto i : released) push_pending_view(e, e.outbox[i]);
  push_output(e, views::event::ScheduledChanged{{e.account_id}});
  send_outbox(e, now);
  return {};
}

// The same test as an unforced release_planned, without changing anything, so a caller can ask
// first whether there is work.
bool planned_due(const Engine& e) {
  common::Timestamp wall = wall_now(e);
  return std::any_of(e.outbox.begin(), e.outbox.end(), [&](const store::OutboxRow& row) {
    return row.status == OutboxStatus::Queued && row.send_at && *row.send_at <= wall;
  });
}

// Queues again the sends acknowledged within the resend window that ends at `now`. It sends
// nothing itself; a later send_outbox does. The window comes from the limits passed in and is
// never shorter than the minimum.
void requeue_for_resend(Engine& e, const protocol::Limits& previous, common::Timestamp now) {
  std::uint64_t window_ms = std::max(previous.resend_window_ms, kMinResendWindowMs);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Milliseconds become microseconds, so 900000 turns into 900000000. A window too large for the
  // multiplication is held at the largest value.
  std::int64_t window_us = window_ms > static_cast<std::uint64_t>(kMax / 1000)
                               ? kMax
                               : static_cast<std::int64_t>(window_ms) * 1000;
  std::int64_t now_us = now.micros;
  // Subtracting directly could overflow for a very early clock or a huge window, so the cutoff
  // stops at the smallest value and then excludes nothing by age.
  std::int64_t cutoff = now_us < std::numeric_limits<std::int64_t>::min() + window_us
                            ? std::numeric_limits<std::int64_t>::min()
                            : now_us - window_us;
  std::vector<store::StoreWrite> batch;
  for (auto& row : e.outbox) {
    if (row.status != OutboxStatus::Acked || !is_send(row)) continue;
    // Without an acknowledgement time the age is unknown, so the row is not repeated. One
    // acknowledged exactly at the cutoff still is.
    if (!row.acked_at || row.acked_at->micros < cutoff) continue;
    row.status = OutboxStatus::Queued;
    batch.push_back(store::put_outbox(row));
  }
  if (batch.empty()) return;
  if (auto done = e.store->apply_writes(std::move(batch)); !done) {
    warn(e, "could not store the resend queue", done.error());
  }
}

// Brings the store up to date with rows that memory already holds as acknowledged. If the stored
// outbox cannot be loaded, nothing is written.
void store_acknowledged(Engine& e) {
  if (!e.store) return;
  auto stored = e.store->load_outbox();
  if (!stored) return;
  // Only rows the store holds in another state: a connection end writes nothing otherwise.
  std::unordered_set<Uuid> behind;
  for (const auto& row : *stored) {
    if (row.status != OutboxStatus::Acked) behind.insert(row.id);
  }
  std::vector<store::StoreWrite> batch;
  for (const auto& row : e.outbox) {
    if (row.status == OutboxStatus::Acked && behind.contains(row.id)) {
      batch.push_back(store::put_outbox(row));
    }
  }
  if (auto done = e.store->apply_writes(std::move(batch)); !done) {
    warn(e, "could not store outbox state", done.error());
  }
}

common::Timestamp outbox_keep_cutoff(const Engine& e) {
  std::uint64_t window_ms = std::max(e.limits.resend_window_ms, kMinResendWindowMs);
  // The cap is 10000 years of 366 days, about 3.16e17 microseconds, which fits in 64 bits, so the
  // multiplication cannot overflow.
  std::int64_t window_us = static_cast<std::int64_t>(
      std::min<std::uint64_t>(window_ms, 86400000ull * 366 * 10000) * 1000);
  std::int64_t cutoff = wall_now(e).micros - window_us;
  // Held at the earliest valid timestamp, since a long window can reach back beyond it.
  return common::Timestamp{std::max(cutoff, common::kTimestampMin)};
}

void prune_acknowledged(Engine& e) {
  if (!e.store) return;
  common::Timestamp cutoff = outbox_keep_cutoff(e);
  // Memory and store are pruned with the same cutoff. The comparison is strict, as in
  // requeue_for_resend, so a row exactly at the cutoff is kept.
  std::erase_if(e.outbox, [&](const store::OutboxRow& row) {
    return row.status == OutboxStatus::Acked && (!row.acked_at || *row.acked_at < cutoff);
  });
  // No message is created before the year 0, so none is deleted.
  if (auto done = e.store->prune_store(cutoff, common::Timestamp{common::kTimestampMin}); !done) {
    warn(e, "could not prune the outbox", done.error());
  }
}

}  // namespace talvenor::engine
