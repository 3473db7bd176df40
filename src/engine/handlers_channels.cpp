// The commands about channels: opening, reading, drafts, membership, saving, leaving and a
// guest's forgetting.

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "engine/connection.hpp"
#include "engine/catch_up.hpp"
#include "engine/fetch_results.hpp"
#include "engine/sequence.hpp"
#include "engine/handlers.hpp"

namespace talvenor::engine {

namespace {


// True for an empty text as well, since all_of holds on an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// A blank text counts as no text.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  // Only decides between text and no text: a text that is kept is returned untrimmed, with its
  // outer spaces.
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

void push_sidebar(Engine& e) { push_output(e, views::event::SidebarChanged{{e.account_id}}); }
void push_channel(Engine& e, const Uuid& channel) {
  push_output(e, views::event::ChannelChanged{{e.account_id, channel}});
}

}  // namespace

// A channel's own receipt has no thread root, so it replaces only its like. With channel A at 5
// and A's thread 3 at 9 queued, a new receipt for A at 7 drops the first and keeps the thread's.
// Newest means queued last, not highest: marking unread can queue a lower position. The caller has
// to store the meta afterwards.
void queue_read_receipt(Engine& e, protocol::Read receipt) {
  std::erase_if(e.meta.pending_reads, [&](const store::PendingRead& p) {
    return p.receipt.channel == receipt.channel &&
           p.receipt.thread_root_seq == receipt.thread_root_seq;
  });
  e.meta.pending_reads.push_back(store::PendingRead{common::new_uuid_v7(), std::move(receipt)});
}

CoreResult<void> handle_set_active_channel(Engine& e, const cmd::SetActiveChannel& c,
                                           Instant now) {
  std::optional<store::ChannelRecord> opened;
  {
    std::unique_lock lock(e.state->lock);
    // Set even for a channel that is not in the state, and cleared when the command names none. In
    // both cases nothing is stored and the flow goes on to send_channels_warm.
    e.state->value.active_channel = c.channel;
    if (c.channel) {
      if (auto it = e.state->value.channels.find(*c.channel); it != e.state->value.channels.end()) {
        it->second.last_opened = wall_now(e);
        // The record is copied under the lock so that the store call and the requests below can
        // run without it.
        opened = it->second;
      }
    }
  }
  if (opened) {
    // A store failure ends the command here, before the fetch, the gap repair and the warm
    // channels.
    if (auto done = store_one(e, store::put_channel(*opened)); !done) return done;
    if (opened->guest_project) request_fetch(e, fetch::Channels{{opened->id}});
    request_gap_repair(e, opened->id, now);
    if (opened->kind == model::ChannelKind::Dm || opened->kind == model::ChannelKind::Group) {
      ensure_users_loaded(e, opened->members);
    }
  }
  send_channels_warm(e, now);
  return {};
}

namespace {

// Moves a channel's read position: `change` edits the record under the write lock and says
// whether it moved; a move is queued as a read receipt, stored with the meta in one batch and
// shown in the sidebar. False when the channel is unknown or nothing moved.
template <class Change>
CoreResult<bool> move_read_position(Engine& e, const Uuid& channel, bool unread, Change change) {
  std::optional<store::ChannelRecord> changed;
  {
    std::unique_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(channel);
    // `change` must leave the record untouched when it returns false, because such an edit would
    // be neither stored nor sent.
    if (it != e.state->value.channels.end() && change(it->second)) changed = it->second;
  }
  if (!changed) return false;
  // Carries the position as it stands after the edit and its clamping, not the number the command
  // asked for.
  queue_read_receipt(e, protocol::Read{channel, changed->last_read_seq, std::nullopt, unread});
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_channel(*changed));
  batch.push_back(store::put_account_meta(e.meta));
  // By now the record and the queued receipt have changed in memory and stay so; only the sidebar
  // event is skipped.
  if (auto done = store_batch(e, std::move(batch)); !done) return std::unexpected(done.error());
  push_sidebar(e);
  return true;
}

}  // namespace

