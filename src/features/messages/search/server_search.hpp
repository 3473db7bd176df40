#pragma once
// The server search: one page of the service's hits for a typed query, with the from: and in:
// operators resolved locally to an author and a channel, and the date and attachment filters
// applied again to what the service returns. Operators alone never reach the service.
//
//   auto json = co_await core_search_server(core, account, "deploy notes after:2024-01-05");
//   // GET /api/v1/search?q=deploy%20notes&limit=50&after=2024-01-05T00%3A00%3A00Z
//
// Thread rules: a coroutine on the core's executor; it works on a snapshot of the account state
// and holds no lock while it waits for the service.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::messages {

inline constexpr std::uint32_t kServerSearchLimit = 50;
// Users of the local store looked at for a from: term.
inline constexpr std::uint64_t kAuthorCandidates = 20;

// The JSON of SearchResultsView with the source "server".
boost::asio::awaitable<state::Result<std::string>> core_search_server(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, std::string query);

}  // namespace talvenor::features::messages
