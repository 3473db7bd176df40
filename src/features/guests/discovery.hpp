#pragma once
// The paged exchange behind the linked guest sync and the guest bootstrap: the request is posted
// page by page (five profiles a page, at most 40 pages), and each answer page is applied to the
// local guest accounts at once: ended accounts purged, leases and granted channels brought in
// line (channels no longer granted revoked), new profiles installed.
//
//   auto done = co_await run_guest_discovery(core, server, request, client, "/guests/linked", gen);
//   // RuntimeStopped: a profile was installed since `gen` was noted; the caller tries again
//
// Thread rules: runs on the core's executor. A page is fetched with no lock held, then applied
// under the guest state lock (the account-list and preferences locks only for single look-ups).
// Pages applied before a failure stay applied.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "model/rest/guests.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

inline constexpr std::uint64_t kDiscoveryPageSize = 5;
inline constexpr std::size_t kDiscoveryPageLimit = 40;
inline constexpr std::size_t kDiscoveryIdLimit = 200;

// Protocol "guest discovery page exceeds bounds" or "guest discovery cursor did not advance" for a
// page that may not be applied; `previous` is the last cursor seen.
state::Result<void> check_discovery_page(const model::rest::GuestLinkedAccounts& page,
                                         const std::optional<common::Uuid>& previous);

boost::asio::awaitable<state::Result<void>> run_guest_discovery(
    std::shared_ptr<manager::ClientCore> core, net::ServiceUrl server, codec::JsonValue request,
    engine::ApiClient client, std::string path, std::uint64_t generation);

}  // namespace talvenor::features::guests
