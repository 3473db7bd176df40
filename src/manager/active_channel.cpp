/*
 * Tells an account's runtime which channel is open, then fetches that channel's bots into the
 * account state. The command is sent first; the bot request then races a single deadline, and its
 * answer is compared with the kept list to decide whether the page must rebuild its timeline. A
 * bot list that cannot be had does not fail the channel switch.
 */
#include "manager/active_channel.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/commands.hpp"
#include "engine/doorbell.hpp"
#include "engine/rest.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::manager {
namespace {
// The answer of GET /channels/{id}/bots; of each bot only its id and name are read.
struct ChannelBotList {
  std::vector<model::rest::ChannelBot> bots;
};
BOOST_DESCRIBE_STRUCT(ChannelBotList, (), (bots))
}  // namespace
}  // namespace talvenor::manager

// Stands before get_channel_bots, since a specialization has to be declared before the first use
// that would instantiate the template.
template <>
struct talvenor::codec::RecordTraits<talvenor::manager::ChannelBotList> {
  static constexpr auto spec = record_spec("ChannelBotList");
};

namespace talvenor::manager {

namespace asio = boost::asio;

namespace {

// The REST retries' sleep, on the clock's monotonic time.
asio::awaitable<void> clock_sleep(const common::Clock* clock, std::chrono::milliseconds d) {
  co_await engine::clock_wait(*clock, clock->monotonic() + d);
}

}  // namespace

asio::awaitable<state::Result<std::vector<model::rest::ChannelBot>>> get_channel_bots(
    const engine::ApiClient& api, common::Uuid channel, const engine::RestSeams& seams) {
  auto list = co_await engine::detail::get_json<ChannelBotList>(
      api, "/channels/" + common::to_string(channel) + "/bots", seams);
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return std::move(list->bots);
}

state::Result<bool> cache_channel_bots(const ClientCore& core, const common::Uuid& account,
                                       const common::Uuid& channel,
                                       const std::vector<model::rest::ChannelBot>& bots) {
  bool changed = true;
  const bool found = core.visit_entry(account, [&](const AccountEntry& entry) {
    // The entry is const, but its state is reached through a pointer and guarded by its own lock,
    // taken here inside the list lock.
    std::unique_lock lock(entry.runtime_state->lock);
    auto& kept = entry.runtime_state->value.channel_bots;
    auto it = kept.find(channel);
    // Compared before the list is replaced below. A channel with no kept list counts as changed,
    // even when the new list is empty.
    changed = it == kept.end() || it->second != bots;
    kept[channel] = bots;
  });
  if (!found) return std::unexpected(state::CoreError::unknown_account());
  return changed;
}

// The clock is held by reference across the waits, so it must outlive the coroutine.
asio::awaitable<std::optional<std::vector<model::rest::ChannelBot>>> load_channel_bots(
    std::shared_ptr<ClientCore> core, common::Uuid account, common::Uuid channel,
    const common::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto api = account_rest_client(*core, account);
  if (!api) co_return std::nullopt;
  // One deadline for every send and every wait between them.
  const auto deadline = clock.monotonic() + kChannelBotsTimeLimit;
  engine::RestSeams seams = engine::default_rest_seams();
  seams.sleep = std::bind_front(&clock_sleep, &clock);
  // Whichever side ends first cancels the other. Index 0 is the request's answer, index 1 the
  // deadline.
  auto first =
      co_await (get_channel_bots(*api, channel, seams) || engine::clock_wait(clock, deadline));
  if (first.index() != 0) co_return std::nullopt;
  auto bots = std::get<0>(std::move(first));
  if (!bots) co_return std::nullopt;
  auto changed = cache_channel_bots(*core, account, channel, *bots);
  // The account may have left the list while the request was under way.
  if (!changed) co_return std::nullopt;
  if (*changed) core->emit(views::CoreEvent{views::event::TimelineReset{{account, channel}}});
  co_return std::move(*bots);
}

asio::awaitable<state::Result<void>> set_active_channel(std::shared_ptr<ClientCore> core,
                                                        common::Uuid account,
                                                        std::optional<common::Uuid> channel) {
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  engine::EngineCommand command(engine::cmd::SetActiveChannel{channel});
  auto sent = co_await engine::send_command(handle->commands, std::move(command));
  if (!sent) co_return sent;
  // The result is dropped on purpose: the runtime already has its channel, and without the bots
  // the kept list stays.
  if (channel) (void)co_await load_channel_bots(core, account, *channel);
  co_return state::Result<void>{};
}

}  // namespace talvenor::manager
