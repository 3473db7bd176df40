/*
 * Answers from local data first and goes to the network only for what is absent there. Each
 * look-up copies what it needs inside a visit_entry callback and is out of it before it queries
 * the store or awaits a request; an account that visit_entry does not find becomes the
 * unknown-account error. The other functions only transform lists already in memory. fetch_users
 * puts stored users ahead of fetched ones, so order_users_by_ids is what brings them back into the
 * order of the ids.
 */
#include "features/calls/people.hpp"

#include <algorithm>
#include <shared_mutex>

#include "engine/rest.hpp"
#include "features/channels/members.hpp"
#include "manager/accounts.hpp"
#include "state/store_error.hpp"

namespace talvenor::features::calls {

using state::CoreError;

boost::asio::awaitable<state::Result<std::vector<common::Uuid>>> resolve_channel_people(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel) {
  std::vector<common::Uuid> stored;
  // The member list is copied while the read lock is held, because the iterator points into a map
  // that may change afterwards. A channel not in the map leaves `stored` empty and is no error
  // here.
  const bool listed = core->visit_entry(account, [&](const manager::AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    auto it = e.runtime_state->value.channels.find(channel);
    if (it != e.runtime_state->value.channels.end()) stored = it->second.members;
  });
  if (!listed) co_return std::unexpected(CoreError::unknown_account());
  // Empty stands for both an unknown channel and one without stored members; either way the
  // service is asked.
  if (!stored.empty()) co_return stored;
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto page = co_await channels::fetch_member_page(std::move(*api), channel, kChannelPeoplePage);
  if (!page) co_return std::unexpected(std::move(page).error());
  std::vector<common::Uuid> out;
  out.reserve(page->members.size());
  for (const auto& m : page->members) out.push_back(m.user);
  co_return out;
}

boost::asio::awaitable<state::Result<std::vector<model::User>>> fetch_users(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account,
    std::vector<common::Uuid> ids) {
  // Only the store's handle is taken under the account list's lock; the queries run after.
  std::shared_ptr<store::Store> db;
  const bool listed =
      core->visit_entry(account, [&](const manager::AccountEntry& e) { db = e.store; });
  if (!listed) co_return std::unexpected(CoreError::unknown_account());
  std::vector<model::User> users;
  // Without a store every id counts as missing and is requested.
  if (db) {
    for (const common::Uuid& id : ids) {
      // Queried one id at a time; a store error ends the whole look-up, unlike a failed request
      // further down.
      auto found = db->load_users(std::span(&id, 1));
      if (!found) co_return std::unexpected(state::core_error_of(found.error()));
      for (model::User& u : *found) users.push_back(std::move(u));
    }
  }
  // With ids a, b, c and only b stored, `missing` is a, c and the result b, a, c.
  std::vector<common::Uuid> missing;
  for (const common::Uuid& id : ids)
    if (std::none_of(users.begin(), users.end(), [&](const model::User& u) { return u.id == id; }))
      missing.push_back(id);
  if (missing.empty()) co_return users;
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  for (const common::Uuid& id : missing) {
    std::string path = "/users/" + common::to_string(id);
    auto fetched = co_await engine::get_json<model::User>(*api, std::move(path));
    // A failed request is skipped, so the result can be shorter than `ids`.
    if (fetched) users.push_back(std::move(*fetched));
  }
  co_return users;
}

std::string own_address(std::string_view email) {
  std::string out(email);
  // The explicit range keeps the result independent of the locale and leaves the bytes of
  // multi-byte UTF-8 characters alone.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> user_email_addresses(std::vector<model::User> users) {
  std::vector<std::string> out;
  out.reserve(users.size());
  for (const model::User& u : users) out.push_back(own_address(u.email));
  return out;
}

std::vector<model::User> order_users_by_ids(std::vector<common::Uuid> ids,
                                            std::vector<model::User> users) {
  std::vector<model::User> out;
  for (const common::Uuid& id : ids) {
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const model::User& u) { return u.id == id; });
    // Copied rather than moved, so that an id listed twice finds its user intact the second time.
    if (it != users.end()) out.push_back(*it);
  }
  return out;
}

}  // namespace talvenor::features::calls
