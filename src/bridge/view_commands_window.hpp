#pragma once
// The inline view commands that read messages: a window of a channel's timeline, one thread, the
// activity list over every account and the local search. They answer from the account states and
// the local stores at once and never wait for the network; history, threads and images they lack
// are offered to the account's runtime after every lock is released, and a dropped offer only
// shows as `loading` until the runtime's events make the page ask again.
//
//   auto json = bridge::core_messages(*client_core, window_args);  // MessageWindowView JSON
//
// Thread rules: called on the thread that serves inline commands. The account-list lock is held
// only while an account's handles are copied, an account state's read lock only while its values
// are copied or a render context is built; store reads run under neither.

#include <string>

#include "bridge/args.hpp"
#include "manager/client_core.hpp"
#include "state/core_error.hpp"

namespace talvenor::bridge {

// The MessageWindowView JSON.
state::Result<std::string> core_messages(const manager::ClientCore& core, const WindowArgs& args);
// The ThreadView JSON, or "null" while the root is not stored.
state::Result<std::string> core_thread(const manager::ClientCore& core, const ThreadArgs& args);
// The EverythingView JSON over the accounts that take part.
state::Result<std::string> core_everything(const manager::ClientCore& core);
// The SearchResultsView JSON of the local stores (source "local").
state::Result<std::string> core_search(const manager::ClientCore& core, const std::string& query);

}  // namespace talvenor::bridge
