/*
 * Replaces an expired session with a new one and restarts the account on it. renew_session picks
 * the path: account_steps or guest_steps wraps the core in callbacks, and renew_account_session or
 * renew_guest_session reaches the core only through them. The first trades an access token for a
 * session, the second a stored device secret for a session, a new secret and a lease. Both ask
 * still_expired again after waiting, because the account may have changed meanwhile.
 * finish_renewal then closes the attempt, whatever its result.
 */
#include "manager/renewal.hpp"

#include "manager/sign_in.hpp"

#include "codec/error.hpp"
#include "common/log.hpp"
#include "engine/rest_error.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::manager {
namespace {

namespace asio = boost::asio;
using state::CoreError;

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";

}  // namespace

// Borrows http, service, issuer and device across its awaits, so the caller must keep them alive
// until it ends. access_token serves for this one request; the session it is traded for comes in
// the answer.
asio::awaitable<state::Result<state::SessionCreated>> create_session(
    net::HttpClient& http, const net::ServiceUrl& service, std::string_view issuer,
    const model::rest::DeviceInfo& device, std::string access_token) {
  net::HttpRequest req{net::http::verb::post, engine::api_url(service.url, "/auth/session")};
  engine::bearer_auth(req, access_token);
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept", "application/json");
  req.body = state::write_session_request(issuer, device);
  auto resp = co_await http.send(req);
  if (!resp) co_return std::unexpected(CoreError::network(resp.error().message));
  const unsigned status = resp->status();
  // The body is read before the status is judged, because error_from_response needs it too;
  // kSessionBodyLimit applies to both cases.
  auto body = co_await net::read_body_limited(*resp, kSessionBodyLimit);
  if (!body) co_return std::unexpected(CoreError::network(net::fmt_account_error(body.error())));
  if (status < 200 || status > 299)
    co_return std::unexpected(
        engine::error_from_response(static_cast<std::uint16_t>(status), *body));
  auto session = state::parse_session_created(*body);
  if (!session)
    co_return std::unexpected(
        CoreError::protocol("REST body: " + codec::fmt_decode_error(session.error())));
  co_return std::move(*session);
}

asio::awaitable<bool> revoke_session(const engine::ApiClient& api) {
  net::HttpRequest req{net::http::verb::delete_, engine::api_url(api, "/auth/session")};
  engine::apply_auth_headers(api, req);
  auto resp = co_await api.http_client->send(req);
  if (!resp) co_return false;
  const unsigned status = resp->status();
  // 401 counts as ended, since the service no longer accepts that session; no answer or another
  // status gives false.
  co_return (status >= 200 && status <= 299) || status == 401;
}

bool same_identity(const state::AccountRecord& record, const state::SessionCreated& session) {
  return session.user_id == record.user_id && session.company.id == record.company_id;
}

asio::awaitable<state::Result<void>> renew_account_session(common::Uuid id, RenewalSteps steps) {
  auto target = steps.find(id);
  if (!target) co_return std::unexpected(std::move(target).error());
  // account_steps leaves this function empty when the entry has no token state, so there is
  // nothing to get a token from.
  if (!target->access_token) co_return std::unexpected(CoreError::sign_in_required());
  auto token = co_await target->access_token();
  if (!token) co_return std::unexpected(std::move(token).error());
  // Cleared only after the await, because the lambda's coroutine reads its capture through this
  // function object. Clearing it lets go of the token state before the requests that follow.
  target->access_token = nullptr;
  if (!steps.still_expired(id)) co_return std::unexpected(CoreError::runtime_stopped());

  const state::AccountRecord& record = target->record;
  const model::rest::DeviceInfo device = steps.device();
  auto url = state::talvenor_service_url(record);
  if (!url) co_return std::unexpected(std::move(url).error());
  auto session = co_await create_session(*steps.http, *url, record.environment.issuer.url,
                                      device, std::move(*token));
  if (!session) co_return std::unexpected(std::move(session).error());
  if (!same_identity(record, *session)) {
    // Nobody will ever use a session of another identity, so it is not left open either.
    const engine::ApiClient other{*url, session->session, steps.http};
    co_await revoke_session(other);
    co_return std::unexpected(CoreError::invalid("renewed session identity mismatch"));
  }
  if (!steps.still_expired(id)) {
    // Signed out or removed while the request ran: the new session must not outlive it.
    auto again = state::talvenor_service_url(record);
    if (!again) co_return std::unexpected(std::move(again).error());
    // Carries the new session, so the DELETE ends that one and not the account's old one.
    const engine::ApiClient api{*again, session->session, steps.http};
    co_await revoke_session(api);
    co_return std::unexpected(CoreError::runtime_stopped());
  }
  co_return co_await steps.restart(record.display_name, std::move(*session), id);
}

