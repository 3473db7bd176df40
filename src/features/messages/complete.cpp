/*
 * Builds the list of mention candidates for a typed prefix and writes it as JSON. local_list does
 * the local work: it copies channels, groups, broadcasts and member ids out of the account state
 * under its locks, then asks the store for people with those locks released. core_complete runs
 * two branches at once, one for that list with the directory behind it and one for the channel's
 * bots, and appends the bots at the end. People found by the directory take no shortcut into the
 * answer: they are written to the store and the local list is then built again, so they get the
 * same order and limit as the others.
 */
#include "features/messages/complete.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "engine/doorbell.hpp"
#include "engine/rest.hpp"
#include "manager/accounts.hpp"
#include "manager/active_channel.hpp"
#include "manager/client_core.hpp"
#include "net/encoding.hpp"
#include "state/store_error.hpp"

namespace talvenor::features::messages {
namespace {

namespace asio = boost::asio;
using model::rest::CompletionItem;
using model::rest::MentionTarget;
using Items = std::vector<CompletionItem>;

// Either word selects the row, while label and insert stay the same for both: "hi" matches "hier"
// and offers "here" with <!here>.
struct Broadcast {
  std::array<std::string_view, 2> words;  // English, Dutch
  MentionTarget::Kind kind;
  std::string_view label;
  std::string_view insert;
};
constexpr std::array<Broadcast, 2> kBroadcasts = {{
    {{"here", "hier"}, MentionTarget::Kind::Here, "here", "<!here>"},
    {{"channel", "kanaal"}, MentionTarget::Kind::Everyone, "channel", "<!channel>"},
}};

// Byte order of the labels, shorter first on a common prefix; ties keep their order.
void sort_by_label(Items& items) {
  std::stable_sort(items.begin(), items.end(), [](const CompletionItem& a, const CompletionItem& b) {
    return a.label < b.label;
  });
}

void keep_first(Items& items, std::size_t n) {
  if (items.size() > n) items.resize(n);
}

// Removes every leading "@", so "@@An" becomes "an". White space is kept here; the directory and
// bot queries trim it for themselves.
std::string strip_at_signs(std::string_view prefix) {
  while (prefix.starts_with('@')) prefix.remove_prefix(1);
  return common::to_lower(prefix);
}

// The query must arrive in lower case. An empty one matches every named public or private channel,
// so a bare "#" lists the first twenty by label.
Items channel_candidates(const state::AccountState& st, std::string_view query) {
  Items out;
  for (const auto& [id, c] : st.channels) {
    if (c.kind != model::ChannelKind::Public && c.kind != model::ChannelKind::Private) continue;
    // The name is optional, so this test must come before the name is read below.
    if (!c.name || !c.name->starts_with(query)) continue;
    out.push_back({{MentionTarget::Kind::Channel, id}, *c.name, c.topic,
                   "<#" + common::to_string(id) + ">", false});
  }
  // Sorting comes before the cut; the other way round the twenty kept would depend on the order of
  // the channel map.
  sort_by_label(out);
  keep_first(out, kChannelCandidates);
  return out;
}

void broadcast_candidates(std::string_view query, Items& out) {
  for (const auto& b : kBroadcasts) {
    // One test for both words keeps a row from being added twice: "h" matches "here" and "hier"
    // but gives one candidate.
    if (b.words[0].starts_with(query) || b.words[1].starts_with(query))
      out.push_back({{b.kind, {}}, std::string(b.label), std::nullopt, std::string(b.insert), false});
  }
}

// A group matches by its handle or its name, and shows the handle as label and the name as detail.
// Just the name is put in lower case for the comparison; the handle is compared as it is stored.
Items group_candidates(const state::AccountState& st, std::string_view query) {
  Items out;
  for (const auto& g : st.user_groups) {
    if (!g.handle.starts_with(query) && !common::to_lower(g.name).starts_with(query)) continue;
    out.push_back({{MentionTarget::Kind::Group, g.id}, g.handle, g.name,
                   "<!group:" + common::to_string(g.id) + ">", false});
  }
  sort_by_label(out);
  keep_first(out, kGroupCandidates);
  return out;
}

}  // namespace

// The last value marks a guest, so the composer can tell guests from other people; the other kinds
// of candidate set it to false.
CompletionItem person_item(const model::User& u) {
  return {{MentionTarget::Kind::User, u.id}, u.display_name, u.email,
          "<@" + common::to_string(u.id) + ">", u.role == model::Role::Guest};
}

namespace {

// What one completion reads of the account, copied under its locks.
struct LocalInputs {
  // A shared pointer, so the store outlives the visit to the account entry and can be queried
  // after the locks are gone.
  std::shared_ptr<store::Store> store;
  Items fixed;  // channels for "#"; broadcasts and groups for "@"
  std::vector<common::Uuid> members;
  bool guest = false;
};

// An empty result means that the account is unknown. A known account may still come back with a
// null store, which the caller has to check before using it.
std::optional<LocalInputs> read_local_inputs(const manager::ClientCore& core,
                                             const common::Uuid& account,
                                             const common::Uuid& channel, bool hash,
                                             std::string_view query) {
  LocalInputs in;
  const bool found = core.visit_entry(account, [&](const manager::AccountEntry& entry) {
    in.store = entry.store;
    std::shared_lock lock(entry.runtime_state->lock);
    const auto& st = entry.runtime_state->value;
    // As long as the signed-in user is not known yet, this stays false.
    in.guest = st.me && st.me->user.role == model::Role::Guest;
    if (hash) {
      in.fixed = channel_candidates(st, query);
      return;
    }
    // A bare "@" offers the channel's members alone, since an empty query would match every
    // broadcast and group.
    if (!query.empty()) {
      broadcast_candidates(query, in.fixed);
      auto groups = group_candidates(st, query);
      in.fixed.insert(in.fixed.end(), groups.begin(), groups.end());
    }
    // For a channel that is not in the state the member list stays empty: a search then has nobody
    // to move to the front, and a bare "@" finds nobody.
    if (const auto it = st.channels.find(channel); it != st.channels.end())
      in.members = it->second.members;
  });
  if (!found) return std::nullopt;
  return in;
}

// The members in their order, loaded a few at a time until twenty enabled ones are found: the
// same first twenty as loading every member of a large channel.
store::Result<std::vector<model::User>> enabled_members(store::Store& store,
                                                        std::span<const common::Uuid> members) {
  // Disabled users are returned too and the last chunk can push the count past twenty; local_list
  // removes the one and cuts the other.
  std::vector<model::User> out;
  std::size_t enabled = 0;
  // With 50 members of whom 15 in the first chunk are enabled, a second chunk of 20 is loaded; the
  // loop ends there if it holds at least 5 more.
  for (std::size_t at = 0; at < members.size() && enabled < kPersonCandidates;
       at += kPersonCandidates) {
    // The last chunk is shortened to what is left, since a subspan must not reach past the end:
    // with 50 members the third one starts at 40 and has 10.
    auto chunk = store.load_users(members.subspan(at, std::min(kPersonCandidates, members.size() - at)));
    if (!chunk) return std::unexpected(std::move(chunk).error());
    for (auto& u : *chunk) {
      enabled += u.enabled ? 1 : 0;
      out.push_back(std::move(u));
    }
  }
  return out;
}

// The local list, and whether the signed-in user is a guest.
state::Result<std::pair<Items, bool>> local_list(const manager::ClientCore& core,
                                                 const common::Uuid& account,
                                                 const common::Uuid& channel,
                                                 std::string_view prefix) {
  // A prefix without "#" is treated as a search for people, even if it has no "@" either.
  const bool hash = prefix.starts_with('#');
  const std::string query = hash ? common::to_lower(prefix.substr(1)) : strip_at_signs(prefix);
  auto in = read_local_inputs(core, account, channel, hash, query);
  if (!in) return std::unexpected(state::CoreError::unknown_account());
  // Channels come from the state alone, so this returns before the store is checked and works
  // without one.
  if (hash) return std::pair{std::move(in->fixed), in->guest};
  if (!in->store) return std::unexpected(state::CoreError::store("the account's store is not open"));

  auto people = query.empty() ? enabled_members(*in->store, in->members)
                              : in->store->search_users(query, kPersonCandidates);
  if (!people) return std::unexpected(state::core_error_of(people.error()));
  // Disabled people go before the cut below, so they do not take places from enabled ones.
  std::erase_if(*people, [](const model::User& u) { return !u.enabled; });
  // The channel's members move to the front and both halves keep their order: hits A, B, C with B
  // as the one member become B, A, C.
  std::stable_partition(people->begin(), people->end(), [&](const model::User& u) {
    return std::find(in->members.begin(), in->members.end(), u.id) != in->members.end();
  });
  if (people->size() > kPersonCandidates) people->resize(kPersonCandidates);
  Items out = std::move(in->fixed);
  for (const auto& u : *people) out.push_back(person_item(u));
  return std::pair{std::move(out), in->guest};
}

// Counts people alone, so that broadcasts and groups in the list do not make it look as if enough
// people were found.
std::size_t person_count(const Items& items) {
  return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const auto& i) {
    return i.target.kind == MentionTarget::Kind::User;
  }));
}

