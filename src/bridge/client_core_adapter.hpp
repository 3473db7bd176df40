#pragma once
// The bridge's Core over the client core: the account rail, the preferences, the UTC offset and
// network changes are the core's own; the sign-in commands go to the sign-in flows when given;
// the device, status and server-preference commands to the core's account commands, and the
// channel commands to the channel features.
//
//   core_slot.set(bridge::adapt_client_core(*manager::start_core(config, sink)));
//
// Thread rules: as Core's; the core's locks are taken for one step each.

#include <memory>

#include "bridge/core.hpp"
#include "features/messages/commands.hpp"
#include "manager/client_core.hpp"
#include "manager/sign_in.hpp"

namespace talvenor::bridge {

// Without sign-in flows the sign-in commands answer "not available yet".
std::shared_ptr<Core> adapt_client_core(std::shared_ptr<manager::ClientCore> core,
                                        std::shared_ptr<manager::SignIns> sign_ins = nullptr);

// The preferences record of the settings dialog: one notification entry per account (the stored
// one, else the defaults) and the server preferences of every account whose user is known.
Preferences build_preferences(const manager::ClientCore::PrefsSnapshot& snapshot);
// Applies the dialog's record to the local preferences; its server list is not used.
void apply_preferences(const Preferences& prefs, manager::LocalPrefs& local);

// The page's draft as the runtime takes it: files and cards as the attachments they become.
features::messages::Draft to_engine_draft(Draft draft);

}  // namespace talvenor::bridge
