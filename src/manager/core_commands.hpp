#pragma once
// The account commands of the user interface that talk to the service for one account: status,
// do-not-disturb, the server-side preferences and the device list. Each checks what the user gave
// first (before the account is even looked up), sends its one request, and only after a 2xx
// answer hands a new value to the account's runtime; nothing is undone when a later step fails.
//
//   auto done = co_await set_status_command(access, account, "  lunch ", "🍔", std::nullopt);
//
// The core's do-not-disturb schedule lives here too: one task for every account, a pass a minute.
//
// Thread rules: coroutines on the core's executor; no lock is held across a request.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/commands.hpp"
#include "engine/rest.hpp"
#include "manager/dnd_schedule.hpp"
#include "manager/preferences.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

class ClientCore;

// What the commands need of the core for an account: its REST client (UnknownAccount,
// SignInRequired) and the waiting send to its runtime's queue (RuntimeStopped once it ended).
struct AccountAccess {
  std::function<state::Result<engine::ApiClient>(const common::Uuid&)> rest_client;
  std::function<boost::asio::awaitable<state::Result<void>>(const common::Uuid&,
                                                            engine::EngineCommand)>
      send_command;
};

// The core's own: its accounts' REST clients and runtimes, for as long as the core lives (the
// core is held weakly, so that a task of its own never keeps it alive). Commands to a runtime
// must be sent from the core's executor.
AccountAccess account_access(std::weak_ptr<ClientCore> core);

boost::asio::awaitable<state::Result<void>> set_status_command(
    AccountAccess access, common::Uuid account, std::optional<std::string> text,
    std::optional<std::string> emoji, std::optional<common::Timestamp> until);
boost::asio::awaitable<state::Result<void>> set_dnd_command(AccountAccess access,
                                                            common::Uuid account,
                                                            std::optional<common::Timestamp> until);
boost::asio::awaitable<state::Result<void>> set_server_prefs_command(AccountAccess access,
                                                                     AccountServerPrefs prefs);
// The device list's JSON for the user interface, this device first.
boost::asio::awaitable<state::Result<std::string>> devices_command(AccountAccess access,
                                                                   common::Uuid account);
boost::asio::awaitable<state::Result<void>> revoke_device_command(AccountAccess access,
                                                                  common::Uuid account,
                                                                  common::Uuid device);

// One pass of the schedule over the core's running accounts, at the clock's now.
boost::asio::awaitable<void> dnd_schedule_pass(ClientCore& core, const common::Clock& clock,
                                               const AccountAccess& access);
// A pass 60 seconds after the start and 60 seconds after the end of each pass, on `clock`'s
// timers, until the core is gone.
boost::asio::awaitable<void> dnd_schedule_task(std::weak_ptr<ClientCore> core,
                                               const common::Clock& clock, AccountAccess access);

}  // namespace talvenor::manager
