/*
 * Applies finished fetches to the engine, the store and the shared account state.
 * apply_fetch_result drops an outcome of another generation; handle_fetch_result then clears the
 * in-flight entry, deals with failures and picks an applier by result index. The appliers write
 * store batches, change shared state under its lock and push events for what changed, which go
 * back to the caller as the step's outputs. Message pages are first compared with the stored
 * copies, so that a slow answer cannot undo newer edits or deletions.
 */
#include "engine/fetch_results.hpp"

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "engine/catch_up.hpp"
#include "engine/connection.hpp"
#include "engine/sequence.hpp"

namespace talvenor::engine {

namespace {

using common::LogLevel;

// The result alternative that answers each request kind, by the request's index.
constexpr std::size_t kAnswerOf[] = {0, 1, 2, 2, 3, 4, 5, 6, 9, 9, 9, 7, 8};
// Must equal the index that failed() builds in fetch.cpp. It is a constant because std::get needs
// the index at compile time.
constexpr std::size_t kFailed = 10;

// An apply error ends here as a log line; the outputs pushed before it are still returned and the
// fetch is not requested again.
void applying_failed(const Engine& e, const FetchKind& request, const state::CoreError& error) {
  common::log_event(LogLevel::Warn, "engine", "applying a fetch failed",
                    {{"account", account_text(e)},
                     {"fetch", fetch_kind_name(request)},
                     {"error", state::fmt_core_error(error)}});
}

// One store batch; its error as the core reports it.
state::Result<void> write(Engine& e, std::vector<store::StoreWrite> writes) {
  auto done = e.store->apply_writes(std::move(writes));
  if (!done) return std::unexpected(core_error_of(done.error()));
  return {};
}

// Authors of other kinds are skipped, as they are not looked up as users. Repeated authors stay in
// the list. The pointers must still lead to intact messages, so callers run this before moving any
// into a store write.
std::vector<Uuid> user_authors(const std::vector<const model::Message*>& messages) {
  std::vector<Uuid> ids;
  for (const auto* m : messages) {
    if (m->author_kind == model::AuthorKind::User) ids.push_back(m->author_id);
  }
  return ids;
}

// A page is what the service held when it answered. An edit or deletion that came over the
// websocket while the page travelled is already stored, with its seq taken: the page's older copy
// would undo it for good. Such a message keeps the change, as the edit or deletion left it.
void keep_newer_changes(Engine& e, model::Message& fetched) {
  auto stored = e.store->load_message(fetched.channel, fetched.seq);
  // A failed load and a message not stored yet are treated alike: the fetched copy stands.
  if (!stored || !*stored) return;
  model::Message& s = **stored;
  // A deletion outranks an edit, and a fetched copy that is already deleted is kept as it came.
  // Otherwise the later edit wins: stored at 10:05 against fetched at 10:02 or unedited keeps the
  // stored body and attachments, while equal times keep the page's copy.
  if (s.deleted_at && !fetched.deleted_at) {
    model::apply_deletion(fetched, *s.deleted_at);
  } else if (s.edited_at && !fetched.deleted_at &&
             (!fetched.edited_at || *fetched.edited_at < *s.edited_at)) {
    model::apply_edit(fetched, std::move(s.body), std::move(s.attachments), *s.edited_at);
  }
}

// Takes the state lock itself, so it must not be called while that lock is held. Code already
// inside a locked block reads the field directly instead.
std::optional<Uuid> active_channel(const Engine& e) {
  std::shared_lock lock(e.state->lock);
  return e.state->value.active_channel;
}

state::Result<void> apply_me(Engine& e, model::Me me) {
  // The meta is updated before the batch is built because put_account_meta stores it as it stands.
  // is_guest reads the role from here too, so a changed role counts from this line on.
  e.meta.me = me;
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::PutUsers{{me.user}});
  writes.push_back(store::put_account_meta(e.meta));
  auto written = write(e, std::move(writes));
  // The shared state and the events follow only a successful write; on an error the shared copy
  // keeps the old profile.
  if (!written) return written;
  {
    std::unique_lock lock(e.state->lock);
    e.state->value.me = e.meta.me;
    e.state->value.users.insert_or_assign(me.user.id, me.user);
  }
  request_directory_if_due(e, wall_now(e));
  push_output(e, event::SidebarChanged{{e.account_id}});
  if (auto active = active_channel(e)) push_output(e, event::ChannelChanged{{e.account_id, *active}});
  return {};
}

// Merges the fetched channels into the shared records and stores the merged result, not the raw
// answer. Channels absent from the answer are left as they are, so a fetch of a few ids does not
// remove the others.
state::Result<void> apply_channels(Engine& e, std::vector<model::rest::MyChannel> channels,
                                   Instant now) {
  std::vector<store::StoreWrite> writes;
  std::vector<Uuid> members;
  std::vector<Uuid> ids;
  {
    std::unique_lock lock(e.state->lock);
    auto& map = e.state->value.channels;
    for (const auto& mine : channels) {
      const Uuid& id = mine.channel.id;
      auto it = map.find(id);
      // An unknown channel starts from a fresh record, so new and known channels go through the
      // same merge.
      if (it == map.end()) it = map.emplace(id, fresh_channel_record(id)).first;
      merge_channel_record(it->second, mine.channel, &mine.membership);
      // A fetched last_read_seq must not undo a read the service has not confirmed yet.
      apply_pending_read_to_record(it->second, e.meta.pending_reads);
      // Members and ids are copied out under the lock for the steps that follow its release. A
      // user in several channels appears several times.
      members.insert(members.end(), it->second.members.begin(), it->second.members.end());
      ids.push_back(id);
      // Taken after the merge and the pending reads, so the stored record carries both.
      writes.push_back(store::put_channel(it->second));
    }
  }
  auto written = write(e, std::move(writes));
  if (!written) return written;
  ensure_users_loaded(e, std::move(members));
  // The merge may have changed the member lists, so the presence subscription is marked for
  // renewal before the call that sends it.
  e.presence_dirty = true;
  send_presence_subscription(e, now);
  for (const auto& id : ids) push_output(e, event::ChannelChanged{{e.account_id, id}});
  push_output(e, event::SidebarChanged{{e.account_id}});
  return {};
}

state::Result<void> apply_thread(Engine& e, const fetch::Thread& request,
                                 model::rest::ThreadPage page) {
  // These pointers lead into `page`, so the authors are collected before the root and the replies
  // are moved into the writes below.
  std::vector<const model::Message*> all{&page.root};
  for (const auto& r : page.replies) all.push_back(&r);
  ensure_users_loaded(e, user_authors(all));
  std::vector<store::StoreWrite> writes;
  keep_newer_changes(e, page.root);
  writes.push_back(store::put_message(std::move(page.root)));
  for (auto& r : page.replies) {
    keep_newer_changes(e, r);
    writes.push_back(store::put_message(std::move(r)));
  }
  auto written = write(e, std::move(writes));
  if (!written) return written;
  push_output(e, event::ThreadChanged{e.account_id, request.channel, request.root_seq});
  return {};
}

state::Result<void> apply_user(Engine& e, model::User user) {
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::PutUsers{{user}});
  auto written = write(e, std::move(writes));
  if (!written) return written;
  std::optional<Uuid> shown;
  {
    std::unique_lock lock(e.state->lock);
    auto& state = e.state->value;
    // Gives the active channel only when the user belongs to it, so an unrelated user does not
    // trigger a channel event. The id is read here, before the user is moved into the map.
    shown = active_channel_has_member(state.active_channel, state, user.id);
    state.users.insert_or_assign(user.id, std::move(user));
  }
  push_output(e, event::SidebarChanged{{e.account_id}});
  if (shown) push_output(e, event::ChannelChanged{{e.account_id, *shown}});
  return {};
}

