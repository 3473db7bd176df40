#pragma once
// Bringing accounts into the running core and keeping them: installing a newly signed-in account,
// restarting an account with a new session, choosing which accounts stay active, and the REST
// client of an account.
//
//   auto ok = install_account(core, record, me);                       // after a first sign-in
//   auto r = co_await restart_account(core, id, name, session, tokens); // a new session
//
// Thread rules: the synchronous operations may be called from any thread. The asynchronous ones
// run on the core's executor whatever executor awaits them, and hold no lock across a wait.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/oauth.hpp"
#include "engine/rest.hpp"
#include "manager/client_core.hpp"
#include "model/rest/me.hpp"
#include "state/session.hpp"

namespace talvenor::manager {

inline constexpr std::string_view kSessionKeyPrefix = "talvenor-session:";
// "talvenor-session:" and the account's identifier.
std::string session_key(const common::Uuid& account_id);

// Opens the new account's store, stores the profile in it, starts its runtime, writes
// "accounts.json", makes it current when none is, and tells the page (accountsChanged).
state::Result<void> install_account(ClientCore& core, state::AccountRecord record,
                                    std::optional<model::Me> me);

// What a restart keeps of the running account: its record, its runtime and its active channel.
struct SameUser {
  state::AccountRecord record;
  std::optional<engine::RuntimeHandle> runtime;
  std::optional<common::Uuid> active_channel;
};
// UnknownAccount as lookups; Invalid "another account" for another user or company.
state::Result<SameUser> check_same_user(const ClientCore& core, const common::Uuid& account_id,
                                        const common::Uuid& company_id,
                                        const common::Uuid& user_id);

// Replaces the account's runtime by one on the new session, at the account's place in the list.
// Without `tokens` the account must have a managed guest's lease or a session the service
// reported expired (else RuntimeStopped, and the running runtime is left running).
asio::awaitable<state::Result<void>> restart_account(std::shared_ptr<ClientCore> core,
                                                     common::Uuid account_id,
                                                     std::string display_name,
                                                     state::SessionCreated session,
                                                     std::optional<account::TokenSet> tokens);

// With auto_activate: the 20 most recently used accounts active, the others not. Sends without
// waiting; a full queue drops the command until the next call.
void update_active_runtimes(ClientCore& core);

// The account's record's managed_guest; UnknownAccount as lookups.
state::Result<bool> account_is_guest(const ClientCore& core, const common::Uuid& account_id);

// The account's REST client on its stored session: UnknownAccount as lookups, Account on a
// secret-store failure, SignInRequired without a stored session, Invalid without a chat service.
state::Result<engine::ApiClient> account_rest_client(const ClientCore& core,
                                                     const common::Uuid& account_id);

// Waits until the runtime has ended (or had already ended).
asio::awaitable<void> stop_runtime(engine::RuntimeHandle handle);

}  // namespace talvenor::manager