CoreResult<void> handle_mark_read(Engine& e, const cmd::MarkRead& c, Instant now) {
  auto moved = move_read_position(e, c.channel, false, [&](store::ChannelRecord& r) {
    // Reading up to a known position is still a change while mentions are left to clear.
    if (r.last_read_seq >= c.seq && r.mention_count == 0) return false;
    // Moves forward only and not past the last message. With a read position of 10 and a last
    // message of 20, a request for 25 gives 20. A request for 8 with mentions open keeps 10,
    // clears the mentions and still queues a receipt.
    r.last_read_seq = std::max(r.last_read_seq, std::min(c.seq, r.last_seq));
    r.mention_count = 0;
    return true;
  });
  if (!moved) return std::unexpected(moved.error());
  // Runs even when nothing moved, so receipts still waiting from earlier get another chance to go
  // out.
  send_pending_reads(e, now);
  return {};
}

CoreResult<void> handle_mark_unread(Engine& e, const cmd::MarkUnread& c, Instant now) {
  auto moved = move_read_position(e, c.channel, true, [&](store::ChannelRecord& r) {
    // The position goes just before the message that should be unread: 8 gives 7. Zero stays 0, as
    // the unsigned subtraction would otherwise wrap to a huge number, and the result is capped at
    // the last message.
    r.last_read_seq = std::min(r.last_seq, c.seq == 0 ? 0 : c.seq - 1);
    return true;
  });
  if (!moved) return std::unexpected(moved.error());
  // The edit above always reports a move, so false here means that the channel is unknown.
  if (!*moved) return {};
  push_channel(e, c.channel);
  send_pending_reads(e, now);
  return {};
}

CoreResult<void> handle_mark_thread_read(Engine& e, const cmd::MarkThreadRead& c, Instant now) {
  bool grew = false;
  views::BadgeCounts total;
  {
    std::unique_lock lock(e.state->lock);
    auto& threads = e.state->value.threads;
    state::ThreadKey key{c.channel, c.root_seq};
    auto it = threads.find(key);
    if (it == threads.end()) {
      it = threads.emplace(key, store::ThreadState{c.channel, c.root_seq, 0, c.seq}).first;
    }
    // A thread's read position only grows; an older or equal number changes nothing and queues no
    // receipt.
    if (c.seq > it->second.last_read) {
      it->second.last_read = c.seq;
      grew = true;
    }
    // The meta's list is rebuilt from the whole map, even when nothing grew. It must be done
    // before the meta is stored below.
    e.meta.threads.clear();
    for (const auto& [k, thread] : threads) e.meta.threads.push_back(thread);
    // Counted under the same lock as the edit, so the total matches it, and kept for the event
    // sent after the lock is gone.
    total = badge_totals(e.state->value);
  }
  if (grew) {
    queue_read_receipt(e, protocol::Read{c.channel, c.seq, c.root_seq, false});
    if (auto done = store_one(e, store::put_account_meta(e.meta)); !done) return done;
    push_output(e, views::event::ThreadChanged{e.account_id, c.channel, c.root_seq});
    push_output(e, views::event::AllChanged{total});
  }
  send_pending_reads(e, now);
  return {};
}

CoreResult<void> handle_typing(Engine& e, const cmd::Typing& c, Instant) {
  bool send = false;
  {
    std::shared_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    // A channel with exactly the limit's member count still sends. An unknown channel, a larger
    // one or any phase but 3 drops the notice quietly, and the command still counts as a success.
    send = it != e.state->value.channels.end() &&
           it->second.member_count <= e.limits.typing_max_members && e.phase == 3;
  }
  if (send) send_frame(e, protocol::client::Typing{c.channel, c.thread_root_seq});
  return {};
}

CoreResult<void> handle_set_saved(Engine& e, const cmd::SetSaved& c, Instant) {
  // Loaded before the lock is taken, since store calls are not made under it. An error here ends
  // the command with nothing changed.
  auto message = e.store->load_message(c.channel, c.seq);
  if (!message) return std::unexpected(core_error_of(message.error()));
  {
    std::unique_lock lock(e.state->lock);
    auto& saved = e.state->value.saved;
    common::Timestamp created = wall_now(e);
    auto it = std::find_if(saved.begin(), saved.end(), [&](const store::SavedEntry& s) {
      return s.channel == c.channel && s.seq == c.seq;
    });
    // Saving again, for instance with another reminder time, keeps the first creation time but
    // moves the entry to the front. The old entry goes in either case; when the command is not a
    // Save, that removal is the whole effect.
    if (it != saved.end()) {
      created = it->created_at;
      saved.erase(it);
    }
    if (const auto* save = std::get_if<Save>(&c.save)) {
      saved.insert(saved.begin(),
                   store::SavedEntry{c.channel, c.seq, save->remind_at, created, *message});
    }
    // The meta holds its own copy of the list, and that copy is what the store call below writes.
    e.meta.saved = saved;
  }
  if (auto done = store_one(e, store::put_account_meta(e.meta)); !done) return done;
  push_output(e, views::event::SavedChanged{{e.account_id}});
  push_sidebar(e);
  std::uint64_t seq = c.seq;
  emit_messages_changed(e, c.channel, std::span<const std::uint64_t>(&seq, 1));
  return {};
}

