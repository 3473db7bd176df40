#pragma once
// The calendar and Drive features address people by e-mail, the rest of the client by user id and
// channel membership. These look-ups bridge the two: a channel's people, their user records
// (stored first, then asked of the service one by one) and their lower-cased addresses.
//
//   auto ids = co_await resolve_channel_people(core, account, channel);
//   auto users = co_await fetch_users(core, account, *ids);
//   auto addresses = user_email_addresses(std::move(*users));
//
// Thread rules: coroutines on the core's executor. The locks (the account list's, then the
// account state's read lock) are taken for a copy only; store queries run after the account list
// is released, requests after every lock is. Nothing here writes to the store or keeps state.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "manager/client_core.hpp"
#include "model/user.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::calls {

inline constexpr std::uint32_t kChannelPeoplePage = 50;

// The channel's stored member list, or else the first page of its members at the service.
boost::asio::awaitable<state::Result<std::vector<common::Uuid>>> resolve_channel_people(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel);

// The stored users in list order, then those fetched from the service in the order of the
// missing ids; a user the service does not give is left out.
boost::asio::awaitable<state::Result<std::vector<model::User>>> fetch_users(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, std::vector<common::Uuid> ids);

// The e-mail with ASCII A to Z lowered; every other byte stays.
std::string own_address(std::string_view email);
std::vector<std::string> user_email_addresses(std::vector<model::User> users);
std::vector<model::User> order_users_by_ids(std::vector<common::Uuid> ids,
                                            std::vector<model::User> users);

}  // namespace talvenor::features::calls
