/*
 * Each change is a request to the service followed by an update of the runtime's copy. The first
 * failure ends the coroutine, so an error from the second step can arrive although the service has
 * already made the change. Updating and archiving reload the channel, leaving sends the engine a
 * command and waits for its reply, and joining passes the service's answer on. channel_patch and
 * write_channel_patch prepare the body for update_channel without any I/O.
 */
#include "features/channels/changes.hpp"

#include "codec/json_writer.hpp"
#include "common/oneshot.hpp"
#include "engine/commands.hpp"
#include "manager/accounts.hpp"

namespace talvenor::features::channels {

namespace http = net::http;

Result<ChannelPatch> channel_patch(const std::optional<std::string>& name,
                                   const std::optional<std::string>& topic,
                                   std::optional<bool> is_private) {
  ChannelPatch patch;
  if (name) {
    auto normalized = normalize_channel_name(*name);
    if (!normalized) return std::unexpected(std::move(normalized).error());
    patch.name = std::move(*normalized);
  }
  if (topic) {
    auto trimmed = validate_channel_topic(*topic);
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    // An empty topic stays in the patch, unlike in new_channel_body: a topic of blanks is sent as
    // "", whereas no topic at all writes no key.
    patch.topic = std::move(*trimmed);
  }
  patch.is_private = is_private;
  return patch;
}

std::string write_channel_patch(const ChannelPatch& patch) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  if (patch.name) {
    w.key("name");
    w.string(*patch.name);
  }
  if (patch.topic) {
    w.key("topic");
    w.string(*patch.topic);
  }
  // This asks whether a value was given, not whether it is true; is_private = false still writes
  // "private":false.
  if (patch.is_private) {
    w.key("private");
    w.boolean(*patch.is_private);
  }
  w.end_object();
  return out;
}

asio::awaitable<Result<void>> update_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, Uuid channel, ChannelPatch patch) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  // An empty patch is not filtered out; it is sent as {}.
  auto sent = co_await engine::send_json_request(*api, http::verb::patch, channel_path(channel),
                                                 write_channel_patch(patch));
  if (!sent) co_return sent;
  co_return co_await reload_channel(core, account, channel);
}

asio::awaitable<Result<void>> archive_channel(std::shared_ptr<manager::ClientCore> core,
                                              Uuid account, Uuid channel, bool archived) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  // One flag picks the endpoint: true posts to ".../archive", false to ".../unarchive".
  const std::string path = channel_path(channel) + (archived ? "/archive" : "/unarchive");
  auto sent = co_await engine::send_json_request(*api, http::verb::post, path);
  if (!sent) co_return sent;
  co_return co_await reload_channel(core, account, channel);
}

asio::awaitable<Result<void>> leave_channel(std::shared_ptr<manager::ClientCore> core,
                                            Uuid account, Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto sent =
      co_await engine::send_json_request(*api, http::verb::post, channel_path(channel) + "/leave");
  if (!sent) co_return sent;
  // The handle is looked up after the request, because the account may have changed while the
  // coroutine was suspended. If the look-up fails, the caller gets an error although the service
  // has accepted the leave.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  auto oneshot = common::make_oneshot<std::monostate>();
  auto& tx = oneshot.first;
  auto& rx = oneshot.second;
  // The command takes ownership of the sending half, and the receiving half stays with this
  // coroutine. The engine's reply through that pair is what completes the wait below.
  engine::EngineCommand command(engine::cmd::LeaveChannel{channel, std::move(tx)});
  co_return co_await detail::send_and_wait(handle->commands, std::move(command), std::move(rx));
}

asio::awaitable<Result<void>> join_channel(std::shared_ptr<manager::ClientCore> core,
                                           Uuid account, Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  // The answer carries the user's channel, so it can go straight to the engine and needs no second
  // fetch as in reload_channel.
  auto joined = co_await request_my_channel(*api, http::verb::post, channel_path(channel) + "/join",
                                            std::nullopt);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return co_await send_channel_to_engine(std::move(*handle), std::move(*joined));
}

}  // namespace talvenor::features::channels
