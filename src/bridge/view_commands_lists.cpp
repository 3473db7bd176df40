/*
 * Answers page commands with JSON text for the sidebar, channel details, quick switcher, saved and
 * scheduled items, drafts, message sources and message links. Most functions copy what they need
 * out of the core's account entry or the account state, then let go of the lock. Store reads run
 * with no account-state lock held, so a slow query does not hold up writers of that state.
 * Failures come back as a core error in the result. Only switching the active account changes
 * anything in the core; the other functions take it as const.
 */
#include "bridge/view_commands_lists.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <variant>

#include "codec/codec.hpp"
#include "codec/json_writer.hpp"
#include "features/channels/details.hpp"
#include "features/channels/sidebar.hpp"
#include "features/messages/search/query.hpp"
#include "manager/accounts.hpp"
#include "manager/guest_access.hpp"
#include "state/store_error.hpp"
#include "views/list_views.hpp"
#include "views/message_views.hpp"

namespace talvenor::bridge {
namespace {

using common::Uuid;

template <class T>
std::string to_json(const T& v) {
  std::string out;
  codec::write_json_record(v, out);
  return out;
}

// What a view reads of one account once the account-list lock is released.
struct Handles {
  // Shared ownership: a view that has its handles can finish even if the account leaves the list
  // meanwhile.
  std::shared_ptr<state::SharedAccountState> state;
  std::shared_ptr<store::Store> store;  // null when the account's store could not be opened
};

// The entry by the lease rule; UnknownAccount without one.
state::Result<Handles> account_handles(const manager::ClientCore& core, const Uuid& account) {
  Handles h;
  // Only the two pointers are copied inside the visit; the work on them happens after it returns.
  const bool found = core.visit_entry(account, [&](const manager::AccountEntry& e) {
    h.state = e.runtime_state;
    h.store = e.store;
  });
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  return h;
}

}  // namespace

state::Result<std::string> sidebar_view_json(const manager::ClientCore& core, const Uuid& account) {
  auto view = features::channels::build_sidebar(core, account);
  if (!view) return std::unexpected(std::move(view).error());
  // The page asks again after every applied message: one allocation of about the right size
  // instead of a string that doubles its way up through the large sizes.
  std::size_t items = 0;
  for (const auto& section : view->sections) items += section.items.size();
  std::string out;
  // An estimate, not a limit: 10 items reserve 256 + 10 * 224 = 2496 bytes, and a longer view
  // still grows the string.
  out.reserve(256 + items * 224);
  codec::write_json_record(*view, out);
  return out;
}

// Makes the account current and returns its sidebar. The sidebar is built first, so an account
// whose sidebar fails leaves the current account, the last-used time and the runtimes as they
// were. The returned text therefore shows the state before the switch.
state::Result<std::string> set_active_account(manager::ClientCore& core, const Uuid& account) {
  auto sidebar = sidebar_view_json(core, account);
  if (!sidebar) return sidebar;
  core.set_current_account(account);
  std::optional<engine::CommandSender> runtime;
  bool found = false;
  const common::Timestamp now = core.now();
  core.with_list([&](std::span<manager::AccountEntry> entries) {
    for (manager::AccountEntry& e : entries) {
      if (e.record.id != account) continue;
      found = true;
      e.record.last_used = now;
      // The sender is copied out so that the command goes out after with_list has returned. It
      // stays empty when the account has no runtime or auto_activate is off.
      if (e.runtime && core.config().auto_activate) runtime = e.runtime->commands;
      return;
    }
  });
  // Removed since the sidebar was built: the active-account cell keeps the id.
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  // The outcome of the send is dropped on purpose: the sidebar is returned whether or not the
  // runtime took the command.
  if (runtime) (void)engine::try_send_command(*runtime, engine::cmd::SetActive{true});
  manager::update_active_runtimes(core);
  return sidebar;
}

state::Result<std::string> channel_details_json(const manager::ClientCore& core,
                                                const ChannelArgs& args) {
  auto details = features::channels::resolve_channel(core, args.account_id, args.channel_id);
  if (!details) return std::unexpected(std::move(details).error());
  return features::channels::write_channel_details_view(*details);
}

// Collects candidates account by account, channels from memory and then people from the store, and
// ranks them together at the end. An empty query offers only channels that were opened before, and
// no people. One failing user search fails the whole view.
state::Result<std::string> quick_switch_view_json(const manager::ClientCore& core,
                                                  std::string_view query) {
  const std::string q = views::normalize_switch_query(query);
  std::vector<views::QuickSwitchCandidate> candidates;
  for (const manager::AccountRef& ref : core.collect_account_refs()) {
    views::QuickSwitchItemView base;
    base.account_id = ref.id;
    base.company_name = ref.company_name;
    base.company_color = ref.company_color;
    // People who have a direct conversation here are offered as that conversation.
    std::unordered_set<Uuid> dm_people;
    // Copied out under the lock because the people search below needs it after the lock is gone.
    std::optional<Uuid> me;
    {
      std::shared_lock lock(ref.state->lock);
      const state::AccountState& s = ref.state->value;
      if (s.me) me = s.me->user.id;
      for (const auto& [id, r] : s.channels) {
        // Comes before the filters below, so a direct conversation that is itself left out still
        // keeps its members from being listed as people.
        if (r.kind == model::ChannelKind::Dm) dm_people.insert(r.members.begin(), r.members.end());
        if (!r.known) continue;
        if (q.empty() && !r.last_opened) continue;
        // A named channel is matched on its name in place: only the kept ones are copied.
        std::string built;
        if (!r.name) built = views::channel_label(r, s);
        // Points into the channel's name or into `built`, so it holds only under the lock and
        // until `built` is moved into the item below; the match is done by then.
        const std::string_view label = r.name ? std::string_view(*r.name) : built;
        const auto match = features::messages::match_quick_switch(label, q);
        if (!match.matched) continue;
        views::QuickSwitchCandidate c{base, match.rank, r.last_opened};
        const bool conversation =
            r.kind == model::ChannelKind::Dm || r.kind == model::ChannelKind::Group;
        c.item.kind =
            conversation ? views::QuickSwitchKind::Conversation : views::QuickSwitchKind::Channel;
        c.item.channel_id = id;
        c.item.label = r.name ? *r.name : std::move(built);
        c.item.detail = r.topic;
        // Muting hides the unread flag but not the mention count: with last_seq 12 and
        // last_read_seq 9 the channel is unread, and once muted it is not, while its mentions
        // still show.
        c.item.badge = {r.mention_count, r.last_seq > r.last_read_seq && !r.muted};
        candidates.push_back(std::move(c));
      }
    }
    if (q.empty() || !ref.store) continue;
    auto people = ref.store->search_users(q, views::kQuickSwitchPeople);
    if (!people) return std::unexpected(state::core_error_of(people.error()));
    for (model::User& u : *people) {
      if ((me && u.id == *me) || dm_people.contains(u.id)) continue;
      const auto match = features::messages::match_quick_switch(u.display_name, q);
      // A person the store found but whose display name does not match is kept, with rank 2.
      views::QuickSwitchCandidate c{base, match.matched ? match.rank : std::uint8_t{2},
                                    std::nullopt};
      c.item.kind = views::QuickSwitchKind::Person;
      c.item.user_id = u.id;
      c.item.label = std::move(u.display_name);
      c.item.detail = std::move(u.email);
      candidates.push_back(std::move(c));
    }
  }
  // The view carries the query as it was given, not the normalized form used for matching.
  return to_json(
      views::QuickSwitchView{std::string(query), views::order_quick_switch(std::move(candidates))});
}

// Works in two passes under separate locks: copy the entries and labels, read the stored messages
// unlocked, then lock again to gather the names for rendering. The copied entries fix the list, so
// a change between the locks neither adds nor removes an item.
state::Result<std::string> saved_items_json(const manager::ClientCore& core, const Uuid& account) {
  if (auto usable = manager::ensure_account_usable(core, account); !usable)
    return std::unexpected(std::move(usable).error());
  auto h = account_handles(core, account);
  if (!h) return std::unexpected(std::move(h).error());

  std::vector<store::SavedEntry> entries;
  std::vector<std::string> labels;
  {
    std::shared_lock lock(h->state->lock);
    const state::AccountState& s = h->state->value;
    entries = s.saved;
    labels.reserve(entries.size());
    for (const store::SavedEntry& e : entries) {
      auto it = s.channels.find(e.channel);
      // Labels run parallel to the entries, so a channel no longer in the state gets an empty
      // label rather than being skipped.
      labels.push_back(it == s.channels.end() ? std::string()
                                              : views::channel_label(it->second, s));
    }
  }

  // The stored message wins over the entry's own copy. Its author and the people its preview
  // names are the users shown.
  std::vector<std::optional<model::Message>> stored(entries.size());
  std::vector<Uuid> users;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (h->store) {
      auto m = h->store->load_message(entries[i].channel, entries[i].seq);
      if (!m) return std::unexpected(state::core_error_of(m.error()));
      stored[i] = std::move(*m);
    }
    if (const model::Message* m = stored[i]            ? &*stored[i]
                                  : entries[i].message ? &*entries[i].message
                                                       : nullptr)
      views::collect_message_user_ids(*m, users);
  }

