/*
 * Answers four read commands as JSON: a window of a channel, one thread, the activity list and the
 * local search. The two channel views start from channel_handles, read their rows from the store,
 * gather the users and channels those rows name, build a render context under the state lock and
 * write the rows through RowWriter. The other two go through copied account references, build the
 * items of one account at a time and cut the merged list to the newest. Store reads sit between
 * short state locks because the rows decide what a context must hold.
 */
#include "bridge/view_commands_window.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/markdown/parser.hpp"
#include "common/unicode.hpp"
#include "engine/commands.hpp"
#include "engine/user_events.hpp"
#include "features/channels/lookups.hpp"
#include "features/messages/search/hits.hpp"
#include "features/messages/search/query.hpp"
#include "features/messages/search/results.hpp"
#include "manager/accounts_view.hpp"
#include "manager/guest_access.hpp"
#include "state/store_error.hpp"
#include "views/context_ids.hpp"
#include "views/message_views.hpp"
#include "views/window.hpp"

namespace talvenor::bridge {
namespace {

using common::Uuid;
template <class T>
using Result = state::Result<T>;

// What an account's entry lends a view once the account-list lock is gone.
struct Handles {
  // Shared ownership keeps the state and the store alive for the view even if the account's entry
  // goes away after the visit.
  std::shared_ptr<state::SharedAccountState> state;
  std::shared_ptr<store::Store> store;
  std::optional<engine::CommandSender> commands;  // while the runtime runs
  std::vector<store::OutboxRow> outbox;            // read by the channel views only
};

// Copies inside the visit and judges afterwards: an id without an entry gives the unknown account
// error, an entry without a store gives a store error. A runtime that is not running is no error;
// commands then stays empty and later offers do nothing.
Result<Handles> account_handles(const manager::ClientCore& core, const Uuid& account) {
  Handles h;
  const bool found = core.visit_entry(account, [&](const manager::AccountEntry& e) {
    h.state = e.runtime_state;
    h.store = e.store;
    if (e.runtime) h.commands = e.runtime->commands;
  });
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  if (!h.store) return std::unexpected(state::CoreError::store("the account's store is not open"));
  return h;
}

template <class T>
Result<T> from_store(store::Result<T> r) {
  if (!r) return std::unexpected(state::core_error_of(r.error()));
  return std::move(*r);
}

// The usability and guest checks, the account's handles, then every outbox row: what a view of
// one channel reads first.
Result<Handles> channel_handles(const manager::ClientCore& core, const Uuid& account,
                                const Uuid& channel) {
  if (auto ok = manager::ensure_account_usable(core, account); !ok)
    return std::unexpected(ok.error());
  if (auto ok = manager::ensure_guest_channel_access(core, account, channel); !ok)
    return std::unexpected(ok.error());
  auto h = account_handles(core, account);
  if (!h) return h;
  // Loads the whole account's rows, not just this channel's; add_outbox_ids and
  // RowWriter::put_pending narrow them down later.
  auto outbox = from_store(h->store->load_outbox());
  if (!outbox) return std::unexpected(std::move(outbox).error());
  h->outbox = std::move(*outbox);
  return h;
}

// std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<Uuid>& ids) {
  std::sort(ids.begin(), ids.end(),
            [](const Uuid& a, const Uuid& b) { return a.bytes < b.bytes; });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Casts the variant's index, so the order of Anchor's alternatives must match the values of
// views::AnchorKind; this cast does not notice when one of them is reordered.
views::AnchorKind anchor_kind(const Anchor& a) {
  return static_cast<views::AnchorKind>(a.value.index());
}
std::uint64_t anchor_seq(const Anchor& a) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        // Decided at compile time for each alternative: one with a seq member gives its value, one
        // without gives 0.
        if constexpr (requires { v.seq; }) {
          return v.seq;
        } else {
          return 0;
        }
      },
      a.value);
}

