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

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "model/rest/apps.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

class ClientCore;

inline constexpr std::chrono::milliseconds kChannelBotsTimeLimit{2000};

// GET /channels/{id}/bots with its retries, all within two seconds of the clock's monotonic time
// (the waits for a rate limit on the clock too), kept as the channel's bot list in the account
// state; timelineReset when the list differs from the one kept (another order or a renamed bot
// counts). None, with the kept list untouched, when the account has no REST client, the request
// fails or takes too long, or the account is gone (or its lease has passed) when it is answered.
boost::asio::awaitable<std::optional<std::vector<model::rest::ChannelBot>>> load_channel_bots(
    std::shared_ptr<ClientCore> core, common::Uuid account, common::Uuid channel,
    const common::Clock& clock = common::system_clock());

// GET /channels/{id}/bots through the retry loop.
boost::asio::awaitable<state::Result<std::vector<model::rest::ChannelBot>>> get_channel_bots(
    const engine::ApiClient& api, common::Uuid channel, const engine::RestSeams& seams);

// Keeps the list as the channel's; whether it differs from the one kept before. UnknownAccount
// for a missing account or a passed lease.
state::Result<bool> cache_channel_bots(const ClientCore& core, const common::Uuid& account,
                                       const common::Uuid& channel,
                                       const std::vector<model::rest::ChannelBot>& bots);

// SetActiveChannel to the account's runtime (waiting for room), then, for a channel, its bots.
boost::asio::awaitable<state::Result<void>> set_active_channel(std::shared_ptr<ClientCore> core,
                                                               common::Uuid account,
                                                               std::optional<common::Uuid> channel);

}  // namespace talvenor::manager
