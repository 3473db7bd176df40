/*
 * Assembles one JSON text from the accounts, the active account, a pending guest sign-in and, when
 * there is one, an invitation. guest_ui_context_json walks the account list inside the core's list
 * and preferences callbacks and lets guest_ui_context_value turn each entry into an object or
 * leave it out. The rest is read after both callbacks have returned, and a pending sign-in that
 * fails to read ends the call before the invitation is taken.
 */
#include "features/guests/ui_context.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "codec/json_value.hpp"
#include "features/guests/identity.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::guests {

using codec::JsonValue;

namespace {

JsonValue uuid_value(const common::Uuid& id) { return JsonValue(common::to_string(id)); }

// None for a managed guest whose lease has passed.
std::optional<JsonValue> guest_ui_context_value(const manager::AccountEntry& entry,
                                                const manager::LocalPrefs& prefs,
                                                common::Timestamp now) {
  const state::AccountRecord& r = entry.record;
  const auto lease = prefs.guest_leases.find(r.id);
  const bool leased = lease != prefs.guest_leases.end();
  // A lease that ends exactly now has passed. A managed guest with no lease entry, or with a lease
  // that has no end, is still listed; an account that is not a managed guest is listed whatever
  // its lease says.
  if (r.managed_guest && leased && lease->second.until && *lease->second.until <= now)
    return std::nullopt;
  state::ConnectionState connection;
  {
    // Only the connection is copied under the entry's lock, so the JSON is built without holding
    // it.
    std::shared_lock lock(entry.runtime_state->lock);
    connection = entry.runtime_state->value.connection;
  }
  JsonValue::Object o;
  // Null stands both for no lease and for a lease without an end.
  o.emplace_back("access_until", leased && lease->second.until
                                     ? JsonValue(common::to_string(*lease->second.until))
                                     : JsonValue());
  o.emplace_back("company_name", JsonValue(r.company_name));
  o.emplace_back("connection", JsonValue(state::connection_state_text(connection)));
  o.emplace_back("email", JsonValue(r.email));
  o.emplace_back("guest", JsonValue(r.managed_guest));
  o.emplace_back("id", uuid_value(r.id));
  o.emplace_back("name", JsonValue(r.display_name));
  o.emplace_back("server", r.environment.talvenor ? JsonValue(r.environment.talvenor->url)
                                                  : JsonValue());
  return JsonValue::object(std::move(o));
}

}  // namespace

state::Result<std::string> guest_ui_context_json(
    manager::ClientCore& core, const std::function<std::optional<std::string>()>& take_invitation) {
  JsonValue::Array accounts;
  // Read once, so that every lease in the walk is measured against the same moment.
  const common::Timestamp now = core.now();
  core.with_list([&](std::span<manager::AccountEntry> list) {
    core.with_prefs([&](const manager::LocalPrefs& prefs) {
      for (const manager::AccountEntry& e : list)
        if (auto v = guest_ui_context_value(e, prefs, now)) accounts.push_back(std::move(*v));
    });
  });
  auto pending = read_pending_guest_login(core.secrets());
  if (!pending) return std::unexpected(std::move(pending).error());
  JsonValue::Object o;
  o.emplace_back("accounts", JsonValue(std::move(accounts)));
  // This id is not checked against the accounts gathered above.
  const auto active = core.current_account();
  o.emplace_back("active_id", active ? uuid_value(*active) : JsonValue());
  // Stays null when no guest sign-in is pending, so the key is present either way.
  JsonValue login;
  if (*pending) {
    login = JsonValue::object({{"challenge_id", uuid_value((*pending)->challenge_id)},
                               {"email", JsonValue((*pending)->email)},
                               {"server", JsonValue((*pending)->server)}});
  }
  o.emplace_back("pending_login", std::move(login));
  if (auto invitation = take_invitation()) o.emplace_back("invitation", JsonValue(std::move(*invitation)));
  std::string text;
  codec::write_json_value_tree(JsonValue::object(std::move(o)), text);
  return text;
}

}  // namespace talvenor::features::guests
