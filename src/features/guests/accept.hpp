#pragma once
// Accepting a guest invitation with an account the installation already holds: the invitation
// goes to the service with this installation's identity and, for a company account, the account's
// own access token as proof of who accepts; the guest session it answers is installed as after a
// guest sign-in.
//
//   auto opened = co_await run_guest_accept(core, alice, request);
//   // request {"request":{"invitation":"…"}} → {"account_id":…,"channel_id":…}
//
// Thread rules: runs in its caller's task on the core's executor and holds the core's linked
// sync lock (asynchronous) from the start until the session is installed.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

// The request's `request` (missing or null: {}) with `installation_id`, `device` and
// `identity_token` (null for a managed guest) set, POST /guests/accept on the account's client.
boost::asio::awaitable<state::Result<std::string>> run_guest_accept(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, codec::JsonValue request);

}  // namespace talvenor::features::guests