state::Result<void> apply_saved(Engine& e, std::vector<model::rest::SavedItem> items) {
  std::vector<const model::Message*> copies;
  for (const auto& item : items) {
    // Some items carry no message copy. The pointers lead into `items`, so they are used up before
    // the loop below moves the messages out.
    if (item.message) copies.push_back(&*item.message);
  }
  ensure_users_loaded(e, user_authors(copies));
  std::vector<store::SavedEntry> saved;
  saved.reserve(items.size());
  for (auto& item : items) {
    saved.push_back(store::SavedEntry{item.channel, item.seq, item.remind_at, item.created_at,
                                      std::move(item.message)});
  }
  {
    std::unique_lock lock(e.state->lock);
    // The fetched list replaces the old one whole. The shared state gets a copy and the meta the
    // original, so this must come before the move.
    e.state->value.saved = saved;
  }
  e.meta.saved = std::move(saved);
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(e.meta));
  auto written = write(e, std::move(writes));
  if (!written) return written;
  push_output(e, event::SavedChanged{{e.account_id}});
  push_output(e, event::SidebarChanged{{e.account_id}});
  return {};
}

// Raises the read and reply marks of followed threads; threads missing from the list keep their
// entries. The totals are counted under the same lock as the changes, so the event matches the
// state it reports.
state::Result<void> apply_threads(Engine& e, const std::vector<model::rest::FollowedThread>& threads) {
  views::BadgeCounts total;
  {
    // The one applier that reads the store under the lock: the replies decide last_reply.
    std::unique_lock lock(e.state->lock);
    auto& state = e.state->value;
    for (const auto& t : threads) {
      auto replies = e.store->load_thread_replies(t.channel, t.root_seq, 1);
      if (!replies) return std::unexpected(core_error_of(replies.error()));
      // At most one reply is asked for; with none stored this is 0 and cannot raise the mark.
      std::uint64_t latest = replies->empty() ? 0 : replies->front().seq;
      state::ThreadKey key{t.channel, t.root_seq};
      auto it = state.threads.find(key);
      if (it == state.threads.end()) {
        it = state.threads.emplace(key, store::ThreadState{t.channel, t.root_seq, 0, 0}).first;
      }
      auto& entry = it->second;
      // Marks only move up. With last_read 4, last_reply 6, a stored reply at 9 and a fetched
      // last_read_seq of 7, they become 7 and 9. With no stored reply, last_reply would become 7,
      // so it does not fall behind the fetched read mark.
      entry.last_read = std::max(entry.last_read, t.last_read_seq);
      entry.last_reply = std::max({entry.last_reply, latest, t.last_read_seq});
    }
    // The meta copy of the threads is rebuilt from the state while the lock is held; the write
    // below stores that copy.
    rebuild_meta_threads(e, state);
    total = badge_totals(state);
  }
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(e.meta));
  auto written = write(e, std::move(writes));
  if (!written) return written;
  push_output(e, event::AllChanged{total});
  return {};
}

