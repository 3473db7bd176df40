/*
 * Answers a typed query with one page of the service's hits as JSON. The query is parsed first,
 * then its author and channel terms become ids through the local store and a snapshot of the
 * account, and these go into the request path. What comes back is filtered, its users are gathered
 * for the render context, and the hits are built from the same snapshot. A term that resolves to
 * nothing gives an empty page, while a failing lookup, store or request gives an error.
 */
#include "features/messages/search/server_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "engine/rest.hpp"
#include "features/messages/search/hits.hpp"
#include "features/messages/search/query.hpp"
#include "features/messages/search/results.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "net/encoding.hpp"
#include "state/store_error.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::messages {
namespace {

namespace asio = boost::asio;

std::string no_hits(const std::string& typed) {
  return serialize_search_results({typed, "server", {}, false});
}

// The term must be lower-cased already. If several channels fit, the first in the map's order is
// taken.
std::optional<common::Uuid> find_channel_term(const state::AccountState& st,
                                              std::string_view term) {
  for (const auto& [id, c] : st.channels) {
    if ((c.name && *c.name == term) || common::to_string(id) == term ||
        common::to_lower(views::channel_label(c, st)) == term)
      return id;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<state::Result<std::string>> core_search_server(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, std::string typed) {
  const SearchQuery query =
      parse_search_query(typed, common::now_micros(), core->utc_offset_minutes());
  // This stands before the account lookup, so a query without words gets its empty page even when
  // the account could not be used.
  if (common::trim_white_space(query.text).empty()) co_return no_hits(typed);

  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  const state::AccountState snapshot = state::clone_account_state(*handle->state);

  std::string path = fmt::format("/search?q={}&limit={}", net::percent_encode(query.text),
                                 kServerSearchLimit);
  if (!query.from.empty()) {
    const std::string& term = query.from.front();
    auto users = handle->store->search_users(term, kAuthorCandidates);
    if (!users) co_return std::unexpected(state::core_error_of(users.error()));
    // The store only proposes candidates; the first that also passes author_matches_term, the test
    // the local filter uses, becomes the author.
    const auto author = std::find_if(users->begin(), users->end(), [&](const model::User& u) {
      return author_matches_term(u.display_name, u.email, term);
    });
    if (author == users->end()) co_return no_hits(typed);
    path += "&from=" + common::to_string(author->id);
  }
  if (!query.in.empty()) {
    const auto channel = find_channel_term(snapshot, query.in.front());
    if (!channel) co_return no_hits(typed);
    path += "&channel=" + common::to_string(*channel);
  }
  if (query.after) path += "&after=" + net::percent_encode(common::to_string(*query.after));
  if (query.before) path += "&before=" + net::percent_encode(common::to_string(*query.before));

  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto results = co_await engine::get_json<model::rest::SearchResults>(*api, std::move(path));
  if (!results) co_return std::unexpected(std::move(results).error());
  // The request carries no has: parameter, so that filter takes effect only here and a page can
  // end up shorter than the limit. It must run before the messages are moved out of the hits
  // below, since it reads them.
  retain_hits_matching(results->hits, query);

  std::vector<model::Message> messages;
  messages.reserve(results->hits.size());
  for (auto& hit : results->hits) messages.push_back(std::move(hit.message));
  std::vector<common::Uuid> ids;
  for (const auto& m : messages) views::collect_message_user_ids(m, ids);
  // unique drops only neighbouring duplicates, so the ids have to be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  views::RenderContext ctx = views::build_render_context(snapshot, nullptr, ids);
  auto stored = handle->store->load_users(ids);
  if (!stored) co_return std::unexpected(state::core_error_of(stored.error()));
  // Users from the store replace those the snapshot put into the context under the same id.
  for (auto& u : *stored) ctx.user_map.insert_or_assign(u.id, std::move(u));

  // More pages are reported by the service's cursor, whatever the filter removed, so an empty page
  // can still have more behind it.
  co_return serialize_search_results({typed, "server",
                                      build_search_hit_views(account, snapshot, ctx, query.text,
                                                             messages),
                                      results->next_cursor.has_value()});
}

}  // namespace talvenor::features::messages
