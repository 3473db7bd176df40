#pragma once
// The channel the user has open in an account: the runtime is told, and the channel's bots are
// fetched into the account state, where the message views find their names.
//
//   co_spawn(core->executor(), set_active_channel(core, account, channel), detached);
//
// Thread rules: coroutines on the core's executor (the runtime's queue is used only there); no
// lock is held across the request or the send.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "model/rest/apps.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

class ClientCore;

inline constexpr std::chrono::milliseconds kChannelBotsTimeLimit{2000};

// GET /channels/{id}/bots, answered within two seconds, kept as the channel's bot list in the
// account state. None when the account has no REST client, the request fails or takes too long.
boost::asio::awaitable<std::optional<std::vector<model::rest::ChannelBot>>> load_channel_bots(
    std::shared_ptr<ClientCore> core, common::Uuid account, common::Uuid channel);

// SetActiveChannel to the account's runtime (waiting for room), then, for a channel, its bots.
boost::asio::awaitable<state::Result<void>> set_active_channel(std::shared_ptr<ClientCore> core,
                                                               common::Uuid account,
                                                               std::optional<common::Uuid> channel);

}  // namespace talvenor::manager