CoreResult<void> handle_set_membership(Engine& e, const cmd::SetMembership& c, Instant) {
  std::optional<store::ChannelRecord> changed;
  {
    std::unique_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    if (it == e.state->value.channels.end()) return {};
    auto& r = it->second;
    // The four settings are replaced together, so the sender has to pass the current value of
    // those it does not mean to change.
    r.notify = c.settings.notify;
    r.muted = c.settings.muted;
    r.hidden = c.settings.hidden;
    r.section = c.settings.section;
    changed = r;
  }
  if (auto done = store_one(e, store::put_channel(*changed)); !done) return done;
  push_sidebar(e);
  push_channel(e, c.channel);
  return {};
}

CoreResult<void> handle_channel_updated(Engine& e, const cmd::ChannelUpdated& c, Instant) {
  store::ChannelRecord copy;
  {
    std::unique_lock lock(e.state->lock);
    // try_emplace leaves a known record alone, so the fresh one serves only for a channel not seen
    // before and the merge then works on either.
    auto [it, added] = e.state->value.channels.try_emplace(c.channel.id, fresh_channel_record(c.channel.id));
    // A null membership tells the merge that the command brought none.
    merge_channel_record(it->second, c.channel, c.membership ? &*c.membership : nullptr);
    // The service's read point must not undo a read it has not confirmed yet.
    if (c.membership) apply_pending_read_to_record(it->second, e.meta.pending_reads);
    copy = it->second;
  }
  if (auto done = store_one(e, store::put_channel(std::move(copy))); !done) return done;
  push_sidebar(e);
  push_channel(e, c.channel.id);
  return {};
}

CoreResult<void> handle_set_draft(Engine& e, const cmd::SetDraft& c, Instant) {
  auto text = non_blank(c.text);
  std::optional<store::ChannelRecord> changed;
  bool appeared_or_went = false;
  {
    std::unique_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    if (it == e.state->value.channels.end()) return {};
    auto& r = it->second;
    // An unchanged draft ends here and saves a store write. Blank text was already turned into no
    // text, so clearing an absent draft ends here too.
    if (r.draft == text) return {};
    // Has to be worked out before the old draft is overwritten. Growing a draft from "he" to
    // "hello" is stored but leaves the sidebar alone; the first text and the clearing refresh it.
    appeared_or_went = r.draft.has_value() != text.has_value();
    r.draft = std::move(text);
    changed = r;
  }
  if (auto done = store_one(e, store::put_channel(*changed)); !done) return done;
  if (appeared_or_went) push_sidebar(e);
  return {};
}

CoreResult<void> handle_set_thread_draft(Engine& e, const cmd::SetThreadDraft& c, Instant) {
  auto text = non_blank(c.text);
  std::optional<store::ChannelRecord> changed;
  {
    std::unique_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(c.channel);
    if (it == e.state->value.channels.end()) return {};
    auto& drafts = it->second.thread_drafts;
    auto entry = std::find_if(drafts.begin(), drafts.end(),
                              [&](const store::ThreadDraft& d) { return d.first == c.root_seq; });
    bool list_changed = false;
    if (entry != drafts.end()) {
      // Checked before the erase, so an unchanged draft keeps its place in the list.
      if (text && entry->second == *text) return {};
      drafts.erase(entry);
      list_changed = true;
    }
    if (text) {
      // New entries go to the back, and a changed draft was erased above and is added again, so
      // the front is the one left unchanged longest. Changing one of 20 drafts leaves 19 at this
      // point and pushes none out; a draft for a 21st thread drops the front one.
      if (drafts.size() >= kMaxThreadDrafts) drafts.erase(drafts.begin());
      drafts.emplace_back(c.root_seq, std::move(*text));
      list_changed = true;
    }
    // Reached without a change when a blank text arrives for a thread that has no draft.
    if (!list_changed) return {};
    changed = it->second;
  }
  return store_one(e, store::put_channel(std::move(*changed)));
}