  views::RenderContext ctx;
  {
    std::shared_lock lock(h->state->lock);
    ctx = views::build_render_context(h->state->value, nullptr, users, core.now());
  }
  if (h->store) {
    // Looks in the store for listed users the context still lacks; it runs after the state lock is
    // released.
    if (auto r = views::fetch_missing_users(ctx, *h->store, users); !r)
      return std::unexpected(state::core_error_of(r.error()));
  }

  views::SavedItemsView view{account, {}};
  view.items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The same choice as in the first pass, so the users collected there cover this message. With
    // neither copy the pointer is null and the entry still gets its item.
    const model::Message* m = stored[i]            ? &*stored[i]
                              : entries[i].message ? &*entries[i].message
                                                   : nullptr;
    view.items.push_back(views::saved_item_view(account, entries[i], std::move(labels[i]), m, ctx));
  }
  return to_json(view);
}

// The outbox is read before the state lock is taken. Without a store the rows stay empty and the
// items come from the account state alone.
state::Result<std::string> scheduled_messages_json(const manager::ClientCore& core,
                                                   const Uuid& account) {
  auto h = account_handles(core, account);
  if (!h) return std::unexpected(std::move(h).error());
  std::vector<store::OutboxRow> rows;
  if (h->store) {
    auto loaded = h->store->load_outbox();
    if (!loaded) return std::unexpected(state::core_error_of(loaded.error()));
    rows = std::move(*loaded);
  }
  views::ScheduledMessagesView view{account, {}};
  {
    std::shared_lock lock(h->state->lock);
    view.items = views::scheduled_items(h->state->value, rows, [&] { return core.now(); });
  }
  return to_json(view);
}

