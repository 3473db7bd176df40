/*
 * Fetches the pinned messages of a channel from the service on each call and returns them as one
 * JSON object with the account and channel ids. The request runs first, without locks; the views
 * are then built in a single visit to the account, and the JSON is written from those views after
 * the locks are released. Nothing is stored locally.
 */
#include <shared_mutex>

#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "engine/rest.hpp"
#include "features/channels/lookups.hpp"
#include "features/messages/commands.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "model/rest/messages.hpp"
#include "views/message_views.hpp"
#include "views/records.hpp"

namespace talvenor::features::messages {

Task<std::string> core_pins(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                            common::Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string path = fmt::format("/channels/{}/pins", common::to_string(channel));
  auto list = co_await engine::get_json<model::rest::PinList>(*api, std::move(path));
  if (!list) co_return std::unexpected(std::move(list).error());

  std::vector<common::Uuid> ids;
  // Collected before the visit because both the avatar request and the render context need the
  // ids.
  for (const auto& pin : list->pins) views::collect_message_user_ids(pin.message, ids);
  // Avatars not cached yet arrive later through the runtime's events.
  channels::request_user_avatars(*core, account, ids);

  // One context for every pin, built with the views under the account's locks; no pin is
  // grouped with the one before it.
  std::vector<views::MessageView> pins;
  const bool found = core->visit_entry(account, [&](const manager::AccountEntry& e) {
    // Reading is enough here, so a shared lock is used. Nothing in this block may suspend while it
    // is held.
    std::shared_lock lock(e.runtime_state->lock);
    const state::AccountState& state = e.runtime_state->value;
    auto it = state.channels.find(channel);
    // A channel that is not in the state gives a null record, and its pins are still rendered.
    const store::ChannelRecord* record = it == state.channels.end() ? nullptr : &it->second;
    const views::RenderContext ctx = views::build_render_context(state, record, ids);
    pins.reserve(list->pins.size());
    for (const auto& pin : list->pins)
      pins.push_back(views::message_view(pin.message, nullptr, ctx));
  });
  // The account can disappear while the request is under way, even though it had a client at the
  // start.
  if (!found) co_return std::unexpected(state::CoreError::unknown_account());

  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(account);
  w.key("channelId");
  w.uuid(channel);
  views::write_message_views_entry(w, "messages", pins);
  w.end_object();
  co_return out;
}

}  // namespace talvenor::features::messages
