#include "manager/active_channel.hpp"

#include <mutex>
#include <shared_mutex>

#include "engine/commands.hpp"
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

template <>
struct talvenor::codec::RecordTraits<talvenor::manager::ChannelBotList> {
  static constexpr auto spec = record_spec("ChannelBotList");
};

namespace talvenor::manager {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::vector<model::rest::ChannelBot>>> load_channel_bots(
    std::shared_ptr<ClientCore> core, common::Uuid account, common::Uuid channel) {
  auto api = account_rest_client(*core, account);
  if (!api) co_return std::nullopt;
  net::HttpRequest req = engine::detail::json_get_request(
      *api, "/channels/" + common::to_string(channel) + "/bots");
  req.timeout = kChannelBotsTimeLimit;
  auto resp = co_await api->http_client->send(req);
  if (!resp || resp->status() < 200 || resp->status() > 299) co_return std::nullopt;
  auto body = co_await net::read_body_limited(*resp, engine::kGetJsonLimit);
  if (!body) co_return std::nullopt;
  auto list = codec::parse_json_record<ChannelBotList>(*body);
  if (!list) co_return std::nullopt;
  core->visit_entry(account, [&](const AccountEntry& entry) {
    std::unique_lock lock(entry.runtime_state->lock);
    entry.runtime_state->value.channel_bots[channel] = list->bots;
  });
  co_return std::move(list->bots);
}

asio::awaitable<state::Result<void>> set_active_channel(std::shared_ptr<ClientCore> core,
                                                        common::Uuid account,
                                                        std::optional<common::Uuid> channel) {
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  engine::EngineCommand command(engine::cmd::SetActiveChannel{channel});
  auto sent = co_await engine::send_command(handle->commands, std::move(command));
  if (!sent) co_return sent;
  if (channel) (void)co_await load_channel_bots(core, account, *channel);
  co_return state::Result<void>{};
}

}  // namespace talvenor::manager
