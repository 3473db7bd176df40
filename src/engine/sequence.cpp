/*
 * Takes one channel's events from arrival to the store, the shared account state and the outputs.
 * The bookkeeping of taken and missing seqs decides whether an event is new; its effect then
 * changes a private copy of the channel record and adds writes to a batch. The batch is stored
 * first, then the record is published, and after that the view events, notifications, gap repair
 * and outbox sends go out. Message views are built from stored messages, so they must be emitted
 * after the writes. The account state's lock is taken for short reads and updates between these
 * steps.
 */
#include "engine/sequence.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "common/time.hpp"
#include "engine/connection.hpp"
#include "engine/catch_up.hpp"
#include "engine/outbox.hpp"
#include "views/message_views.hpp"
#include "views/window.hpp"

namespace talvenor::engine {
namespace {

using model::ChannelKind;
using protocol::ChannelEventKind;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Counters stop at the ends of their range; a plain decrement of a member count of 0 would wrap to
// 4294967295.
std::uint32_t saturating_inc(std::uint32_t v) { return v == kU32Max ? v : v + 1; }
std::uint32_t saturating_dec(std::uint32_t v) { return v == 0 ? 0 : v - 1; }

// The stored message a changed message follows where the page shows it, which its view is grouped
// with as a window or thread read would group it: the timeline row before it, or the reply before
// it in its thread. The messages changed together are usually one run, so the rows before the
// newest of them are read once, and a thread's replies once for each thread.
class Preceding {
 public:
  Preceding(store::Store& db, const Uuid& channel, std::span<const model::Message> changed)
      : db_(db), channel_(channel) {
    std::uint64_t newest = 0;
    std::size_t count = 0;
    for (const auto& m : changed) {
      if (m.thread_root_seq) {
        // A failed read is remembered as an empty list, so the thread is not read again and its
        // replies get no predecessor.
        if (!replies_.contains(*m.thread_root_seq)) {
          auto read =
              db_.load_thread_replies(channel_, *m.thread_root_seq, views::kThreadReplyLimit);
          replies_.emplace(*m.thread_root_seq,
                           read ? std::move(*read) : std::vector<model::Message>{});
        }
      } else {
        newest = std::max(newest, m.seq);
        ++count;
      }
    }
    // With 10, 11 and 12 changed in an unbroken timeline, newest is 12 and count 3, so rows 9, 10
    // and 11 are read, one predecessor for each. A batch of replies alone has count 0 and needs no
    // timeline.
    if (count == 0) return;
    if (auto read = db_.load_message_window(channel_, store::WindowAnchor::before(newest), count))
      timeline_ = std::move(*read);
    timeline_whole_ = timeline_.size() < count;
  }

  // The rows are in seq order; null when the message is the first of its timeline or thread.
  const model::Message* of(const model::Message& m) const {
    if (m.thread_root_seq) {
      auto it = replies_.find(*m.thread_root_seq);
      return it == replies_.end() ? nullptr : last_before(it->second, m.seq);
    }
    // With 5 and 12 changed, the two rows read may be 10 and 11, neither of them before 5. Message
    // 5 is then looked up alone, unless the read came back short.
    if (const auto* found = last_before(timeline_, m.seq)) return found;
    if (timeline_whole_) return nullptr;
    // Older than the rows read: its own look-up.
    auto read = db_.load_message_window(channel_, store::WindowAnchor::before(m.seq), 1);
    if (!read || read->empty()) return nullptr;
    // A deque keeps its elements in place when it grows at the end, so pointers returned earlier
    // stay valid as long as this object lives.
    return &extra_.emplace_back(std::move(read->front()));
  }

 private:
  static const model::Message* last_before(const std::vector<model::Message>& rows,
                                           std::uint64_t seq) {
    // The search finds the first row at or after seq, so the one before it is strictly older even
    // when the message itself is in the list: among 9, 10 and 11, seq 11 gives 10 and seq 9 gives
    // null.
    auto it = std::lower_bound(rows.begin(), rows.end(), seq,
                               [](const model::Message& r, std::uint64_t s) { return r.seq < s; });
    return it == rows.begin() ? nullptr : &*std::prev(it);
  }

