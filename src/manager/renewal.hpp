#pragma once
// Renewing a session the service declared expired, without the user: the account presents a fresh
// access token of its identity provider to "/auth/session" and is restarted with the new session.
// The renewal gives up as soon as the account stops counting as expired (a sign-out, a removal,
// any other session report of its runtime): it checks before it asks for a session and again once
// the answer is in, and a session it got too late is revoked at the service, never used.
//
//   if (core.upkeep().begin_renewal(id)) asio::co_spawn(ex, renew_session(core_ptr, id), detached);
//
// The requests that make and end a service session live here too; the sign-in uses the same.
//
// Thread rules: the renewal is a task of its own on the core's executor, never on the runtime that
// reported the expiry; it holds no lock across a request.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "manager/local_prefs.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/guests.hpp"
#include "net/http_client.hpp"
#include "state/account_record.hpp"
#include "state/core_error.hpp"
#include "state/environment.hpp"
#include "state/session.hpp"

namespace talvenor::manager {

class ClientCore;

inline constexpr std::uint64_t kSessionBodyLimit = 16777216;

// One POST /auth/session with the identity provider's access token as the bearer and
// {"issuer","device"} as the body; the service client's own headers are not sent.
boost::asio::awaitable<state::Result<state::SessionCreated>> create_session(
    net::HttpClient& http, const net::ServiceUrl& service, std::string_view issuer,
    const model::rest::DeviceInfo& device, std::string access_token);

// DELETE /auth/session with the session's own token. True when the service is done with it
// (2xx, or 401 for a session it no longer knows); anything else is only reported.
boost::asio::awaitable<bool> revoke_session(const engine::ApiClient& api);

// The same user of the same company; the device may differ.
bool same_identity(const state::AccountRecord& record, const state::SessionCreated& session);

// What the account path asks of the core.
struct RenewalTarget {
  state::AccountRecord record;
  // The account's identity-provider access token (cached while it lives long enough); empty
  // when the account has no token state.
  std::function<boost::asio::awaitable<state::Result<std::string>>()> access_token;
};
struct RenewalSteps {
  // The account check: UnknownAccount for an unlisted account or a guest past its lease.
  std::function<state::Result<RenewalTarget>(const common::Uuid&)> find;
  std::function<bool(const common::Uuid&)> still_expired;
  std::function<model::rest::DeviceInfo()> device;
  std::shared_ptr<net::HttpClient> http;
  // Installs the new session: stores its token, saves the record, replaces the runtime.
  std::function<boost::asio::awaitable<state::Result<void>>(
      std::string display_name, state::SessionCreated session, common::Uuid id)>
      restart;
};

// The account path of a renewal, from the account check to the restart.
boost::asio::awaitable<state::Result<void>> renew_account_session(common::Uuid id,
                                                                  RenewalSteps steps);

// A managed guest's new session, as POST /guest/refresh answers it.
using model::rest::GuestGrantSpec;
using model::rest::GuestSession;
using model::rest::guest_session_from_value;
// The lease the answer grants: its identity, each project's end and the access end.
GuestLease guest_lease_of(const GuestSession& session);
// "guest-device:" and the device's identifier: where a guest's device secret is kept.
std::string guest_device_key(const common::Uuid& device_id);

// What the guest path asks of the core.
struct GuestRenewalSteps {
  std::function<state::Result<state::AccountRecord>(const common::Uuid&)> find;
  std::function<bool(const common::Uuid&)> still_expired;
  std::function<state::Result<std::optional<std::string>>(const std::string& key)> read_secret;
  std::function<state::Result<void>(const std::string& key, const std::string& value)>
      write_secret;
  std::shared_ptr<net::HttpClient> http;
  // Replaces the account's guest lease and saves the preferences.
  std::function<state::Result<void>(const common::Uuid&, GuestLease)> store_lease;
  std::function<boost::asio::awaitable<state::Result<void>>(
      std::string display_name, state::SessionCreated session, common::Uuid id)>
      restart;
};

// The guest path: the stored device secret buys a new session; nothing is revoked on this path.
boost::asio::awaitable<state::Result<void>> renew_guest_session(common::Uuid id,
                                                                GuestRenewalSteps steps);

// The renewal task the runtime hooks start for an account they marked expired and renewing: the
// guest or the account path, then finish_renewal.
boost::asio::awaitable<void> renew_session(std::shared_ptr<ClientCore> core, common::Uuid id);

// The end of every renewal: a success leaves the expired sessions, a failure is logged ("expired
// session renewal failed"); the account no longer counts as renewing, and the rail is told.
void finish_renewal(ClientCore& core, const common::Uuid& id, const state::Result<void>& result);

}  // namespace talvenor::manager