// Groups live in the shared state only, with no store write, so this applier has no error to
// return. The active channel's timeline is reset as well as the sidebar.
void apply_groups(Engine& e, std::vector<model::rest::UserGroup> groups) {
  std::optional<Uuid> active;
  {
    std::unique_lock lock(e.state->lock);
    e.state->value.user_groups = std::move(groups);
    // Read directly because the lock is already held; active_channel() would try to take it again.
    active = e.state->value.active_channel;
  }
  push_output(e, event::SidebarChanged{{e.account_id}});
  if (active) push_output(e, event::TimelineReset{{e.account_id, *active}});
}

void apply_directory(Engine& e, std::vector<model::User> users) {
  {
    // The map holds only the users loaded on demand; the directory refreshes those.
    std::unique_lock lock(e.state->lock);
    auto& known = e.state->value.users;
    for (const auto& u : users) {
      // Users are copied, not moved, since the whole list still goes to the store below. A user
      // not in the map is stored but not added to it.
      if (auto it = known.find(u.id); it != known.end()) it->second = u;
    }
  }
  // Set before the batch is built, so the time is stored along with the users it describes. A
  // failed write is only logged, and the new time stays in memory.
  e.meta.directory_at = wall_now(e);
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::PutUsers{std::move(users)});
  writes.push_back(store::put_account_meta(e.meta));
  if (auto written = write(e, std::move(writes)); !written) {
    common::log_event(LogLevel::Warn, "engine", "could not store the directory",
                      {{"account", account_text(e)}, {"error", state::fmt_core_error(written.error())}});
  }
}

