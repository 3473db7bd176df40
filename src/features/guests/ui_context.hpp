#pragma once
// The one snapshot the page reads to present guest access: every account that counts (a managed
// guest only while its lease lasts) with its guest flag, service, lease end and connection, the
// active account, the guest sign-in waiting for its code, and the invitation an app link brought,
// handed out once.
//
//   auto text = guest_ui_context_json(core, [&] { return slot.take_invitation(); });
//   // {"accounts":[],"active_id":null,"pending_login":null}
//
// Thread rules: synchronous, any thread. The account-list and preferences locks are held together
// while the accounts are walked (each account's state read-locked briefly inside); the invitation
// is taken last, with no lock held, and only once everything else was read.

#include <functional>
#include <optional>
#include <string>

#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

// Compact JSON, keys in ascending order; `invitation` only when `take_invitation` gave one. A
// pending login that cannot be read is the error.
state::Result<std::string> guest_ui_context_json(
    manager::ClientCore& core, const std::function<std::optional<std::string>()>& take_invitation);

}  // namespace talvenor::features::guests
