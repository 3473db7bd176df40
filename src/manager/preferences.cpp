/*
 * Joins local settings with those of the service in one record, turns that record to and from
 * JSON, and takes an edited one back. server_prefs_snapshot makes the input of build_preferences,
 * and parse_preferences that of apply_preferences. Service values go a separate way, one account
 * at a time, through set_server_prefs.
 */
#include "manager/preferences.hpp"

#include <algorithm>

#include "model/rest/people.hpp"

namespace talvenor::manager {

AccountNotifyPrefs default_notify_prefs(const common::Uuid& account) {
  AccountNotifyPrefs prefs;
  prefs.account_id = account;
  return prefs;
}

std::optional<AccountServerPrefs> server_prefs_snapshot(const common::Uuid& account,
                                                        const std::optional<model::Me>& me) {
  if (!me) return std::nullopt;
  return AccountServerPrefs{account, me->prefs.keywords, me->prefs.mail_digest, me->prefs.timezone,
                            me->dnd_until};
}

Preferences build_preferences(const LocalPrefs& local, std::span<const common::Uuid> accounts,
                              std::span<const std::optional<AccountServerPrefs>> server) {
  Preferences out{local.theme, local.density, local.start_at_login, {}, {}};
  out.notifications.reserve(accounts.size());
  for (const common::Uuid& id : accounts) {
    auto stored = std::find_if(local.notifications.begin(), local.notifications.end(),
                               [&](const AccountNotifyPrefs& p) { return p.account_id == id; });
    out.notifications.push_back(stored != local.notifications.end() ? *stored
                                                                    : default_notify_prefs(id));
  }
  // Empty snapshots are dropped, so entries must be matched by account_id and not by index:
  // accounts A and B with only B known give two notification entries but one server entry.
  for (const auto& entry : server) {
    if (entry) out.server.push_back(*entry);
  }
  return out;
}

void apply_preferences(LocalPrefs& local, Preferences received) {
  local.theme = received.theme;
  local.density = received.density;
  local.start_at_login = received.start_at_login;
  // The whole list is replaced, so a stored entry of an account that `received` lacks is gone
  // afterwards.
  local.notifications = std::move(received.notifications);
}

codec::Result<Preferences> parse_preferences(std::string_view json) {
  return codec::parse_json_record<Preferences>(json);
}

codec::Result<AccountServerPrefs> parse_account_server_prefs(std::string_view json) {
  return codec::parse_json_record<AccountServerPrefs>(json);
}

std::string write_preferences_json(const Preferences& prefs) {
  std::string out;
  codec::write_json_record(prefs, out);
  return out;
}

// The coroutine starts only when awaited and holds references, so api and prefs must live until it
// ends. prefs.account_id is not sent: api alone decides whose settings change.
boost::asio::awaitable<state::Result<void>> set_server_prefs(const engine::ApiClient& api,
                                                             const AccountServerPrefs& prefs) {
  std::string body = model::rest::encode_prefs_body(
      model::Prefs{prefs.keywords, prefs.mail_digest, prefs.timezone});
  co_return co_await engine::send_json_request(api, net::http::verb::put, "/me/prefs",
                                               std::move(body));
}

}  // namespace talvenor::manager