// Stores the image under a key made of its kind and address. Avatars and logos also enter the
// shared state as data URLs, while a picture goes to the store alone.
state::Result<void> apply_image(Engine& e, const FetchKind& request, fetched::Image image) {
  std::string key;
  if (const auto* p = std::get_if<fetch::Picture>(&request)) {
    // The prefix keeps kinds apart: "/a" fetched as a picture and as an avatar gives "picture:/a"
    // and "avatar:/a", two entries.
    key = "picture:" + p->url;
  } else if (const auto* l = std::get_if<fetch::Logo>(&request)) {
    key = "logo:" + l->url;
  } else {
    key = "avatar:" + std::get<fetch::Avatar>(request).url;
  }
  auto stored = e.store->store_image(key, image.mime, image.bytes, store::kImageCacheBudget);
  if (!stored) return std::unexpected(core_error_of(stored.error()));
  if (const auto* l = std::get_if<fetch::Logo>(&request)) {
    std::unique_lock lock(e.state->lock);
    // The address is kept beside the data, which shows which address the image belongs to.
    e.state->value.company_logo = std::make_pair(l->url, to_data_url(image.mime, image.bytes));
  } else if (const auto* a = std::get_if<fetch::Avatar>(&request)) {
    std::unique_lock lock(e.state->lock);
    e.state->value.avatars.insert_or_assign(
        a->user, std::make_pair(a->url, to_data_url(image.mime, image.bytes)));
  }
  // No event is pushed here; the flag records the change for a later step.
  e.images_changed = true;
  return {};
}

void remember_failed_image(Engine& e, const FetchKind& request) {
  std::string url;
  if (const auto* p = std::get_if<fetch::Picture>(&request)) url = p->url;
  else if (const auto* l = std::get_if<fetch::Logo>(&request)) url = l->url;
  else if (const auto* a = std::get_if<fetch::Avatar>(&request)) url = a->url;
  else return;
  // One set takes the failed addresses of all three image kinds. Other requests have returned
  // above without taking the lock.
  std::unique_lock lock(e.state->lock);
  e.state->value.pictures.insert(std::move(url));
}

std::optional<Uuid> page_channel(const FetchKind& request) {
  if (const auto* l = std::get_if<fetch::Latest>(&request)) return l->channel;
  if (const auto* b = std::get_if<fetch::Before>(&request)) return b->channel;
  return std::nullopt;
}

}  // namespace

// Answers the active channel if the user is among its members, and nothing when no channel is
// active, its record is unknown or the user is not in it. It takes no lock, so the caller must
// hold the state's.
std::optional<Uuid> active_channel_has_member(const std::optional<Uuid>& active,
                                              const state::AccountState& state, const Uuid& user) {
  if (!active) return std::nullopt;
  auto it = state.channels.find(*active);
  if (it == state.channels.end()) return std::nullopt;
  const auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), user) == members.end()) return std::nullopt;
  return active;
}

// Sums over channels only, under a lock the caller holds. A muted channel with 2 mentions and an
// unmuted one with last_seq 12 and last_read_seq 10 give 2 mentions and unread.
views::BadgeCounts badge_totals(const state::AccountState& state) {
  views::BadgeCounts total;
  std::uint64_t mentions = 0;
  for (const auto& [id, record] : state.channels) {
    // Hiding silences a channel only while it has no mentions; with one, it counts like a visible
    // channel. Muting affects the unread flag alone.
    if (record.hidden && record.mention_count == 0) continue;
    mentions += record.mention_count;
    if (!record.muted && record.last_seq > record.last_read_seq) total.unread = true;
  }
  // The sum is kept in 64 bits and capped, so a huge total shows as the largest 32-bit value
  // instead of wrapping to a small one.
  total.mentions = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(mentions, std::numeric_limits<std::uint32_t>::max()));
  return total;
}

state::Result<void> apply_message_page(Engine& e, const Uuid& channel,
                                       model::rest::MessagePage page, bool latest) {
  std::vector<const model::Message*> all;
  for (const auto& m : page.messages) all.push_back(&m);
  ensure_users_loaded(e, user_authors(all));
  // The lowest seq from which history is held: a page of 151–200 with more before it gives 151.
  // With nothing before it, or with an empty page, history counts as held from 1. The first
  // message is taken to be the oldest.
  std::uint64_t first =
      page.has_more_before && !page.messages.empty() ? page.messages.front().seq : 1;
  std::vector<store::StoreWrite> writes;
  for (auto& m : page.messages) {
    keep_newer_changes(e, m);
    writes.push_back(store::put_message(std::move(m)));
  }
  {
    std::unique_lock lock(e.state->lock);
    auto& map = e.state->value.channels;
    if (auto it = map.find(channel); it != map.end()) {
      auto& r = it->second;
      // The latest page starts the channel's sequence afresh. With applied 120, last_seq 200 and a
      // page of 151–200, applied and local become 200, the gaps go and the floor becomes 151. It
      // may rise here, since messages between the old history and this page may not be held.
      if (latest) {
        r.seqs.applied = std::max(r.seqs.applied, r.last_seq);
        r.seqs.gaps.clear();
        r.seqs.local = r.seqs.applied;
        // For an older page, a floor of 0 means none is set. A floor of 151 drops to 101 for a
        // page starting there, and a page starting at 160 leaves it alone.
        r.seqs.floor = first;
      } else if (r.seqs.floor == 0 || r.seqs.floor > first) {
        // The floor only moves down: older history never hides what is already known.
        r.seqs.floor = first;
      }
      // The record joins the same batch as its messages. For a channel without a record the
      // messages are stored all the same.
      writes.push_back(store::put_channel(r));
    }
  }
  auto written = write(e, std::move(writes));
  if (!written) return written;
  if (latest) request_fetch(e, fetch::Channels{{channel}});
  push_output(e, event::TimelineReset{{e.account_id, channel}});
  return {};
}