// Each body parsed once, through the views' memo of parsed bodies, and the users and channels it
// names read from the blocks its view then renders.
using Bodies = std::vector<std::shared_ptr<const common::ParsedMarkdown>>;
// The result follows the order of messages, so bodies[i] belongs to messages[i]. Ids are appended
// and may repeat; core_thread relies on that when it calls this twice with the same vectors, for
// the root and for the replies.
Bodies parse_bodies(std::span<const model::Message> messages, std::vector<Uuid>& ids,
                    std::vector<Uuid>& channels) {
  Bodies bodies = views::parse_bodies(messages);
  for (std::size_t i = 0; i < messages.size(); ++i)
    views::collect_message_ids(messages[i], *bodies[i], ids, channels);
  return bodies;
}

// Writes each message view as it is made, keeping the authors of those that show their header,
// for the avatars the page will draw.
struct RowWriter {
  codec::JsonWriter& w;
  const views::RenderContext& ctx;
  std::vector<Uuid>& header_authors;

  void put(const views::MessageView& v) {
    if (!v.grouped) header_authors.push_back(v.author.id);
    views::write_message_view(w, v);
  }
  // The stored rows, each grouped with the one before it; `bodies` from parse_bodies.
  void put_stored(std::span<const model::Message> rows, const Bodies& bodies) {
    // The first row has no predecessor, so it is not grouped with an older message outside the
    // rows given. Rows 10, 11 and 12 are compared with nothing, 10 and 11.
    const model::Message* previous = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      put(views::message_view(rows[i], previous, ctx, bodies[i]));
      previous = &rows[i];
    }
  }
  // The pending sends shown in the channel's timeline (no `thread_root`) or in that thread.
  void put_pending(std::span<const store::OutboxRow> outbox, const Uuid& channel,
                   std::optional<std::uint64_t> thread_root, common::Timestamp now) {
    for (const auto& row : outbox) {
      if (!views::shows_pending_send(row, channel, thread_root, now)) continue;
      if (auto v = views::outbox_message_view(row, ctx)) put(*v);
    }
  }
};

// The people and channels that the channel's pending sends mention, for the ones the view may
// show.
void add_outbox_ids(std::span<const store::OutboxRow> outbox, const Uuid& channel,
                    std::vector<Uuid>& users, std::vector<Uuid>& channels) {
  for (const auto& row : outbox) {
    // Passes over payloads that are not sends and rows of other channels. Neither thread nor time
    // is checked, so ids of sends that the view later leaves out can be gathered too.
    const auto* send = std::get_if<store::OutboxSend>(&row.payload);
    if (!send || row.channel != channel) continue;
    const common::MentionSet& mentions = views::parse_body(send->body)->mentions;
    users.insert(users.end(), mentions.users.begin(), mentions.users.end());
    channels.insert(channels.end(), mentions.channels.begin(), mentions.channels.end());
    views::collect_card_channel_ids(send->attachments, channels);
  }
}

// Does nothing without a runtime, and drops the result of the send, so a view does not fail
// because its command was not taken.
void offer(std::optional<engine::CommandSender>& commands, engine::EngineCommand command) {
  if (commands) (void)engine::try_send_command(*commands, std::move(command));
}

}  // namespace

