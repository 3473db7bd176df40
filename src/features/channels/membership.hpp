#pragma once
// The user's own settings for a channel: notification level, muted, hidden and the sidebar
// section it is filed in. The four are always replaced together, at the service first and then
// in the runtime's copy, which the command does not wait for: the sidebar follows with the
// runtime's "channelChanged".
//
//   auto done = co_await set_membership(core, account, channel, {" Work ", NotifyLevel::All});
//
// Thread rules: a coroutine on the core's executor; no lock is held while waiting.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/commands.hpp"
#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

// A section must hold 1 to 50 characters once trimmed, without control characters.
Result<void> check_sidebar_section(const std::optional<std::string>& section);
// {"notify","muted","hidden"} and "sidebar_section" as given (untrimmed) when there is one.
std::string write_membership_body(const engine::MembershipSettings& settings);

asio::awaitable<Result<void>> set_membership(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel,
                                             engine::MembershipSettings settings);

}  // namespace talvenor::features::channels
