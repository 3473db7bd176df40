/*
 * Works out what an account still lacks and asks for it: missing channel events, unsent read
 * receipts, presence of watched users and DM partners, the warm channel list and the directory.
 * The functions take what they need from the account state under its lock, release it, and then
 * send a frame or queue a REST fetch with request_fetch. Frames and gap repair wait for phase 3,
 * and time marks kept in the Engine pace repeated calls. Retention works on the store, the meta
 * and the state instead.
 */
#include "engine/catch_up.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/log.hpp"
#include "engine/connection.hpp"
#include "engine/sequence.hpp"
#include "engine/user_events.hpp"
#include "net/encoding.hpp"

namespace talvenor::engine {

namespace {

// Sticks at the maximum, because a wrapped sum would turn a huge gap into a small count and choose
// the websocket path.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// Adds the inclusive gap ranges and the tail beyond the applied position. With a gap of 5 to 7,
// applied 10 and last_seq 12 the result is 3 + 2 = 5.
std::uint64_t missing_events(const store::ChannelRecord& record) {
  std::uint64_t missing = 0;
  for (const auto& gap : record.seqs.gaps) {
    const auto [from, to] = gap;
    if (to >= from) missing = saturating_add(missing, to - from + 1);
  }
  if (record.last_seq > record.seqs.applied) {
    missing = saturating_add(missing, record.last_seq - record.seqs.applied);
  }
  return missing;
}

// A main read matches only when no root is asked for, and a thread read only for its own root, so
// a receipt in one thread does not hold back another.
bool read_in_flight(const Engine& e, const Uuid& channel, std::optional<std::uint64_t> root) {
  return std::any_of(e.pending_requests.begin(), e.pending_requests.end(), [&](const auto& p) {
    if (const auto* main = std::get_if<pending::MainRead>(&p.second.request)) {
      return !root && main->channel == channel;
    }
    if (const auto* thread = std::get_if<pending::ThreadRead>(&p.second.request)) {
      return root && thread->channel == channel && thread->root_seq == *root;
    }
    return false;
  });
}

}  // namespace

void request_gap_repair(Engine& e, const Uuid& channel, Instant) {
  if (e.phase != 3 || e.events_since_in_flight.contains(channel)) return;
  std::optional<store::ChannelRecord> record;
  {
    std::shared_lock lock(e.state->lock);
    auto it = e.state->value.channels.find(channel);
    if (it == e.state->value.channels.end()) return;
    record = it->second;
  }
  std::uint64_t missing = missing_events(*record);
  if (missing == 0) return;
  bool synced = record->seqs.applied != 0 || record->seqs.floor != 0;
  // 999 missing events still go over the websocket; 1000, or a channel whose applied and floor are
  // both 0, take the latest page.
  if (missing <= kWebsocketCatchUpMax && synced) {
    // Marked before sending, so a second call for the channel returns early and
    // drain_catch_up_queue counts it.
    e.events_since_in_flight.insert(channel);
    (void)send_request(e, protocol::client::ChannelEventsSince{channel, record->seqs.local, {}},
                       pending::EventsSince{channel});
    return;
  }
  request_fetch(e, fetch::Latest{channel});
}

void drain_catch_up_queue(Engine& e, Instant now) {
  // Every round pops one channel, so the loop ends even when a repair finds nothing missing or
  // turns to a fetch and takes up no slot. Call it in phase 3, since a popped channel is not put
  // back.
  while (e.events_since_in_flight.size() < kCatchUpsInFlight && !e.catch_up_queue.empty()) {
    Uuid channel = e.catch_up_queue.front();
    e.catch_up_queue.pop_front();
    request_gap_repair(e, channel, now);
  }
}

void send_pending_reads(Engine& e, Instant now) {
  if (e.phase != 3) return;
  const auto interval = std::chrono::milliseconds(e.limits.read_interval_ms);
  // Copied: sending changes the engine, never the meta's list.
  auto reads = e.meta.pending_reads;
  for (const auto& read : reads) {
    const auto& r = read.receipt;
    auto key = std::make_pair(r.channel, r.thread_root_seq);
    if (read_in_flight(e, r.channel, r.thread_root_seq)) continue;
    if (auto it = e.read_not_before.find(key); it != e.read_not_before.end()) {
      // A time still ahead holds back both kinds of receipt. Once it has passed, a read also waits
      // out the interval after it, while a mark as unread goes at once: with an interval of 500 ms
      // and an entry at 10.0 s, a read waits until 10.5 s.
      if (now < it->second) continue;
      if (!r.unread && now - it->second < interval) continue;
    }
    e.read_not_before[key] = now;
    if (r.thread_root_seq) {
      (void)send_request(e, r,
                         pending::ThreadRead{r.channel, r.seq, r.unread, read.id, *r.thread_root_seq});
    } else {
      (void)send_request(e, r, pending::MainRead{r.channel, r.seq, r.unread, read.id});
    }
  }
}

void send_presence_subscription(Engine& e, Instant now) {
  if (!e.presence_dirty || e.phase != 3) return;
  // A clock that went backwards waits too.
  if (e.presence_sub_at && (now < *e.presence_sub_at || now - *e.presence_sub_at < kPresenceSubInterval)) {
    return;
  }
  std::vector<Uuid> users;
  std::unordered_set<Uuid> seen;
  auto add = [&](const Uuid& id) {
    if (users.size() < kPresenceSubUsers && seen.insert(id).second) users.push_back(id);
  };
  // Watched users come first and so keep their places when the limit cuts the list; an id met
  // twice takes one place.
  for (const auto& id : e.watched_users) add(id);
  std::optional<Uuid> me;
  {
    std::shared_lock lock(e.state->lock);
    const auto& state = e.state->value;
    if (state.me) me = state.me->user.id;
    // The meta's me stands in until the state has one, so the account does not subscribe to itself
    // through its DMs.
    if (!me && e.meta.me) me = e.meta.me->user.id;
    // The map's order is no order: DM partners go in channel id order, so the cut is stable.
    std::vector<const store::ChannelRecord*> dms;
    for (const auto& [id, record] : state.channels) {
      if (record.kind == model::ChannelKind::Dm) dms.push_back(&record);
    }
    std::sort(dms.begin(), dms.end(), [](auto* a, auto* b) { return a->id < b->id; });
    for (const auto* record : dms) {
      for (const auto& member : record->members) {
        if (!me || member != *me) add(member);
      }
    }
  }
  // The early returns above leave the flag set, so a change during the pause is sent by a later
  // call.
  e.presence_dirty = false;
  e.presence_sub_at = now;
  (void)send_request(e, protocol::client::PresenceSub{std::move(users)}, pending::PresenceSub{});
}

void send_channels_warm(Engine& e, Instant) {
  std::vector<Uuid> ids;
  {
    std::shared_lock lock(e.state->lock);
    const auto& state = e.state->value;
    std::optional<Uuid> active = state.active_channel;
    // The active channel goes first, so the cut below reaches it last. With warm_max 3 it is
    // followed by the two channels opened most recently.
    if (active) ids.push_back(*active);
    std::vector<const store::ChannelRecord*> opened;
    for (const auto& [id, record] : state.channels) {
      if (record.last_opened && (!active || id != *active)) opened.push_back(&record);
    }
    std::sort(opened.begin(), opened.end(), [](auto* a, auto* b) {
      return *a->last_opened != *b->last_opened ? *a->last_opened > *b->last_opened : a->id < b->id;
    });
    for (const auto* record : opened) ids.push_back(record->id);
  }
  if (ids.size() > e.limits.warm_max) ids.resize(e.limits.warm_max);
  if (e.phase != 3) return;
  send_frame(e, protocol::client::ChannelsWarm{std::move(ids)});
}

void request_directory_if_due(Engine& e, common::Timestamp wall_now) {
  if (!e.meta.me) return;
  if (e.meta.directory_at) {
    // Both times are cut to whole seconds before subtracting: from 0.9 s to 21600.1 s counts as
    // 21600 and is due. A clock set back gives a smaller or negative age and waits longer.
    std::int64_t age = wall_now.micros / 1000000 - e.meta.directory_at->micros / 1000000;
    if (age < kDirectoryMaxAgeSeconds) return;
  }
  bool guest = false;
  {
    std::shared_lock lock(e.state->lock);
    guest = e.state->value.me && e.state->value.me->user.role == model::Role::Guest;
  }
  if (guest) return;
  request_fetch(e, fetch::Directory{});
}

void apply_pending_read_to_record(store::ChannelRecord& record,
                                  const std::vector<store::PendingRead>& pending_reads) {
  auto it = std::find_if(pending_reads.begin(), pending_reads.end(), [&](const auto& p) {
    return p.receipt.channel == record.id && !p.receipt.thread_root_seq;
  });
  if (it == pending_reads.end()) return;
  // The receipt is held to last_seq; then a read can only move forward, while an unread may move
  // back. With last_read_seq 8 and last_seq 10, a read of 4 leaves 8, a read of 12 gives 10, and
  // an unread of 4 gives 4.
  std::uint64_t seq = std::min(it->receipt.seq, record.last_seq);
  record.last_read_seq = it->receipt.unread ? seq : std::max(record.last_read_seq, seq);
  if (record.last_read_seq >= record.last_seq) record.mention_count = 0;
}

void apply_retention_if_due(Engine& e, common::Timestamp wall_now) {
  if (!e.meta.retention_months) return;
  Instant now = e.now();
  // A clock that went backwards skips the run.
  if (e.retention_run_at && (now < *e.retention_run_at || now - *e.retention_run_at < kRetentionInterval)) {
    return;
  }
  auto warn = [&](const std::string& error) {
    common::log_event(common::LogLevel::Warn, "engine", "retention could not be applied",
                      {{"account", account_text(e)}, {"error", error}});
  };
  std::uint8_t months = *e.meta.retention_months;
  common::Timestamp cutoff = subtract_months(wall_now, months);
  auto deleted = e.store->apply_retention(cutoff);
  if (!deleted) {
    warn(store::store_error_text(deleted.error()));
    return;
  }
  // An entry without its message has no date to compare and stays. The meta's list and the state's
  // list are cut by this one rule.
  auto old = [&](const store::SavedEntry& s) { return s.message && s.message->created_at < cutoff; };
  std::size_t before = e.meta.saved.size();
  std::erase_if(e.meta.saved, old);
  if (e.meta.saved.size() != before) {
    {
      std::unique_lock lock(e.state->lock);
      std::erase_if(e.state->value.saved, old);
    }
    std::vector<store::StoreWrite> writes;
    writes.push_back(store::put_account_meta(e.meta));
    auto written = e.store->apply_writes(std::move(writes));
    if (!written) {
      warn(store::store_error_text(written.error()));
      return;
    }
  }
  if (*deleted != 0) {
    common::log_event(common::LogLevel::Info, "engine", "retention deleted local messages",
                      {{"account", account_text(e)},
                       {"count", std::to_string(*deleted)},
                       {"months", std::to_string(months)}});
    std::optional<Uuid> active;
    {
      std::shared_lock lock(e.state->lock);
      active = e.state->value.active_channel;
    }
    if (active) push_output(e, event::TimelineReset{{e.account_id, *active}});
    push_output(e, event::SidebarChanged{{e.account_id}});
  }
  e.retention_run_at = now;
}

std::string to_data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += net::base64_encode(bytes, net::kBase64Standard, true);
  return out;
}

std::optional<store::ChannelRecord> remove_channel_record(
    std::unordered_map<Uuid, store::ChannelRecord>& channels, const Uuid& id) {
  auto node = channels.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void forget_people(state::AccountState& state, std::vector<store::StoreWrite>& writes) {
  state.users.clear();
  state.avatars.clear();
  state.presence.clear();
  state.user_groups.clear();
  // The clear is queued before me is put back; in the other order it would take me out of the
  // store too.
  writes.push_back(store::StoreWrite(store::ClearUsersAndImages{}));
  if (!state.me) return;
  state.users.insert_or_assign(state.me->user.id, state.me->user);
  writes.push_back(store::StoreWrite(store::PutUsers{{state.me->user}}));
}

}  // namespace talvenor::engine