std::vector<EngineOutput> handle_fetch_result(Engine& e, FetchKind request, FetchResult result,
                                              Instant now) {
  // Done before anything else, so that failed, mismatched and applied results all leave the
  // request no longer in flight.
  std::erase(e.fetches_in_flight, request);
  if (result.index() == kFailed) {
    common::log_event(LogLevel::Info, "engine", "fetch failed",
                      {{"account", account_text(e)},
                       {"fetch", fetch_kind_name(request)},
                       {"error", state::fmt_core_error(std::get<kFailed>(result))}});
    // A failed message page still resets the timeline, so whoever shows the channel hears that the
    // fetch is over.
    if (auto channel = page_channel(request)) {
      push_output(e, event::TimelineReset{{e.account_id, *channel}});
    }
    remember_failed_image(e, request);
    return take_outputs(e);
  }
  // Guards the std::get calls below, which would throw on a result that does not fit its request.
  if (kAnswerOf[request.index()] != result.index()) {
    common::log_event(LogLevel::Warn, "engine", "fetch result of the wrong kind",
                      {{"account", account_text(e)}, {"f", fetch_kind_name(request)}});
    return take_outputs(e);
  }
  // Starts out as success; the group and directory appliers return nothing and leave it so.
  state::Result<void> applied;
  switch (result.index()) {
    case 0:
      applied = apply_me(e, std::move(std::get<0>(result)));
      break;
    case 1:
      applied = apply_channels(e, std::move(std::get<1>(result)), now);
      break;
    case 2: {
      // Always present here: the table above gives result 2 only to the latest and before
      // requests, the two that page_channel knows.
      Uuid channel = *page_channel(request);
      bool latest = std::holds_alternative<fetch::Latest>(request);
      applied = apply_message_page(e, channel, std::move(std::get<2>(result)), latest);
      // A stored latest page completes the channel's catch-up. Its entry is erased before the
      // queue is drained, so that a waiting channel can take the place.
      if (applied && latest) {
        e.events_since_in_flight.erase(channel);
        drain_catch_up_queue(e, now);
      }
      break;
    }
    case 3:
      applied = apply_thread(e, std::get<fetch::Thread>(request), std::move(std::get<3>(result)));
      break;
    case 4:
      applied = apply_user(e, std::move(std::get<4>(result)));
      break;
    case 5:
      applied = apply_saved(e, std::move(std::get<5>(result)));
      break;
    case 6:
      applied = apply_threads(e, std::get<6>(result));
      break;
    case 7:
      apply_groups(e, std::move(std::get<7>(result)));
      break;
    case 8:
      apply_directory(e, std::move(std::get<8>(result)));
      break;
    // Only images are left, as failures returned before the switch.
    default:
      applied = apply_image(e, request, std::move(std::get<9>(result)));
      break;
  }
  if (!applied) applying_failed(e, request, applied.error());
  return take_outputs(e);
}

std::vector<EngineOutput> apply_fetch_result(Engine& e, FetchOutcome item) {
  // Held while the result is applied, so that a generation change cannot interleave.
  std::lock_guard lock(e.fetch_generation->mutex);
  if (item.generation != e.fetch_generation->value) {
    common::log_event(LogLevel::Debug, "engine", "discarded stale guest fetch",
                      {{"account", account_text(e)}, {"fetch", fetch_kind_name(item.request)}});
    return {};
  }
  return handle_fetch_result(e, std::move(item.request), std::move(item.result), e.now());
}

}  // namespace talvenor::engine
