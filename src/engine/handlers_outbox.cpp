// The commands that add, re-queue, release and remove outbox rows.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/time.hpp"
#include "common/validation.hpp"
#include "engine/handlers.hpp"
#include "engine/outbox.hpp"
#include "engine/sequence.hpp"

namespace talvenor::engine {

namespace {

using store::OutboxStatus;

// Unicode white space at the end of a body (the ASCII set, NEL, NBSP and the Zs/Zl/Zp points).
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The start of the UTF-8 sequence that ends at `end` and its code point (a stray byte is itself).
std::size_t last_code_point(std::string_view s, std::size_t end, char32_t& cp) {
  std::size_t start = end - 1;
  // UTF-8 continuation bytes look like 10xxxxxx. The walk back passes over them but covers at most
  // four bytes, the longest sequence, so a long run of stray bytes cannot send it further.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto b0 = static_cast<unsigned char>(s[start]);
  // The length that the lead byte announces, or 0 when the byte found is itself a continuation
  // byte. If it differs from the bytes walked over, the sequence is broken and only its last byte
  // is taken.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len != end - start) {
    cp = static_cast<unsigned char>(s[end - 1]);
    return end - 1;
  }
  // The mask keeps the payload bits of the lead byte and each later byte adds six. For E3 80 80
  // the length is 3 and the mask 0x0F, so cp goes 0x3, 0xC0, 0x3000, which is a white space point
  // and gets trimmed.
  cp = len == 1 ? b0 : static_cast<char32_t>(b0 & (0xFF >> (len + 1)));
  for (std::size_t i = start + 1; i < end; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return start;
}

// Cuts one whole code point at a time until the last one is not white space. The result is a view
// into `s`, so the caller copies it if it must outlive the string.
std::string_view trim_end_unicode(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    char32_t cp = 0;
    std::size_t start = last_code_point(s, end, cp);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

// Moves the files and cards out of the command, files first, so `c.files` and `c.cards` must not
// be read afterwards.
std::vector<model::Attachment> draft_attachments(cmd::Send& c) {
  std::vector<model::Attachment> out;
  out.reserve(c.files.size() + c.cards.size());
  for (auto& f : c.files) out.push_back(model::Attachment{std::move(f), std::nullopt});
  for (auto& card : c.cards) {
    std::visit([&](auto& v) { out.push_back(model::Attachment{std::move(v), std::nullopt}); },
               card);
  }
  return out;
}

store::OutboxRow new_row(Engine& e, const Uuid& channel, store::OutboxPayload payload) {
  store::OutboxRow row;
  row.id = common::new_uuid_v7();
  row.channel = channel;
  row.payload = std::move(payload);
  row.status = OutboxStatus::Queued;
  row.created_at = wall_now(e);
  return row;
}

}  // namespace

CoreResult<void> store_batch(Engine& e, std::vector<store::StoreWrite> batch) {
  if (auto done = e.store->apply_writes(std::move(batch)); !done) {
    return std::unexpected(core_error_of(done.error()));
  }
  return {};
}

CoreResult<void> store_one(Engine& e, store::StoreWrite write) {
  std::vector<store::StoreWrite> batch;
  batch.push_back(std::move(write));
  return store_batch(e, std::move(batch));
}

// Checks come first, then the store write, and only then does the row join `e.outbox`, so a
// refused or unstored message is never sent. The checks see the trimmed body, the same text that
// is stored.
CoreResult<Uuid> handle_send(Engine& e, cmd::Send c, Instant now) {
  std::string body(trim_end_unicode(c.body));
  auto attachments = draft_attachments(c);
  if (auto valid = common::validate_body(body, attachments.size()); !valid) {
    return std::unexpected(CoreError::invalid(common::fmt_validation_error(valid.error())));
  }
  {
    // The shared lock covers only the channel checks and is released before the store write.
    std::shared_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    if (it == e.state->value.channels.end()) {
      return std::unexpected(CoreError::invalid("unknown channel"));
    }
    if (it->second.archived) return std::unexpected(CoreError::invalid("channel is archived"));
  }
  auto row = new_row(e, c.channel,
                     store::OutboxSend{std::move(body), c.thread_root_seq, std::move(attachments)});
  // A time that is not after the row's creation is dropped, and the message goes out like one
  // without a time.
  bool planned = c.send_at && *c.send_at > row.created_at;
  if (planned) row.send_at = c.send_at;
  if (auto done = store_one(e, store::put_outbox(row)); !done) {
    return std::unexpected(done.error());
  }
  // A planned message is announced as a change of the scheduled list and gets its pending view
  // only when release_planned lets it go.
  if (planned) {
    push_output(e, views::event::ScheduledChanged{{e.account_id}});
  } else {
    push_pending_view(e, row);
  }
  // Copied first because the row is moved into the outbox on the next step.
  Uuid key = row.id;
  e.outbox.push_back(std::move(row));
  send_outbox(e, now);
  return key;
}

// Edits, deletions and reactions use the same queue as sends, so they keep their place behind
// earlier rows of the channel.
CoreResult<void> handle_mutate(Engine& e, cmd::Mutate c, Instant now) {
  auto row = new_row(e, c.channel, std::move(c.payload));
  if (auto done = store_one(e, store::put_outbox(row)); !done) return done;
  e.outbox.push_back(std::move(row));
  send_outbox(e, now);
  return {};
}

// Only a failed row is queued again. With an unknown key, or a row in another state, the call
// still succeeds and just gives the outbox another chance to send.
CoreResult<void> handle_retry(Engine& e, const cmd::Retry& c, Instant now) {
  auto it = std::find_if(e.outbox.begin(), e.outbox.end(), [&](const store::OutboxRow& r) {
    return r.id == c.key && r.status == OutboxStatus::Failed;
  });
  if (it != e.outbox.end()) {
    it->status = OutboxStatus::Queued;
    it->failure.reset();
    if (auto done = store_one(e, store::put_outbox(*it)); !done) return done;
    push_pending_view(e, *it);
  }
  send_outbox(e, now);
  return {};
}

// A row in flight is left alone, since its answer is still awaited. That case and an unknown key
// both count as success.
CoreResult<void> handle_discard(Engine& e, const cmd::Discard& c, Instant) {
  auto it = std::find_if(e.outbox.begin(), e.outbox.end(), [&](const store::OutboxRow& r) {
    return r.id == c.key && r.status != OutboxStatus::InFlight;
  });
  if (it == e.outbox.end()) return {};
  // Taken out before the erase because the id, channel and planned time are still needed for the
  // delete and the events.
  store::OutboxRow row = std::move(*it);
  e.outbox.erase(it);
  e.retry_not_before.erase(row.id);
  if (auto done = store_one(e, store::StoreWrite(store::DeleteOutbox{row.id})); !done) return done;
  if (row.send_at) push_output(e, views::event::ScheduledChanged{{e.account_id}});
  push_output(e, views::event::MessagesChanged{e.account_id, row.channel, {}, {row.id}});
  return {};
}

// The forced release takes the row with this key before its time, along with other planned rows
// that are already due.
CoreResult<void> handle_send_now(Engine& e, const cmd::SendNow& c, Instant now) {
  return release_planned(e, true, c.key, now);
}

CoreResult<void> handle_prune(Engine& e, const cmd::Prune& c, Instant) {
  std::int64_t now_us = std::clamp(wall_now(e).micros, common::kTimestampMin,
                                   common::kTimestampMax);
  common::Timestamp cutoff{now_us - kPruneKeepMicros};
  // Acknowledged rows with no time count as expired, while queued, in-flight and failed rows stay
  // whatever their age.
  std::erase_if(e.outbox, [&](const store::OutboxRow& row) {
    return row.status == OutboxStatus::Acked && (!row.acked_at || *row.acked_at < cutoff);
  });
  auto pruned = e.store->prune_store(cutoff, c.before);
  if (!pruned) return std::unexpected(core_error_of(pruned.error()));
  return {};
}

}  // namespace talvenor::engine