  store::Store& db_;
  Uuid channel_;
  std::vector<model::Message> timeline_;
  bool timeline_whole_ = false;  // fewer rows than asked for: nothing older is stored
  std::map<std::uint64_t, std::vector<model::Message>> replies_;
  // Holds the rows looked up one at a time; mutable because the const of() adds to it.
  mutable std::deque<model::Message> extra_;
};

bool is_conversation(ChannelKind kind) {
  return kind == ChannelKind::Dm || kind == ChannelKind::Group;
}

std::optional<Uuid> signed_in_user(const Engine& e) {
  std::shared_lock lock(e.state->lock);
  if (!e.state->value.me) return std::nullopt;
  return e.state->value.me->user.id;
}

// Without a signed-in user no message counts as the user's own.
bool by_me(const model::Message& m, const std::optional<Uuid>& me) {
  return me && m.author_kind == model::AuthorKind::User && m.author_id == *me;
}

// What one batch collects on its way to the store and the events after it.
struct Batch {
  std::vector<store::StoreWrite> writes;
  // May name a seq twice or one that is not stored; emit_messages_changed_of drops both.
  std::vector<std::uint64_t> changed_seqs;
  std::vector<std::uint64_t> thread_roots;
  // Copies, because the store write takes the message itself.
  std::vector<model::Message> new_messages;
  std::vector<store::OutboxRow> acked_rows;
  bool channel_changed = false;
  bool refetch_channel = false;
  bool meta_changed = false;
};

// Updates the thread, the outbox row and the record in turn. The message is moved into its write
// last, since the steps before still read it.
void apply_new_message(Engine& e, store::ChannelRecord& record, model::Message message,
                       const std::optional<Uuid>& me, bool live, Batch& b) {
  const Uuid& channel = record.id;
  bool mine = by_me(message, me);
  if (message.thread_root_seq) {
    std::uint64_t root = *message.thread_root_seq;
    {
      std::unique_lock lock(e.state->lock);
      auto& threads = e.state->value.threads;
      state::ThreadKey key{channel, root};
      auto it = threads.find(key);
      // A reply by somebody else updates only a thread already in the map, while the user's own
      // reply also creates the entry and marks the thread read up to itself. The max matters when
      // a reply fills a gap: with last_reply at 30, a late 27 leaves it at 30.
      if (mine || it != threads.end()) {
        if (it == threads.end()) it = threads.emplace(key, store::ThreadState{channel, root, 0, 0}).first;
        it->second.last_reply = std::max(it->second.last_reply, message.seq);
        if (mine) it->second.last_read = std::max(it->second.last_read, message.seq);
        // The rebuild reads the thread map, so it stays inside the lock. The meta is only marked
        // here and is written once for the batch, however many replies touch it.
        rebuild_meta_threads(e, e.state->value);
        b.meta_changed = true;
      }
    }
    b.writes.emplace_back(store::NoteThreadReply{channel, root, message.created_at});
    b.thread_roots.push_back(root);
    // The root counts as changed too, so its view is emitted again along with the reply's.
    b.changed_seqs.push_back(root);
  }
  if (message.client_msg_id) {
    // The client_msg_id ties an arriving message to the outbox row it was sent from. A row already
    // acked is skipped, so its acked_seq and acked_at stay and it is not released again.
    auto row = std::find_if(e.outbox.begin(), e.outbox.end(),
                            [&](const store::OutboxRow& r) { return r.id == *message.client_msg_id; });
    if (row != e.outbox.end() && row->status != store::OutboxStatus::Acked) {
      row->status = store::OutboxStatus::Acked;
      row->acked_seq = message.seq;
      row->acked_at = wall_now(e);
      b.acked_rows.push_back(*row);
    }
  }
  // The user's own message moves the read mark up to itself. Otherwise the count rises only for a
  // live user message in a dm or group past that mark: with last_read_seq 50, seq 51 counts and
  // seq 50 does not.
  if (mine) {
    record.last_read_seq = std::max(record.last_read_seq, message.seq);
  } else if (live && is_conversation(record.kind) &&
             message.author_kind == model::AuthorKind::User && message.seq > record.last_read_seq) {
    record.mention_count = saturating_inc(record.mention_count);
  }
  record.last_activity =
      record.last_activity ? std::max(*record.last_activity, message.created_at) : message.created_at;
  b.changed_seqs.push_back(message.seq);
  b.new_messages.push_back(message);
  b.writes.push_back(store::put_message(std::move(message)));
}

// Call this only after take_channel_seq has accepted the event: a repeat would count a join, leave
// or pin twice. Parts of the body are moved into the writes, so an event can be applied once.
void apply_effect(Engine& e, store::ChannelRecord& record, protocol::ChannelEvent& event,
                  const std::optional<Uuid>& me, bool live, Batch& b) {
  const Uuid& channel = record.id;
  auto& body = event.event.value;
  switch (event.event.kind()) {
    case ChannelEventKind::MessageNew: {
      auto& m = std::get<protocol::MessageNewData>(body).message;
      // A message naming another channel would land outside this channel's bookkeeping.
      if (m.channel == channel) apply_new_message(e, record, std::move(m), me, live, b);
      break;
    }
    case ChannelEventKind::MessageEdit: {
      auto& d = std::get<protocol::MessageEditData>(body);
      // Edits, deletes, reactions and pins go to the store as patches by seq; the message is not
      // loaded here.
      b.writes.emplace_back(store::EditMessage{channel, d.msg_seq, std::move(d.body),
                                               std::move(d.attachments), d.edited_at});
      b.changed_seqs.push_back(d.msg_seq);
      break;
    }
    case ChannelEventKind::MessageDelete: {
      auto& d = std::get<protocol::MessageDeleteData>(body);
      b.writes.emplace_back(store::DeleteMessage{channel, d.msg_seq, d.deleted_at});
      b.changed_seqs.push_back(d.msg_seq);
      break;
    }
    case ChannelEventKind::ReactionAdd:
    case ChannelEventKind::ReactionRemove: {
      bool add = event.event.kind() == ChannelEventKind::ReactionAdd;
      // Read by position because both reaction kinds carry the same type, and std::get by type
      // needs a type that occurs once in the variant. Pins below are read the same way.
      auto& d = add ? std::get<3>(body) : std::get<4>(body);
      b.writes.emplace_back(store::SetReaction{channel, d.msg_seq, std::move(d.emoji), d.user, add});
      b.changed_seqs.push_back(d.msg_seq);
      break;
    }
    case ChannelEventKind::PinAdd:
    case ChannelEventKind::PinRemove: {
      bool add = event.event.kind() == ChannelEventKind::PinAdd;
      const auto& d = add ? std::get<5>(body) : std::get<6>(body);
      record.pinned_count = add ? saturating_inc(record.pinned_count)
                                : saturating_dec(record.pinned_count);
      b.writes.emplace_back(store::SetPinned{channel, d.msg_seq, add});
      b.changed_seqs.push_back(d.msg_seq);
      b.channel_changed = true;
      break;
    }
    case ChannelEventKind::ChannelUpdate: {
      const auto& c = std::get<protocol::ChannelUpdateData>(body).channel;
      // The null membership leaves the user's own fields, such as role, notify level and read
      // mark, as they are. An update without a channel still reports the channel as changed.
      if (c) merge_channel_record(record, *c, nullptr);
      b.channel_changed = true;
      break;
    }
    case ChannelEventKind::MemberJoin: {
      const auto& d = std::get<8>(body);
      record.member_count = saturating_inc(record.member_count);
      // Only a dm or group has its member list extended here, and the search keeps a user from
      // being listed twice. The count changes for every kind of channel, and the channel is then
      // requested again.
      if (is_conversation(record.kind) &&
          std::find(record.members.begin(), record.members.end(), d.user) == record.members.end()) {
        record.members.push_back(d.user);
      }
      b.channel_changed = true;
      b.refetch_channel = true;
      break;
    }
    case ChannelEventKind::MemberUpdate: {
      const auto& d = std::get<9>(body);
      // The record holds the signed-in user's role, so another member's new role changes nothing
      // in it.
      if (me && d.user == *me) record.role = d.role;
      b.channel_changed = true;
      break;
    }
    case ChannelEventKind::MemberLeave: {
      const auto& d = std::get<protocol::MemberLeaveData>(body);
      record.member_count = saturating_dec(record.member_count);
      std::erase(record.members, d.user);
      b.channel_changed = true;
      b.refetch_channel = true;
      break;
    }
    // The seq has been taken all the same; left out, it would remain a gap and be asked for again.
    case ChannelEventKind::Unknown:
      break;
  }
}

void notify_new_messages(Engine& e, const store::ChannelRecord& record,
                         const std::vector<model::Message>& messages,
                         const std::optional<Uuid>& me) {
  if (record.notify == model::NotifyLevel::None) return;
  for (const auto& m : messages) {
    if (by_me(m, me) || m.deleted_at) continue;
    auto body = common::parse_markdown(m.body);
    std::vector<Uuid> ids;
    // The ids are collected first, because the parsed body is moved away two steps below.
    views::collect_message_user_ids(m, body, ids);
    auto ctx = views::render_context_for_account(*e.state, &record, ids);
    bool mentions = views::mentions_me(views::mention_markdown(m, std::move(body)), m.author_id, ctx);
    bool conversation = is_conversation(record.kind);
    // At level All a muted channel still notifies for a mention. At the other level left here, a
    // mention or any message in a dm or group is enough, and muted is not consulted.
    bool notify = record.notify == model::NotifyLevel::All ? (!record.muted || mentions)
                                                           : (mentions || conversation);
    if (!notify) continue;
    MessageNotification n;
    n.account_id = e.account_id;
    {
      std::shared_lock lock(e.state->lock);
      if (e.state->value.me) n.company_name = e.state->value.me->company.name;
      n.channel_label = views::channel_label(record, e.state->value);
    }
    n.channel_id = record.id;
    n.seq = m.seq;
    n.thread_root_seq = m.thread_root_seq;
    n.author = views::person_view(ctx, m.author_id, m.author_kind, m.author_name);
    n.body = views::message_preview_text(views::message_summary_text(m), ctx);
    // A message in a dm or group counts as addressed to the user even without a mention.
    n.mentions_me = mentions || conversation;
    n.sound = true;
    n.reminder = false;
    e.outputs.emplace_back(out::Notify{std::move(n)});
  }
}

// The seq of the message an edit, delete, reaction or pin is about.
std::optional<std::uint64_t> changed_message_seq(const protocol::ChannelEvent& event) {
  return std::visit(
      [](const auto& d) -> std::optional<std::uint64_t> {
        using D = std::decay_t<decltype(d)>;
        // The alternatives are tested by type, so reactions and pins are covered for both adding
        // and removing. The rest name no earlier message and give nullopt.
        if constexpr (std::is_same_v<D, protocol::MessageEditData> ||
                      std::is_same_v<D, protocol::MessageDeleteData> ||
                      std::is_same_v<D, protocol::ReactionData> ||
                      std::is_same_v<D, protocol::PinData>) {
          return d.msg_seq;
        } else {
          return std::nullopt;
        }
      },
      event.event.value);
}

// The gap that holds seq, or the end.
template <class Gaps>
auto gap_holding(Gaps& gaps, std::uint64_t seq) {
  // Both ends belong to the gap: {6, 8} holds 6, 7 and 8. Being a template, it gives
  // take_channel_seq an iterator it can write through and also accepts the const list of
  // seq_missing.
  return std::find_if(gaps.begin(), gaps.end(),
                      [&](const store::SeqGap& g) { return g.first <= seq && seq <= g.second; });
}

// With local 5, applied 9 and the gap {6, 8}, seqs 7 and 10 are missing while 5 and 9 are not.
bool seq_missing(const store::ChannelSeqs& s, std::uint64_t seq) {
  if (seq <= s.local) return false;
  return seq > s.applied || gap_holding(s.gaps, seq) != s.gaps.end();
}

// A change whose message has not arrived yet would patch nothing, and its seq, once taken, would
// never be applied again: the message would come later with its first body. Left missing, the
// change comes again with the catch-up, after its message.
bool change_before_its_message(const store::ChannelRecord& record,
                               const protocol::ChannelEvent& event) {
  // With everything up to 9 taken, an edit at 12 of message 10 is held back; had 10 come earlier
  // in the same batch, it would pass. A repeated edit is not held back either, as its own seq is
  // no longer missing, and take_channel_seq then rejects it.
  auto target = changed_message_seq(event);
  return target && *target < event.seq && seq_missing(record.seqs, event.seq) &&
         seq_missing(record.seqs, *target);
}

bool mentions_unknown_group(const Engine& e, const model::Message& m) {
  // The plain text search spares a body without a group mention the parsing, and the parsing is
  // done before the lock is taken.
  if (m.body.find("<!group:") == std::string::npos) return false;
  auto mentions = common::collect_mentions(common::parse_markdown(m.body));
  std::shared_lock lock(e.state->lock);
  const auto& groups = e.state->value.user_groups;
  return std::any_of(mentions.groups.begin(), mentions.groups.end(), [&](const Uuid& g) {
    return std::none_of(groups.begin(), groups.end(),
                        [&](const model::rest::UserGroup& ug) { return ug.id == g; });
  });
}

}  // namespace

common::Timestamp wall_now(const Engine& engine) {
  return common::detail::now_micros(*engine.env.clock);
}

store::ChannelRecord fresh_channel_record(const Uuid& id) {
  store::ChannelRecord r;
  r.id = id;
  return r;
}

// Gaps are sorted, separate, inclusive ranges below applied, and local is the end of the unbroken
// run. From local and applied 5, seq 9 leaves the gap {6, 8}; 7 splits it into {6, 6} and {8, 8};
// 6 removes the first and lifts local to 7; 8 removes the last and lifts local to 9.
bool take_channel_seq(store::ChannelRecord& record, std::uint64_t seq) {
  auto& s = record.seqs;
  if (seq == 0 || seq <= s.local) return false;
  auto& gaps = s.gaps;
  if (seq > s.applied) {
    if (seq > s.applied + 1) {
      gaps.emplace_back(s.applied + 1, seq - 1);
      // Over the cap the two oldest ranges become one: what arrived between them is asked again.
      while (gaps.size() > kMaxSeqGaps) {
        // For example {2, 3} and {6, 6} become {2, 6}, so 4 and 5 count as missing again. Joining
        // the ranges loses no missing seq, whereas dropping one would.
        gaps[0].second = gaps[1].second;
        gaps.erase(gaps.begin() + 1);
      }
    }
    s.applied = seq;
  } else {
    auto it = gap_holding(gaps, seq);
    if (it == gaps.end()) return false;
    if (seq == it->first && seq == it->second) {
      gaps.erase(it);
    } else if (seq == it->first) {
      it->first = seq + 1;
    } else {
      std::uint64_t to = it->second;
      it->second = seq - 1;
      // The rest of the range goes right behind the shortened one, which keeps the list sorted.
      // When seq was the last of its range, nothing is left to insert. The insertion may move the
      // elements, so `it` is not used after it.
      if (seq < to) gaps.insert(it + 1, store::SeqGap{seq + 1, to});
    }
  }
  // Everything below the first gap has been taken, so filling that gap can move local past many
  // seqs at once.
  s.local = gaps.empty() ? s.applied : gaps.front().first - 1;
  record.last_seq = std::max(record.last_seq, seq);
  return true;
}

state::Result<void> apply_channel_seqs(Engine& e, const Uuid& channel,
                                       std::vector<protocol::ChannelEvent> events, bool live,
                                       Instant now) {
  auto me = signed_in_user(e);
  std::optional<store::ChannelRecord> known;
  {
    std::shared_lock lock(e.state->lock);
    auto& channels = e.state->value.channels;
    // The record is copied out, so the batch can be worked through without holding the lock.
    if (auto it = channels.find(channel); it != channels.end()) known = it->second;
  }
  if (!known) request_fetch(e, fetch::Channels{{channel}});
  store::ChannelRecord record = known ? std::move(*known) : fresh_channel_record(channel);
  if (!known) {
    // A channel first heard of through its events, as a join's own member.join comes before the
    // membership: what came before them is its history, not events missed, just as a membership
    // merged first starts the bookkeeping at the join.
    std::uint64_t first = 0;
    // The lowest seq is searched for, since the first event in the list need not have it. If the
    // events are 42 and 41, local and applied start at 40 and 1 to 40 never become a gap.
    for (const auto& event : events) {
      if (event.channel == channel && event.seq != 0 && (first == 0 || event.seq < first)) {
        first = event.seq;
      }
    }
    if (first != 0) record.seqs.local = record.seqs.applied = first - 1;
  }

  Batch b;
  b.writes.reserve(events.size() + 2);
  bool deferred = false;
  for (auto& event : events) {
    if (event.channel != channel) continue;
    // This test must come before the seq is taken. It sees the bookkeeping as left by the events
    // before it, so a message earlier in the batch lets its edit through.
    if (change_before_its_message(record, event)) {
      // The event is known to exist, so last_seq rises although applied does not.
      record.last_seq = std::max(record.last_seq, event.seq);
      deferred = true;
      continue;
    }
    if (!take_channel_seq(record, event.seq)) continue;
    apply_effect(e, record, event, me, live, b);
  }

  // The record is written after the loop, when it holds the batch's final numbers, and in the same
  // batch as the messages, so the stored seqs and the stored messages agree.
  b.writes.push_back(store::put_channel(record));
  for (const auto& row : b.acked_rows) b.writes.push_back(store::put_outbox(row));
  if (b.meta_changed) b.writes.push_back(store::put_account_meta(e.meta));
  // The changed record is still private here; on an error it is dropped and its events can be
  // taken again.
  if (auto done = e.store->apply_writes(std::move(b.writes)); !done) {
    return std::unexpected(core_error_of(done.error()));
  }

  bool active = false;
  {
    std::unique_lock lock(e.state->lock);
    // Published before the outputs, so whoever handles them finds the new record in the account
    // state.
    e.state->value.channels.insert_or_assign(channel, record);
    active = e.state->value.active_channel == channel;
  }
  for (const auto& row : b.acked_rows) release_channel_sending(e, row.channel);
  if (!b.changed_seqs.empty()) emit_messages_changed_of(e, channel, &record, b.changed_seqs);
  for (auto root : b.thread_roots) {
    push_output(e, event::ThreadChanged{e.account_id, channel, root});
  }
  if (b.refetch_channel) request_fetch(e, fetch::Channels{{channel}});
  // The active channel is reported even when only messages arrived; another channel needs a change
  // to the channel itself.
  if (b.channel_changed || active) push_output(e, event::ChannelChanged{{e.account_id, channel}});
  push_output(e, event::SidebarChanged{{e.account_id}});
  for (const auto& m : b.new_messages) {
    if (mentions_unknown_group(e, m)) {
      request_fetch(e, fetch::Groups{});
      // One request covers the whole batch, so the first unknown group ends the search.
      break;
    }
  }
  notify_new_messages(e, record, b.new_messages, me);
  // A held-back change need not leave a gap: with 9 applied and the edit at 12 of message 10
  // deferred, the gap list is empty although 10 to 12 are missing. A channel whose events are
  // already being fetched is not asked for again.
  if ((deferred || !record.seqs.gaps.empty()) && !e.events_since_in_flight.contains(channel)) {
    request_gap_repair(e, channel, now);
  }
  // Acked rows have released their channels above, so the messages waiting behind them can go out
  // now.
  if (!b.acked_rows.empty()) send_outbox(e, now);
  return {};
}

void emit_messages_changed(Engine& e, const Uuid& channel, std::span<const std::uint64_t> seqs) {
  std::optional<store::ChannelRecord> record;
  {
    std::shared_lock lock(e.state->lock);
    auto& channels = e.state->value.channels;
    // Copied, because the pointer passed on below is used after the lock is gone.
    if (auto it = channels.find(channel); it != channels.end()) record = it->second;
  }
  emit_messages_changed_of(e, channel, record ? &*record : nullptr, seqs);
}

void emit_messages_changed_of(Engine& e, const Uuid& channel, const store::ChannelRecord* record,
                              std::span<const std::uint64_t> seqs) {
  std::vector<model::Message> messages;
  for (auto seq : seqs) {
    auto loaded = e.store->load_message(channel, seq);
    // A failed read or a seq without a stored message is skipped, so the event may carry fewer
    // views than seqs were given.
    if (loaded && *loaded) messages.push_back(std::move(**loaded));
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const model::Message& a, const model::Message& b) { return a.seq < b.seq; });
  // unique drops only neighbours, so it relies on the sort above. A root with three new replies
  // was listed three times and is shown once.
  messages.erase(std::unique(messages.begin(), messages.end(),
                             [](const model::Message& a, const model::Message& b) {
                               return a.seq == b.seq;
                             }),
                 messages.end());
  std::vector<Uuid> authors;
  std::vector<Uuid> ids;
  for (const auto& m : messages) {
    if (m.author_kind == model::AuthorKind::User) authors.push_back(m.author_id);
    views::collect_message_user_ids(m, ids);
  }
  // Comes before the render context, so that authors found in the store are already in the account
  // state when it is made.
  ensure_users_loaded(e, std::move(authors));
  auto ctx = views::render_context_for_account(*e.state, record, ids);
  // Needs the final list and must outlive the loop below, since of() returns pointers into the
  // rows it holds.
  const Preceding preceding(*e.store, channel, messages);
  event::MessagesChanged changed{e.account_id, channel, {}, {}};
  changed.upserted.reserve(messages.size());
  for (const auto& m : messages)
    changed.upserted.push_back(views::message_view(m, preceding.of(m), ctx));
  push_output(e, std::move(changed));
}

