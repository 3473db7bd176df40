#pragma once
// The record the preferences dialog reads and writes in one piece: this device's appearance and
// notification settings joined with, read-only, each account's preferences at the service. It
// travels to the user interface as compact JSON with camelCase keys; what comes back is applied
// to the local preferences (the server part is read, must be valid, and is not used: those
// values change only through set_server_prefs).
//
//   auto prefs = build_preferences(local, account_ids, server);   // under the core's locks
//   auto back = parse_preferences(json);                           // "missing field `server`"…
//   if (back) apply_preferences(local, std::move(*back));          // then save and announce
//
// Plain values, no shared state: the core takes its locks around building and applying.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "manager/local_prefs.hpp"
#include "model/rest/me.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

// The part of the service's own preferences of the signed-in user that the dialog shows.
struct AccountServerPrefs {
  common::Uuid account_id;
  std::vector<std::string> keywords;  // notify like a mention
  bool mail_digest = false;           // missed mentions mailed as a digest
  std::optional<std::string> timezone;
  std::optional<common::Timestamp> dnd_until;  // the do-not-disturb set at the service
  friend bool operator==(const AccountServerPrefs&, const AccountServerPrefs&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountServerPrefs, (),
                      (account_id, keywords, mail_digest, timezone, dnd_until))

struct Preferences {
  Theme theme = Theme::System;
  Density density = Density::Comfortable;
  bool start_at_login = false;
  std::vector<AccountNotifyPrefs> notifications;  // one per account when built
  std::vector<AccountServerPrefs> server;         // accounts whose signed-in user is known
  friend bool operator==(const Preferences&, const Preferences&) = default;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (theme, density, start_at_login, notifications, server))

// The settings of an account that has none stored: everything on, all messages, no schedule.
AccountNotifyPrefs default_notify_prefs(const common::Uuid& account);

// None while the account's signed-in user is not known.
std::optional<AccountServerPrefs> server_prefs_snapshot(const common::Uuid& account,
                                                        const std::optional<model::Me>& me);

// `server` holds the snapshot of each account in `accounts`, index for index. Every account gets
// its first stored notification entry or the defaults; entries of other accounts are left out.
Preferences build_preferences(const LocalPrefs& local, std::span<const common::Uuid> accounts,
                              std::span<const std::optional<AccountServerPrefs>> server);

// Theme, density and start at login taken over, the notification list replaced as received.
void apply_preferences(LocalPrefs& local, Preferences received);

// From the JSON text, so that a key given twice is seen ("duplicate field `server`").
codec::Result<Preferences> parse_preferences(std::string_view json);
codec::Result<AccountServerPrefs> parse_account_server_prefs(std::string_view json);
std::string write_preferences_json(const Preferences& prefs);

// PUT /me/prefs {"keywords":[…],"mail_digest":…[,"timezone":…]}; the do-not-disturb end is not
// sent. One send; a 2xx answer is success and its body is not read.
boost::asio::awaitable<state::Result<void>> set_server_prefs(const engine::ApiClient& api,
                                                             const AccountServerPrefs& prefs);

}  // namespace talvenor::manager

namespace talvenor::codec {
template <>
struct RecordTraits<manager::AccountServerPrefs> {
  static constexpr auto spec = record_spec("AccountServerPrefs", camel_case_keys);
};
template <>
struct RecordTraits<manager::Preferences> {
  static constexpr auto spec = record_spec("Preferences", camel_case_keys);
};
}  // namespace talvenor::codec
