#pragma once
// The one routine that removes an account from this machine (sign-out, remote wipe, guest
// sign-out by the service, guest sync all use it), and the sign-out that tells the service first.
//
// The account leaves the list before anything else, so no command finds it any more. Then
// everything it left is deleted that can be: its guest lease and notification settings in
// "prefs.json", its secrets, its database files. What could not be deleted is named in a marker
// file of its own in "accounts" ("<id>.removal", never a key of the two JSON files, whose form is
// fixed) and deleted at the next start; only a removal that left nothing tells the page
// (accountsChanged).
//
//   auto r = co_await core_sign_out(core, account_id);   // null to the page on success
//
// Thread rules: both operations run on the core's executor whatever executor awaits them; no lock
// is held while the runtime stops or the service answers.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "manager/client_core.hpp"

namespace talvenor::manager {

// Removes the account: UnknownAccount when it is not listed (nothing changed), else the first
// failure after everything possible was deleted.
asio::awaitable<state::Result<void>> remove_account(std::shared_ptr<ClientCore> core,
                                                    common::Uuid account_id,
                                                    bool keep_suggestion);

// "<chat service URL text>|<the guest's user id>": the one form of a guest's signed-out mark, an
// identity having one user per company.
std::string guest_signed_out_marker(std::string_view service_url, const common::Uuid& user_id);

// A managed guest's sign-out recorded in "prefs.json" (its service and user), so that guest
// access does not sign it in again; nothing for other accounts. UnknownAccount as lookups.
state::Result<void> sign_out_guest_locally(ClientCore& core, const common::Uuid& account_id);

// Records a guest's sign-out, ends the session at the service (DELETE "/auth/session" with the
// account's bearer; any answer or none at all goes on) and removes the account locally.
asio::awaitable<state::Result<void>> core_sign_out(std::shared_ptr<ClientCore> core,
                                                   common::Uuid account_id);

// At start: deletes what earlier removals left, as their markers name it, skipping anything a
// listed account still uses; a marker goes once all it names is gone.
void finish_removals(ClientCore& core);

// The marker of an account's unfinished removal.
std::filesystem::path removal_marker_path(const std::filesystem::path& data_dir,
                                          const common::Uuid& account_id);

}  // namespace talvenor::manager