// GET /users, its retries after a 429 included.
asio::awaitable<state::Result<model::rest::UserList>> ask_directory(engine::ApiClient api,
                                                                    std::string query) {
  // The query is user text, so it is encoded; a "&" in it would otherwise start another parameter.
  net::HttpRequest req = engine::detail::json_get_request(
      api, fmt::format("/users?limit={}&q={}", kDirectoryLimit, net::percent_encode(query)));
  // No send outlasts the limit, even one that does not notice the race below is over.
  req.timeout = kDirectoryTimeLimit;
  auto answer = co_await engine::detail::send_retrying(api, req, engine::kGetJsonLimit, false,
                                                       engine::default_rest_seams());
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto list = codec::parse_json_record<model::rest::UserList>(answer->body);
  if (!list) {
    co_return std::unexpected(
        state::CoreError::protocol("REST body: " + codec::fmt_decode_error(list.error())));
  }
  co_return std::move(*list);
}

// The parameters are taken by value because the coroutine still needs them after it was suspended.
// Until the directory has found somebody, a failure there gives back the first local list; after
// that, account and store errors are returned.
asio::awaitable<state::Result<Items>> directory_branch(std::shared_ptr<manager::ClientCore> core,
                                                       common::Uuid account, common::Uuid channel,
                                                       std::string prefix) {
  auto local = local_list(*core, account, channel, prefix);
  if (!local) co_return std::unexpected(std::move(local).error());
  auto& [items, guest] = *local;
  if (!prefix.starts_with('@')) co_return std::move(items);
  const std::string query(common::trim_white_space(std::string_view(prefix).substr(1)));
  // Seven local people still lead to a request, eight do not. A signed-in guest and a bare "@"
  // stay with the local list as well.
  if (query.empty() || person_count(items) >= kEnoughLocalPeople || guest)
    co_return std::move(items);
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::move(items);

  using namespace asio::experimental::awaitable_operators;
  // One limit, counted from now, for every send and every wait between them.
  const common::Clock& clock = common::system_clock();
  // The first to finish wins and the other is cancelled. Index 0 is the directory's answer, index
  // 1 the time limit.
  auto raced = co_await (ask_directory(std::move(*api), query) ||
                         engine::clock_wait(clock, clock.monotonic() + kDirectoryTimeLimit));
  if (raced.index() != 0) co_return std::move(items);
  auto found = std::get<0>(std::move(raced));
  if (!found) {
    common::log_event(common::LogLevel::Debug, "features::complete",
                      "directory search on the server failed",
                      {{"error", state::fmt_core_error(found.error())}});
    co_return std::move(items);
  }
  std::vector<model::User> enabled;
  for (auto& u : found->users)
    if (u.enabled) enabled.push_back(std::move(u));
  if (enabled.empty()) co_return std::move(items);

  // The account is looked up again because it may have been removed while the coroutine waited.
  std::shared_ptr<store::Store> store;
  if (!core->visit_entry(account, [&](const manager::AccountEntry& e) { store = e.store; }))
    co_return std::unexpected(state::CoreError::unknown_account());
  if (!store) co_return std::unexpected(state::CoreError::store("the account's store is not open"));
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::PutUsers{std::move(enabled)});
  if (auto put = store->apply_writes(std::move(writes)); !put)
    co_return std::unexpected(state::core_error_of(put.error()));

  // Must follow the write, since the new people are read back from the store here.
  auto again = local_list(*core, account, channel, prefix);
  if (!again) co_return std::unexpected(std::move(again).error());
  co_return std::move(again->first);
}

