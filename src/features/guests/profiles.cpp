/*
 * Turns a guest session into secrets, a lease and an account on this device. The session first
 * leaves its access key and identity in the secret store, then the account list is searched for
 * the same user on the same server, and the outcome decides between a restart and a fresh install.
 * Each step returns its error at once and earlier writes are not rolled back. The device secret
 * and the lease are written before the account is installed or restarted, and listeners hear of
 * the change only after that has succeeded.
 */
#include "features/guests/profiles.hpp"

#include <algorithm>
#include <limits>

#include "features/guests/identity.hpp"
#include "features/guests/leases.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::features::guests {

namespace asio = boost::asio;
using state::CoreError;

std::string guest_device_key(const common::Uuid& device_id) {
  return std::string(kGuestDeviceKeyPrefix) + common::to_string(device_id);
}

asio::awaitable<state::Result<common::Uuid>> install_guest_profile(
    std::shared_ptr<manager::ClientCore> core, model::rest::GuestSession session,
    net::ServiceUrl service) {
  net::SecretStore& secrets = core->secrets();
  // The key name joins the service URL and the identity, so one identity on two servers keeps two
  // separate access keys.
  const std::string access_key_name = guest_identity_key(service.url, session.identity_id);
  auto stored_key = secrets.get(access_key_name);
  if (!stored_key) co_return std::unexpected(CoreError::from_account(stored_key.error()));
  // An empty optional means no key is stored yet. An unchanged key is not written again, which
  // spares the secret store a write on each reinstall.
  if (!*stored_key || **stored_key != session.access_key) {
    if (auto set = secrets.set(access_key_name, session.access_key); !set)
      co_return std::unexpected(CoreError::from_account(set.error()));
  }
  if (auto kept = remember_guest_identity(secrets, {service.url, session.identity_id, session.email});
      !kept)
    co_return std::unexpected(std::move(kept).error());

  std::optional<common::Uuid> existing;
  std::size_t count = 0;
  // Only the count and the matching id leave the callback, so nothing refers to the list once its
  // lock is released.
  core->with_list([&](std::span<manager::AccountEntry> list) {
    count = list.size();
    for (const manager::AccountEntry& e : list) {
      // The user id alone is not enough for a match: the record must also pass the server check
      // for this service.
      if (e.record.user_id == session.created.user_id &&
          is_guest_account_on_server(service, e.record)) {
        existing = e.record.id;
        break;
      }
    }
  });
  const common::Uuid id = existing.value_or(common::new_uuid_v7());
  // A new account goes after the present ones: with three in the list the position is 3, which
  // also picks its colour. The clamp keeps the narrowing cast from wrapping.
  const auto position = static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));

  auto issuer = net::validate_service_url(service.url + "/guest/identity/" +
                                          common::to_string(session.created.company.id));
  if (!issuer) co_return std::unexpected(CoreError::from_account(issuer.error()));

  // Only the install branch consumes this record. A restart passes on just the display name and
  // the created session, so the position and colour computed here do not reach an existing
  // account.
  state::AccountRecord record;
  record.id = id;
  record.email = session.email;
  record.display_name = session.display_name;
  record.company_name = session.created.company.name;
  record.company_id = session.created.company.id;
  record.company_logo = session.created.company.logo;
  record.company_color = std::string(manager::palette_colour(position));
  record.environment.issuer = std::move(*issuer);
  record.environment.talvenor = service;
  record.user_id = session.created.user_id;
  record.device_id = session.created.device_id;
  record.sub = common::to_string(session.identity_id);
  record.position = position;
  record.managed_guest = true;
  record.last_used = common::now_micros();

  if (auto set = secrets.set(guest_device_key(session.created.device_id), session.refresh_token);
      !set)
    co_return std::unexpected(CoreError::from_account(set.error()));

  manager::GuestLease lease{session.identity_id, session.access_until, {}};
  // A channel granted twice keeps the expiry of its last entry.
  for (const model::rest::GuestGrantSpec& grant : session.projects)
    lease.projects[grant.channel_id] = grant.expires_at;
  if (auto kept = store_guest_lease(*core, id, std::move(lease)); !kept)
    co_return std::unexpected(std::move(kept).error());

  if (existing) {
    auto restarted = co_await manager::restart_account(core, id, session.display_name,
                                                       std::move(session.created), std::nullopt);
    if (!restarted) co_return std::unexpected(std::move(restarted).error());
  } else {
    // install_account receives the record but not the session, so the session secret is stored
    // under the new id beforehand.
    if (auto set = secrets.set(manager::session_key(id), session.created.session); !set)
      co_return std::unexpected(CoreError::from_account(set.error()));
    if (auto installed = manager::install_account(*core, std::move(record), std::nullopt);
        !installed)
      co_return std::unexpected(std::move(installed).error());
  }
  core->emit(views::CoreEvent{views::event::AccountsChanged{core->build_accounts_view()}});
  co_return id;
}

asio::awaitable<state::Result<common::Uuid>> install_guest_session(
    std::shared_ptr<manager::ClientCore> core, model::rest::GuestSession session,
    net::ServiceUrl service) {
  // The lock object lives in this coroutine's frame, so it stays held across the whole
  // installation and is released on success and failure alike.
  auto held = co_await core->guest_state().state_lock.lock();
  core->guest_state().generation.fetch_add(1);
  // An asio awaitable starts lazily, so the installation begins only at the co_await below, with
  // the lock held and the generation raised.
  auto installing = install_guest_profile(core, std::move(session), std::move(service));
  co_return co_await std::move(installing);
}

}  // namespace talvenor::features::guests