// The order matters: the record gives the anchor, the rows give the ids, and the ids decide what
// the context holds. The record copied at the start serves the anchor, the flags and the context,
// so these agree even if the state changes in between.
Result<std::string> core_messages(const manager::ClientCore& core, const WindowArgs& args) {
  auto handles = channel_handles(core, args.account_id, args.channel_id);
  if (!handles) return std::unexpected(std::move(handles).error());
  store::Store& db = *handles->store;

  const common::Timestamp now = core.now();
  store::ChannelRecord channel;
  std::optional<std::uint8_t> retention_months;
  {
    std::shared_lock lock(handles->state->lock);
    const auto& s = handles->state->value;
    auto it = s.channels.find(args.channel_id);
    if (it == s.channels.end())
      return std::unexpected(state::CoreError::invalid("unknown channel"));
    channel = it->second;
    retention_months = s.retention_months;
  }

  const std::uint32_t limit = views::clamp_window_limit(args.limit);
  const store::WindowAnchor anchor =
      views::window_anchor(anchor_kind(args.anchor), anchor_seq(args.anchor), channel);
  auto window = from_store(db.load_message_window(args.channel_id, anchor, limit));
  if (!window) return std::unexpected(std::move(window).error());
  views::WindowRows rows{*window, anchor, limit};
  // One-row reads just outside both ends tell whether more is stored. For a window of seq 40 to 89
  // they ask before 40 and after 89. An empty window has no ends to ask from, so both fields keep
  // their defaults.
  if (!window->empty()) {
    auto older = from_store(db.load_message_window(
        args.channel_id, store::WindowAnchor::before(window->front().seq), 1));
    if (!older) return std::unexpected(std::move(older).error());
    auto newer = from_store(db.load_message_window(
        args.channel_id, store::WindowAnchor::after(window->back().seq), 1));
    if (!newer) return std::unexpected(std::move(newer).error());
    rows.older_stored = !older->empty();
    rows.newer_stored = !newer->empty();
  }
  // False without a retention setting. With 6 months and now at 15 July the cut-off is 15 January,
  // so a channel created on 10 January gives true and one created on 1 March gives false.
  rows.created_before_retention =
      retention_months && channel.created_at < engine::subtract_months(now, *retention_months);

  std::vector<Uuid> ids;
  std::vector<Uuid> channels;
  auto bodies = parse_bodies(*window, ids, channels);
  add_outbox_ids(handles->outbox, args.channel_id, ids, channels);
  views::RenderContext ctx;
  {
    // Locked a second time because the ids to look up were not known until the rows had been read
    // and parsed.
    std::shared_lock lock(handles->state->lock);
    ctx = views::build_render_context(handles->state->value, &channel, ids, channels, now);
  }
  rows.own_user_id = ctx.own_user_id;
  if (auto r = views::fetch_missing_users(ctx, db, ids); !r)
    return std::unexpected(state::core_error_of(r.error()));
  std::vector<std::string> missing_images = views::request_message_images(ctx, db, *window);

  views::MessageWindowView view;
  view.account_id = args.account_id;
  view.channel_id = args.channel_id;
  const views::WindowFlags flags = views::window_flags(channel, rows);
  view.has_more_before = flags.has_more_before;
  view.has_more_after = flags.has_more_after;
  view.history_trimmed = flags.history_trimmed;
  view.last_read_seq = channel.last_read_seq;
  view.first_unread_seq = flags.first_unread_seq;
  view.loading = flags.loading;

  std::vector<Uuid> authors;
  // The rows are written inside this callback, which also fills authors, so the avatar request has
  // to come after this call.
  std::string json = views::message_window_json(view, window->size(), [&](codec::JsonWriter& w) {
    RowWriter out{w, ctx, authors};
    out.put_stored(*window, bodies);
    // Pending sends belong after the newest stored message. When newer rows lie beyond the window,
    // showing them here would hide the gap, so they are left out.
    if (!rows.newer_stored) out.put_pending(handles->outbox, args.channel_id, std::nullopt, now);
  });

  if (flags.fetch)
    offer(handles->commands, engine::cmd::FetchHistory{args.channel_id, flags.fetch_seq});
  if (!missing_images.empty())
    offer(handles->commands, engine::cmd::LoadImages{std::move(missing_images)});
  features::channels::request_user_avatars(core, args.account_id, authors);
  return json;
}