void ensure_users_loaded(Engine& e, std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  {
    std::shared_lock lock(e.state->lock);
    const auto& users = e.state->value.users;
    // Nil ids are dropped too, so they are never looked up or requested.
    std::erase_if(ids, [&](const Uuid& id) { return id.is_nil() || users.contains(id); });
  }
  if (ids.empty()) return;
  std::vector<model::User> loaded;
  // Read with no lock held. A failed read leaves the list empty, and the users still absent are
  // then requested.
  if (auto found = e.store->load_users(ids)) loaded = std::move(*found);
  std::vector<Uuid> missing;
  {
    std::unique_lock lock(e.state->lock);
    auto& users = e.state->value.users;
    for (auto& u : loaded) {
      Uuid id = u.id;
      users.insert_or_assign(id, std::move(u));
    }
    for (const auto& id : ids) {
      // Checked after the insertions under the same lock, so only ids neither the state nor the
      // store had are left.
      if (!users.contains(id)) missing.push_back(id);
    }
  }
  for (const auto& id : missing) request_fetch(e, fetch::User{id});
}

void merge_channel_record(store::ChannelRecord& r, const model::Channel& c,
                          const model::Membership* membership) {
  r.name = c.name;
  r.topic = c.topic;
  // A channel sent without a member list empties the record's list.
  r.members = c.members.value_or(std::vector<Uuid>{});
  r.member_count = c.member_count;
  r.has_guests = c.has_guests;
  r.guest_project = c.guest_project;
  r.created_at = c.created_at;
  r.kind = c.kind;
  r.archived = c.archived_at.has_value();
  r.last_seq = std::max(r.last_seq, c.last_seq);
  if (membership) {
    const auto& m = *membership;
    r.role = m.role;
    r.notify = m.notify;
    r.muted = m.muted;
    r.hidden = m.hidden;
    r.section = m.sidebar_section;
    r.last_read_seq = m.last_read_seq;
    r.mention_count = m.mention_count;
    // Only a record with no bookkeeping yet is seeded; later merges must not move it, or missing
    // events would count as taken. The min uses the last_seq raised above: with last_seq 120 and
    // joined_seq 100, local and applied become 100, leaving 101 to 120 to fetch.
    if (r.seqs.applied == 0 && r.seqs.floor == 0) {
      r.seqs.local = r.seqs.applied = std::min(r.last_seq, m.joined_seq);
    }
  }
  r.known = true;
}

// Built anew from the whole map rather than patched, so the meta cannot drift from it. The sort by
// channel and root makes the stored order independent of the map's own.
void rebuild_meta_threads(Engine& e, const state::AccountState& state) {
  e.meta.threads.clear();
  e.meta.threads.reserve(state.threads.size());
  for (const auto& [key, thread] : state.threads) e.meta.threads.push_back(thread);
  std::sort(e.meta.threads.begin(), e.meta.threads.end(),
            [](const store::ThreadState& a, const store::ThreadState& b) {
              return std::tie(a.channel, a.root) < std::tie(b.channel, b.root);
            });
}

}  // namespace talvenor::engine
