#pragma once
// Turning a guest profile the service handed over (a `GuestSession`) into a local managed guest
// account: its access key and refresh secret kept, its identity remembered, its lease stored, and
// either a new account installed or the guest user's existing account restarted on the new
// session. Reinstalling one guest user never makes a second account.
//
//   auto id = co_await install_guest_session(core, session, service);   // after a guest sign-in
//
// Thread rules: install_guest_profile runs with the core's guest state lock held by its caller
// (the discovery holds it per page); install_guest_session takes that lock itself and raises the
// guest state generation first, so a discovery page fetched earlier is dropped. The account-list
// lock is taken only for single look-ups, never across a wait.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "model/rest/guests.hpp"
#include "net/service_url.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

inline constexpr std::string_view kGuestDeviceKeyPrefix = "guest-device:";

// "guest-device:" and the hyphenated device id: where a guest account's refresh secret lives.
std::string guest_device_key(const common::Uuid& device_id);

// The local account id of the installed or restarted profile. What was done before a failure
// stays done. The caller holds the guest state lock.
boost::asio::awaitable<state::Result<common::Uuid>> install_guest_profile(
    std::shared_ptr<manager::ClientCore> core, model::rest::GuestSession session,
    net::ServiceUrl service);

// Takes the guest state lock, raises the generation, installs, releases.
boost::asio::awaitable<state::Result<common::Uuid>> install_guest_session(
    std::shared_ptr<manager::ClientCore> core, model::rest::GuestSession session,
    net::ServiceUrl service);

}  // namespace talvenor::features::guests