// Takes the same course as core_messages, but the root is rendered on its own into the view and
// the replies go through RowWriter. The first reply is therefore not grouped with the root.
Result<std::string> core_thread(const manager::ClientCore& core, const ThreadArgs& args) {
  auto handles = channel_handles(core, args.account_id, args.channel_id);
  if (!handles) return std::unexpected(std::move(handles).error());
  store::Store& db = *handles->store;

  const common::Timestamp now = core.now();
  // Optional because a channel missing from the state is no error here: the context is then built
  // with a null channel, while core_messages fails in that case.
  std::optional<store::ChannelRecord> channel;
  {
    std::shared_lock lock(handles->state->lock);
    const auto& s = handles->state->value;
    if (auto it = s.channels.find(args.channel_id); it != s.channels.end()) channel = it->second;
  }
  auto root = from_store(db.load_message(args.channel_id, args.root_seq));
  if (!root) return std::unexpected(std::move(root).error());
  // The result carries a failed read, the optional inside it a root that is not stored. The second
  // case asks the runtime for the thread and answers at once, before replies are read.
  if (!*root) {
    offer(handles->commands, engine::cmd::FetchThread{args.channel_id, args.root_seq});
    return std::string("null");
  }
  auto replies = from_store(
      db.load_thread_replies(args.channel_id, args.root_seq, views::kThreadReplyLimit));
  if (!replies) return std::unexpected(std::move(replies).error());

  std::vector<Uuid> ids;
  std::vector<Uuid> channels;
  auto root_body = parse_bodies(std::span<const model::Message>(&**root, 1), ids, channels);
  auto bodies = parse_bodies(*replies, ids, channels);
  add_outbox_ids(handles->outbox, args.channel_id, ids, channels);
  views::RenderContext ctx;
  {
    std::shared_lock lock(handles->state->lock);
    ctx = views::build_render_context(handles->state->value, channel ? &*channel : nullptr, ids,
                                      channels, now);
  }
  if (auto r = views::fetch_missing_users(ctx, db, ids); !r)
    return std::unexpected(state::core_error_of(r.error()));
  // The thread's images arrive with the window's requests; this view only shows what is cached.
  (void)views::request_message_images(ctx, db, *replies);
  (void)views::request_message_images(ctx, db, std::span<const model::Message>(&**root, 1));

  views::ThreadView view;
  view.account_id = args.account_id;
  view.channel_id = args.channel_id;
  view.root = views::message_view(**root, nullptr, ctx, root_body.front());
  const views::ThreadFlags flags = views::thread_flags((*root)->reply_count, replies->size());
  view.has_more = flags.has_more;
  view.loading = flags.loading;

  std::vector<Uuid> authors;
  std::string json = views::thread_view_json(view, replies->size(), [&](codec::JsonWriter& w) {
    RowWriter out{w, ctx, authors};
    out.put_stored(*replies, bodies);
    out.put_pending(handles->outbox, args.channel_id, args.root_seq, now);
  });

  if (flags.loading)
    offer(handles->commands, engine::cmd::FetchThread{args.channel_id, args.root_seq});
  // The root does not pass through RowWriter, so its author is added here; otherwise the avatar
  // would be requested only if a reply's header named the same person.
  authors.push_back(view.root.author.id);
  features::channels::request_user_avatars(core, args.account_id, authors);
  return json;
}

