#pragma once
// How an account's runtime reaches the client core: one hooks object per runtime start, holding
// the core weakly (a runtime never keeps the core alive) and the runtime's identifier. Every
// report is first admitted: it is dropped when the core is gone, the account left the list, or
// another runtime has since been started for the account. Admitted events go to the core's sink,
// with the account rail and the badge kept in step; notifications pass the user's filter; session
// ends mark expired sessions for renewal, wipe or keep revoked accounts and save a moved server.
//
//   auto hooks = make_runtime_hooks(core, account_id, common::new_uuid_v7());
//   parts.hooks = hooks;   // handed to the runtime it was made for, and to no other
//
// Thread rules: handle runs on the runtime's own task and never waits on that runtime; work that
// would (removal, renewal) runs as a task of its own on the core's executor.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/hooks.hpp"
#include "manager/local_prefs.hpp"
#include "views/core_event.hpp"

namespace talvenor::manager {

class ClientCore;

// Makes the hooks of a runtime started for the account under `runtime_id`; from now on that
// runtime is the one whose reports count for the account.
std::shared_ptr<engine::RuntimeHooks> make_runtime_hooks(std::weak_ptr<ClientCore> core,
                                                         common::Uuid account_id,
                                                         common::Uuid runtime_id);

// What decides whether a message notifies, copied from the core at one moment.
struct NotifyCheck {
  // The account's first notification entry; without one every message notifies, apart from
  // do-not-disturb and meetings (shown as the calendar status).
  std::optional<AccountNotifyPrefs> prefs;
  bool mentions_me = false;
  std::optional<common::Timestamp> dnd_until;      // the profile's
  std::optional<common::Timestamp> meeting_until;  // the calendar's
  common::Timestamp now;
  std::int32_t utc_offset_minutes = 0;
};
bool notification_passes(const NotifyCheck& check);

// The badge over every account the rail shows, a managed guest only while it is online.
views::BadgeCounts badge_total(const views::AccountsView& view);

}  // namespace talvenor::manager