GuestLease guest_lease_of(const GuestSession& session) {
  GuestLease lease;
  lease.identity_id = session.identity_id;
  lease.until = session.access_until;
  // Keyed by channel: if one is listed twice, the later grant wins, so C until 10 followed by C
  // until 5 leaves 5.
  for (const GuestGrantSpec& grant : session.projects) lease.projects[grant.channel_id] = grant.expires_at;
  return lease;
}

// The prefix is one of kRemovableKeyPrefixes. Under another one, parse_marker would drop a key
// that a removal left behind, and it would not be deleted at the next start.
std::string guest_device_key(const common::Uuid& device_id) {
  return "guest-device:" + common::to_string(device_id);
}

asio::awaitable<state::Result<void>> renew_guest_session(common::Uuid id,
                                                         GuestRenewalSteps steps) {
  auto record = steps.find(id);
  if (!record) co_return std::unexpected(std::move(record).error());
  // Asked first because renew_session may have waited for the guest lock while a guest sign-in
  // replaced the session.
  if (!steps.still_expired(id)) co_return std::unexpected(CoreError::runtime_stopped());
  const std::string key = guest_device_key(record->device_id);
  auto secret = steps.read_secret(key);
  if (!secret) co_return std::unexpected(std::move(secret).error());
  if (!*secret) co_return std::unexpected(CoreError::sign_in_required());
  auto url = state::talvenor_service_url(*record);
  if (!url) co_return std::unexpected(std::move(url).error());
  // The client gets no session; the refresh token in the body stands for the device instead.
  const engine::ApiClient api{*url, std::nullopt, steps.http};
  std::optional<codec::JsonValue> body = codec::JsonValue::object(
      {{"device_id", codec::JsonValue(common::to_string(record->device_id))},
       {"refresh_token", codec::JsonValue(std::move(**secret))}});
  auto answer = co_await engine::send_with_retry(api, "POST", "/guest/refresh", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto session = guest_session_from_value(std::move(*answer));
  if (!session)
    co_return std::unexpected(CoreError::protocol(codec::fmt_decode_error(session.error())));
  // Checked before anything is stored, so that a removal during the request does not get its
  // secret and lease written back.
  if (!steps.still_expired(id)) co_return std::unexpected(CoreError::runtime_stopped());
  // The restart takes the answer's device as the account's, so its secret is kept under that
  // device: the next refresh and the linked sync read it there.
  if (auto written = steps.write_secret(guest_device_key(session->created.device_id),
                                        session->refresh_token);
      !written)
    co_return std::unexpected(std::move(written).error());
  // The order is secret, lease, restart: a failed write returns early, so the account is not
  // restarted on a session whose secret or lease was not stored.
  if (auto stored = steps.store_lease(id, guest_lease_of(*session)); !stored)
    co_return std::unexpected(std::move(stored).error());
  co_return co_await steps.restart(session->display_name, std::move(session->created), id);
}

void finish_renewal(ClientCore& core, const common::Uuid& id, const state::Result<void>& result) {
  if (result) {
    core.upkeep().clear_expired(id);
  } else {
    common::log_event(common::LogLevel::Warn, kLogTarget, "expired session renewal failed",
                      {{"account", common::to_string(id)},
                       {"error", state::fmt_core_error(result.error())}});
  }
  // Runs after success and failure alike, or the renewal would stay open. It also comes before the
  // event, so that the view is built from the final state; after a failure the expired mark is
  // still set.
  core.upkeep().end_renewal(id);
  core.emit(views::CoreEvent{views::event::AccountsChanged{core.build_accounts_view()}});
}

namespace {

// The callbacks hold the core by value and so keep it alive across the awaits. restart is a
// coroutine lambda that reads its capture through the callback object, so steps must outlive it,
// which renew_account_session ensures by taking steps by value.
RenewalSteps account_steps(const std::shared_ptr<ClientCore>& core) {
  RenewalSteps steps;
  steps.find = [core](const common::Uuid& id) -> state::Result<RenewalTarget> {
    std::optional<RenewalTarget> target;
    std::shared_ptr<account::TokenState> tokens;
    // Only copies out the record and the shared token state; the wait for a token comes later,
    // outside the visit. target stays empty when the id is not found.
    core->visit_entry(id, [&](const AccountEntry& e) {
      target.emplace(RenewalTarget{e.record, nullptr});
      tokens = e.token_state;
    });
    if (!target) return std::unexpected(CoreError::unknown_account());
    if (tokens) {
      target->access_token = [tokens]() -> asio::awaitable<state::Result<std::string>> {
        co_return co_await tokens->valid_access_token();
      };
    }
    return std::move(*target);
  };
  steps.still_expired = [core](const common::Uuid& id) { return core->upkeep().is_expired(id); };
  steps.device = [core] { return device_info(core->config()); };
  steps.http = core->http_client();
  steps.restart = [core](std::string name, state::SessionCreated session,
                         common::Uuid id) -> asio::awaitable<state::Result<void>> {
    co_return co_await restart_account(core, id, std::move(name), std::move(session),
                                       std::nullopt);
  };
  return steps;
}

GuestRenewalSteps guest_steps(const std::shared_ptr<ClientCore>& core) {
  GuestRenewalSteps steps;
  steps.find = [core](const common::Uuid& id) { return core->find_active_account(id); };
  steps.still_expired = [core](const common::Uuid& id) { return core->upkeep().is_expired(id); };
  // Keeps three outcomes apart: a store error, no value, and the secret. renew_guest_session turns
  // only the second into sign_in_required.
  steps.read_secret = [core](const std::string& key) -> state::Result<std::optional<std::string>> {
    auto value = core->secrets().get(key);
    if (!value) return std::unexpected(CoreError::from_account(std::move(value).error()));
    return std::move(*value);
  };
  steps.write_secret = [core](const std::string& key, const std::string& value) -> state::Result<void> {
    auto written = core->secrets().set(key, value);
    if (!written) return std::unexpected(CoreError::from_account(std::move(written).error()));
    return {};
  };
  steps.http = core->http_client();
  steps.store_lease = [core](const common::Uuid& id, GuestLease lease) {
    // The lease is replaced whole, so grants missing from the new answer do not linger.
    core->change_prefs([&](LocalPrefs& p) { p.guest_leases[id] = std::move(lease); });
    return core->save_prefs();
  };
  steps.restart = [core](std::string name, state::SessionCreated session,
                         common::Uuid id) -> asio::awaitable<state::Result<void>> {
    co_return co_await restart_account(core, id, std::move(name), std::move(session),
                                       std::nullopt);
  };
  return steps;
}

}  // namespace

asio::awaitable<void> renew_session(std::shared_ptr<ClientCore> core, common::Uuid id) {
  state::Result<void> result;
  // A failed lookup becomes the result instead of an early return, so that finish_renewal still
  // runs and ends the renewal.
  auto guest = account_is_guest(*core, id);
  if (!guest) {
    result = std::unexpected(std::move(guest).error());
  } else if (*guest) {
    // Never beside a guest sign-in or linked sync, which may replace the same session.
    auto held = co_await core->guest_state().sync_lock.lock();
    // held keeps the lock through the restart and frees it at the end of this branch, before
    // finish_renewal.
    result = co_await renew_guest_session(id, guest_steps(core));
  } else {
    result = co_await renew_account_session(id, account_steps(core));
  }
  finish_renewal(*core, id, result);
}

}  // namespace talvenor::manager