namespace {

// One item before its message is read: where it comes from and how it shows.
struct Candidate {
  views::EverythingKind kind;
  store::ChannelRecord channel;
  std::uint64_t thread_root = 0;  // of a thread item
  // Empty until the store is read. Candidates without a stored message are dropped, so those in
  // found have one.
  model::Message message;
};

// The activity items of one account, in collection order (channels, then threads).
Result<std::vector<views::EverythingItemView>> account_items(const manager::AccountRef& ref,
                                                             common::Timestamp now,
                                                             views::BadgeCounts& badge) {
  // Only the candidates' records are copied, not the state.
  std::vector<Candidate> channels;
  std::vector<Candidate> threads;
  {
    std::shared_lock lock(ref.state->lock);
    const auto& s = ref.state->value;
    for (const auto& [id, record] : s.channels) {
      // Runs before the candidate test, so the badge also covers channels that give no item and
      // stands even when the item list comes back empty.
      manager::count_channel(badge, record);
      if (auto kind = views::everything_channel_kind(record))
        channels.push_back({*kind, record, 0, {}});
    }
    for (const auto& [key, thread] : s.threads) {
      // Equal times count as read: a last reply at 10:05 and a last read at 10:00 go on, a last
      // read at 10:05 is skipped.
      if (thread.last_reply <= thread.last_read) continue;
      auto it = s.channels.find(thread.channel);
      if (it == s.channels.end()) continue;
      threads.push_back({views::EverythingKind::Thread, it->second, thread.root, {}});
    }
  }

  std::vector<Candidate> found;
  found.reserve(channels.size() + threads.size());
  store::Store& db = *ref.store;
  for (auto& c : channels) {
    auto latest = from_store(db.load_latest_message(c.channel.id));
    if (!latest) return std::unexpected(std::move(latest).error());
    if (!*latest) continue;
    c.message = std::move(**latest);
    found.push_back(std::move(c));
  }
  for (auto& t : threads) {
    // Asks for a single reply, which the item then shows. The root is the fallback when no reply
    // is stored; with neither, the thread is left out.
    auto reply = from_store(db.load_thread_replies(t.channel.id, t.thread_root, 1));
    if (!reply) return std::unexpected(std::move(reply).error());
    auto root = from_store(db.load_message(t.channel.id, t.thread_root));
    if (!root) return std::unexpected(std::move(root).error());
    if (!reply->empty()) {
      t.message = std::move(reply->back());
    } else if (*root) {
      t.message = std::move(**root);
    } else {
      continue;
    }
    found.push_back(std::move(t));
  }
  std::vector<views::EverythingItemView> items;
  if (found.empty()) return items;

  // One context for the account's items; each item sees its own channel's bots.
  std::vector<Uuid> ids;
  // The items' own channels and those their previews mention are the labels shown.
  std::vector<Uuid> labelled;
  // Kept in step with found, so summaries[i] is the text of found[i]. It is made before the
  // context because the channels it mentions need labels, and is used again for the preview.
  std::vector<std::string> summaries;
  summaries.reserve(found.size());
  for (const auto& c : found) {
    views::collect_message_user_ids(c.message, ids);
    labelled.push_back(c.channel.id);
    summaries.push_back(views::message_summary_text(c.message));
    views::collect_text_channel_ids(summaries.back(), labelled);
  }
  sort_unique(ids);
  views::RenderContext ctx;
  std::unordered_map<Uuid, std::unordered_map<Uuid, std::string>> bots;
  {
    std::shared_lock lock(ref.state->lock);
    const auto& s = ref.state->value;
    ctx = views::build_render_context(s, nullptr, ids, labelled, now);
    for (const auto& c : found) {
      auto it = s.channel_bots.find(c.channel.id);
      // A channel can occur more than once, for itself and for its threads; its bot names are
      // copied the first time.
      if (it == s.channel_bots.end() || bots.contains(c.channel.id)) continue;
      auto& names = bots[c.channel.id];
      for (const auto& bot : it->second) names.insert_or_assign(bot.id, bot.name);
    }
  }
  if (auto r = views::fetch_missing_users(ctx, db, ids); !r)
    return std::unexpected(state::core_error_of(r.error()));

  items.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Candidate& c = found[i];
    auto b = bots.find(c.channel.id);
    // Replaced for each item, by an empty map if need be, so the bot names of the previous item's
    // channel do not carry over.
    ctx.bot_names = b == bots.end() ? std::unordered_map<Uuid, std::string>{} : b->second;
    const model::Message& m = c.message;
    views::EverythingItemView item;
    item.account_id = ref.id;
    item.company_name = ref.company_name;
    item.company_color = ref.company_color;
    item.kind = c.kind;
    item.channel_id = c.channel.id;
    if (auto l = ctx.channel_labels.find(c.channel.id); l != ctx.channel_labels.end())
      item.channel_label = l->second;
    item.channel_kind = c.channel.kind;
    item.seq = m.seq;
    // A thread item names its root even when the root is the message shown; a channel item takes
    // what its message carries. Root 40 with reply 57 gives seq 57 and root 40; without a stored
    // reply both are 40.
    item.thread_root_seq =
        c.kind == views::EverythingKind::Thread ? std::optional(c.thread_root) : m.thread_root_seq;
    item.author = views::person_view(ctx, m.author_id, m.author_kind, m.author_name);
    item.preview = views::message_preview_text(summaries[i], ctx);
    item.at = m.created_at;
    item.badge = c.kind == views::EverythingKind::Thread ? views::BadgeCounts{0, true}
                                                         : views::everything_badge(c.channel);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<std::string> core_everything(const manager::ClientCore& core) {
  const common::Timestamp now = core.now();
  views::EverythingView view;
  std::vector<views::BadgeCounts> badges;
  for (const manager::AccountRef& ref : core.collect_account_refs()) {
    // Added before the store check, so an account without a store still puts a default entry into
    // the total. The reference is done with before the next emplace_back, which may move the
    // elements.
    views::BadgeCounts& badge = badges.emplace_back();
    if (!ref.store) continue;
    auto items = account_items(ref, now, badge);
    if (!items) return std::unexpected(std::move(items).error());
    for (auto& item : *items) view.items.push_back(std::move(item));
  }
  // Cut after the accounts are merged, so the limit holds for the whole list and not per account.
  // The total comes from the channel counts, not from the items kept, and does not shrink with the
  // cut.
  views::keep_newest(view.items, views::kEverythingItems);
  view.total = manager::total_badge(badges);
  return views::everything_view_json(view);
}

namespace {

namespace msgs = features::messages;

bool has_filter(const msgs::SearchQuery& q) {
  return !q.from.empty() || !q.in.empty() || q.has || q.after || q.before;
}

// One account's hits in the store's order.
Result<std::vector<msgs::SearchHitView>> account_hits(const manager::AccountRef& ref,
                                                      const msgs::SearchQuery& q,
                                                      common::Timestamp now) {
  const bool filtered = has_filter(q);
  store::Store& db = *ref.store;
  // The store is given the text alone, so with filters 200 rows are read to be thinned out below.
  // Without them 51 are enough: one more than the 50 core_search keeps, so a further hit can be
  // noticed.
  auto found = from_store(db.search_messages(q.text, filtered ? 200 : 51));
  if (!found) return std::unexpected(std::move(found).error());
  std::vector<model::Message>& messages = *found;
  // The filters need the authors' records as well as the state, so the users are loaded first and
  // the state lock is taken after that read.
  if (filtered && !messages.empty()) {
    std::vector<Uuid> authors;
    for (const auto& m : messages) authors.push_back(m.author_id);
    sort_unique(authors);
    auto users = from_store(db.load_users(authors));
    if (!users) return std::unexpected(std::move(users).error());
    std::shared_lock lock(ref.state->lock);
    std::erase_if(messages, [&](const model::Message& m) {
      return !msgs::message_matches_query(q, *users, ref.state->value, m);
    });
  }
  if (messages.empty()) return std::vector<msgs::SearchHitView>{};

  std::vector<Uuid> ids;
  for (const auto& m : messages) views::collect_message_user_ids(m, ids);
  sort_unique(ids);
  views::RenderContext ctx;
  {
    std::shared_lock lock(ref.state->lock);
    ctx = views::build_render_context(ref.state->value, nullptr, ids, now);
  }
  // The stored users go into the context as the store has them.
  auto users = from_store(db.load_users(ids));
  if (!users) return std::unexpected(std::move(users).error());
  for (auto& u : *users) ctx.user_map.insert_or_assign(u.id, std::move(u));
  // Locked again because the hit views are built from the state. The lock lasts until the returned
  // list is made, since locals are destroyed after the return value.
  std::shared_lock lock(ref.state->lock);
  return msgs::build_search_hit_views(ref.id, ref.state->value, ctx, q.text, messages);
}

}  // namespace

Result<std::string> core_search(const manager::ClientCore& core, const std::string& query) {
  const std::vector<manager::AccountRef> refs = core.collect_account_refs();
  const common::Timestamp now = core.now();
  // A new offset waits until the answer is sorted, so every date word reads one offset.
  auto [offset_lock, offset] = core.hold_utc_offset();
  const msgs::SearchQuery q = msgs::parse_search_query(query, now, offset);
  msgs::SearchResultsView view{query, "local", {}, false};
  // Filters alone find nothing: when the text left after parsing is blank, no store is searched
  // and the answer has no hits, with has_more false.
  if (!common::trim_white_space(q.text).empty()) {
    for (const manager::AccountRef& ref : refs) {
      if (!ref.store) continue;
      auto hits = account_hits(ref, q, now);
      if (!hits) return std::unexpected(std::move(hits).error());
      for (auto& h : *hits) view.hits.push_back(std::move(h));
    }
    // Works on the merged hits: three accounts with 30 hits each give 90, of which the newest 50
    // stay and has_more is set.
    view.has_more = views::keep_newest(view.hits, 50);
  }
  // Released before serializing, so that writing the JSON does not hold up a new offset.
  offset_lock.unlock();
  return msgs::serialize_search_results(view);
}

}  // namespace talvenor::bridge