CoreResult<void> handle_leave_channel(Engine& e, const cmd::LeaveChannel& c, Instant) {
  std::optional<store::ChannelRecord> removed;
  {
    std::unique_lock lock(e.state->lock);
    removed = remove_channel_record(e.state->value.channels, c.channel);
  }
  // An unknown channel is a success with no store write and no events, so leaving twice does no
  // harm.
  if (!removed) return {};
  if (auto done = store_one(e, store::StoreWrite(store::DeleteChannel{c.channel})); !done) {
    return done;
  }
  push_output(e, views::event::ChannelRemoved{{e.account_id, c.channel}});
  push_sidebar(e);
  return {};
}

CoreResult<void> handle_forget_channel(Engine& e, const cmd::ForgetChannel& c, Instant) {
  // A guest account: a managed guest, no stored profile, or a profile with the guest role.
  bool guest = e.managed_guest || !e.meta.me || e.meta.me->user.role == model::Role::Guest;
  if (!guest) return {};
  // Done before anything is removed, and well before the fetches asked for at the end, which thus
  // belong to the new generation.
  e.fetch_generation->advance();
  e.fetches_in_flight.clear();

  std::vector<store::StoreWrite> batch;
  // The predicate does more than select: for each row of this channel it also queues the store
  // delete and drops the row's retry time, which keeps the three in step.
  std::erase_if(e.outbox, [&](const store::OutboxRow& row) {
    if (row.channel != c.channel) return false;
    batch.push_back(store::StoreWrite(store::DeleteOutbox{row.id}));
    e.retry_not_before.erase(row.id);
    return true;
  });
  e.sending_by_channel.erase(c.channel);
  std::erase_if(e.meta.pending_reads,
                [&](const store::PendingRead& p) { return p.receipt.channel == c.channel; });

  bool channels_left = false;
  std::vector<Uuid> remaining;
  {
    std::unique_lock lock(e.state->lock);
    auto& s = e.state->value;
    s.channels.erase(c.channel);
    std::erase_if(s.saved, [&](const store::SavedEntry& x) { return x.channel == c.channel; });
    std::erase_if(s.threads, [&](const auto& t) { return t.first.channel == c.channel; });
    // Runs after the channel, its saved entries and its threads are gone, so it sees what is left
    // of the state. It shares the batch, so its writes go to the store with the rest.
    forget_people(s, batch);
    // The ids are copied out here because the fetch below needs them after the lock is released.
    for (const auto& [id, record] : s.channels) remaining.push_back(id);
    channels_left = !remaining.empty();
  }
  // The meta keeps its own saved and thread lists beside the state's. Left as they are, they would
  // be written back with the meta below.
  std::erase_if(e.meta.saved, [&](const store::SavedEntry& x) { return x.channel == c.channel; });
  std::erase_if(e.meta.threads, [&](const store::ThreadState& t) { return t.channel == c.channel; });
  std::erase_if(e.meta.reminded,
                [&](const store::ShownReminder& r) { return std::get<0>(r) == c.channel; });
  // Cleared before the meta goes into the batch, so the cleared value is the one stored, and
  // before request_directory_if_due looks at the engine.
  e.meta.directory_at.reset();

  batch.push_back(store::StoreWrite(store::DeleteChannel{c.channel}));
  // Comes after all the edits to the meta above. The batch now holds the outbox deletes, the
  // channel's delete and the meta; if it fails, nothing is fetched again.
  batch.push_back(store::put_account_meta(e.meta));
  if (auto done = store_batch(e, std::move(batch)); !done) return done;

  request_directory_if_due(e, wall_now(e));
  if (e.phase >= 2) {
    if (!e.meta.me) request_fetch(e, fetch::Me{});
    // With no channel left there is no fetch, rather than one with an empty list.
    if (channels_left) {
      // Sorted so that the order of ids in the request does not depend on the map's own order.
      std::sort(remaining.begin(), remaining.end());
      request_fetch(e, fetch::Channels{std::move(remaining)});
    }
  }
  return {};
}

}  // namespace talvenor::engine