// Returns a plain list instead of a result: when the bots cannot be loaded it is empty, and the
// people are still shown.
asio::awaitable<Items> bot_branch(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                  common::Uuid channel, std::string prefix) {
  Items out;
  if (!prefix.starts_with('@') || channel == common::Uuid{}) co_return out;
  const std::string query =
      common::to_lower(common::trim_white_space(std::string_view(prefix).substr(1)));
  auto bots = co_await manager::load_channel_bots(core, account, channel);
  if (!bots) co_return out;
  for (const auto& b : *bots) {
    // A bot matches anywhere in its name, not just at the start: "bot" finds "Robot". An empty
    // query is found in every name, so a bare "@" offers them all up to the limit.
    if (common::to_lower(b.name).find(query) == std::string::npos) continue;
    out.push_back({{MentionTarget::Kind::Bot, b.id}, b.name, std::string("App"),
                   "<@" + common::to_string(b.id) + ">", false});
  }
  sort_by_label(out);
  keep_first(out, kBotCandidates);
  co_return out;
}

}  // namespace

state::Result<std::vector<CompletionItem>> complete_mentions(const manager::ClientCore& core,
                                                             const common::Uuid& account,
                                                             const common::Uuid& channel,
                                                             std::string_view prefix) {
  auto local = local_list(core, account, channel, prefix);
  if (!local) return std::unexpected(std::move(local).error());
  return std::move(local->first);
}

asio::awaitable<state::Result<std::string>> core_complete(std::shared_ptr<manager::ClientCore> core,
                                                          common::Uuid account,
                                                          common::Uuid channel,
                                                          std::string prefix) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both branches. They report failures in their return values, so an error from one
  // does not cancel the other, and each gets its own copy of the prefix.
  auto [people, bots] = co_await (directory_branch(core, account, channel, prefix) &&
                                  bot_branch(core, account, channel, prefix));
  if (!people) co_return std::unexpected(std::move(people).error());
  people->insert(people->end(), std::make_move_iterator(bots.begin()),
                 std::make_move_iterator(bots.end()));
  std::string out;
  codec::JsonWriter w(out);
  model::rest::write_completion_items(w, *people);
  co_return out;
}

}  // namespace talvenor::features::messages
