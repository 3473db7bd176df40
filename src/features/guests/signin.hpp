#pragma once
// Signing a guest in: the two steps of a mailed code (startLogin asks the service for it and keeps
// the pending login, verifyLogin answers it and installs the guest account), the access-key
// bootstrap that brings back an identity's accounts without a code, and what both need of the
// linked guests: taking a guest session the service answered in as a local managed guest account.
//
//   auto sent = co_await run_guest_sign_in(core, "startLogin", request);  // {"challenge_id":…}
//   auto in = co_await run_guest_sign_in(core, "verifyLogin", request);   // {"account_id":…,…}
//
// Thread rules: every operation runs in its caller's task on the core's executor. verifyLogin and
// bootstrap hold the core's linked sync lock (asynchronous) for their main part; startLogin takes
// none. The account-list lock is held only to copy records, never across a wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/guests.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

// How long a mailed code stays answerable.
inline constexpr std::int64_t kPendingLoginMicros = 900'000'000;

// The device description as the body of a guest request carries it.
codec::JsonValue guest_device_value(const model::rest::DeviceInfo& device);

// A guest session the service answered (verification or acceptance), taken in: decoded (Protocol
// "invalid guest response"), the guest user's signed-out mark cleared, the session installed.
struct AdoptedSession {
  common::Uuid account;
  std::optional<common::Uuid> entry_project;
};
boost::asio::awaitable<state::Result<AdoptedSession>> adopt_guest_session(
    std::shared_ptr<manager::ClientCore> core, codec::JsonValue answer, net::ServiceUrl service);

// "startLogin", "verifyLogin" or "bootstrap" on the parsed request {"server":…,"request":{…}}.
boost::asio::awaitable<state::Result<std::string>> run_guest_sign_in(
    std::shared_ptr<manager::ClientCore> core, std::string action, codec::JsonValue request);

}  // namespace talvenor::features::guests