// A thread root selects that thread's draft only, with no fallback to the channel's own draft. An
// unknown channel or a missing draft answers an empty JSON string, not an error.
state::Result<std::string> draft_json(const manager::ClientCore& core, const DraftKeyArgs& args) {
  auto h = account_handles(core, args.account_id);
  if (!h) return std::unexpected(std::move(h).error());
  // Held until the return, because `text` points into the state while the JSON is written.
  std::shared_lock lock(h->state->lock);
  const state::AccountState& s = h->state->value;
  const std::string* text = nullptr;
  if (auto it = s.channels.find(args.channel_id); it != s.channels.end()) {
    const store::ChannelRecord& r = it->second;
    if (args.thread_root) {
      auto d =
          std::find_if(r.thread_drafts.begin(), r.thread_drafts.end(),
                       [&](const store::ThreadDraft& t) { return t.first == *args.thread_root; });
      if (d != r.thread_drafts.end()) text = &d->second;
    } else if (r.draft) {
      text = &*r.draft;
    }
  }
  return codec::json_string(text ? std::string_view(*text) : std::string_view());
}

// Finds the raw body of a message by seq in the store, or by key among the outbox rows. When both
// are given, seq decides and the key is not looked at.
state::Result<std::string> message_source_json(const manager::ClientCore& core,
                                               const SourceArgs& args) {
  auto h = account_handles(core, args.account_id);
  if (!h) return std::unexpected(std::move(h).error());
  const auto not_local = [] {
    return std::unexpected(state::CoreError::invalid("message not local"));
  };
  if (args.seq) {
    if (!h->store) return not_local();
    auto m = h->store->load_message(args.channel_id, *args.seq);
    if (!m) return std::unexpected(state::core_error_of(m.error()));
    if (!*m) return not_local();
    if ((*m)->deleted_at) return std::unexpected(state::CoreError::invalid("message deleted"));
    return codec::json_string((*m)->body);
  }
  if (!args.key) return std::unexpected(state::CoreError::invalid("seq or key required"));
  if (!h->store) return not_local();
  auto rows = h->store->load_outbox();
  if (!rows) return std::unexpected(state::core_error_of(rows.error()));
  for (const store::OutboxRow& row : *rows) {
    // The key alone is not enough: the row must also belong to the channel asked for. A matching
    // row that is not a send is passed over and ends as "message not local".
    if (row.id != *args.key || row.channel != args.channel_id) continue;
    if (const auto* send = std::get_if<store::OutboxSend>(&row.payload))
      return codec::json_string(send->body);
  }
  return not_local();
}

state::Result<std::string> message_link_json(const manager::ClientCore& core, const SeqArgs& args) {
  // Filled inside the visit, so it has a value whenever the account was found; the dereference
  // below relies on the early return for an unknown account.
  std::optional<state::Result<net::ServiceUrl>> service;
  if (!core.visit_entry(args.account_id, [&](const manager::AccountEntry& e) {
        service = state::talvenor_service_url(e.record);
      }))
    return std::unexpected(state::CoreError::unknown_account());
  if (!*service) return std::unexpected(std::move(*service).error());
  return codec::json_string(views::message_link((*service)->url, args.channel_id, args.seq));
}

std::string resolve_link_json(const manager::ClientCore& core, std::string_view url) {
  // Every listed account, signed out or a guest past its lease included.
  const std::vector<state::AccountRecord> records = core.account_records();
  std::vector<views::LinkBase> bases;
  bases.reserve(records.size());
  for (const state::AccountRecord& r : records) {
    // Accounts without this environment contribute no base, so a link cannot resolve to them.
    if (r.environment.talvenor) bases.push_back({r.id, r.environment.talvenor->url});
  }
  auto target = views::resolve_message_link(url, bases);
  // A URL that matches no account is an ordinary answer, JSON null, and not an error.
  return target ? to_json(*target) : std::string("null");
}

}  // namespace talvenor::bridge
