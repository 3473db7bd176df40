/*
 * Makes conversations and channels through one shared step, post_channel, which sends the body and
 * hands the answer to the account's runtime. open_conversation and create_channel check their
 * input before that, so refused input causes no request. Errors up to the service's answer fail
 * the call; later ones are only logged.
 */
#include "features/channels/conversations.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "manager/accounts.hpp"

namespace talvenor::features::channels {

namespace {

// POST /channels, then the hand-over. Once the service has made the channel its id is the
// answer even when the hand-over fails: the request is not idempotent, and a retry would be
// refused as a taken name or make a second conversation. The runtime learns the channel at its
// next sync.
asio::awaitable<Result<Uuid>> post_channel(std::shared_ptr<manager::ClientCore> core,
                                           Uuid account, std::string body) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto made = co_await request_my_channel(*api, net::http::verb::post, "/channels",
                                          std::move(body));
  if (!made) co_return std::unexpected(std::move(made).error());
  // Copied out now because `made` is moved into the hand-over, while the log entry and the answer
  // still need the id.
  const Uuid id = made->channel.id;
  auto handle = core->lookup_account(account);
  // Both branches assign this, so the single test below covers a missing account as well as a
  // failed hand-over.
  state::Result<void> handed;
  if (handle) {
    handed = co_await send_channel_to_engine(std::move(*handle), std::move(*made));
  } else {
    handed = std::unexpected(std::move(handle).error());
  }
  if (!handed) {
    common::log_event(common::LogLevel::Warn, "channels",
                      "the new channel did not reach the account's runtime",
                      {{"channel", common::to_string(id)},
                       {"error", state::fmt_core_error(handed.error())}});
  }
  co_return id;
}

}  // namespace

Result<std::string> new_channel_body(const NewChannel& input, std::optional<Uuid> source_group) {
  auto name = normalize_channel_name(input.name);
  // The name is checked before the topic, so when both are refused the caller sees the name's
  // error.
  if (!name) return std::unexpected(std::move(name).error());
  model::rest::NewChannelBody body;
  body.kind = input.is_private ? model::ChannelKind::Private : model::ChannelKind::Public;
  body.source_group = source_group;
  body.name = std::move(*name);
  if (input.topic) {
    auto topic = validate_channel_topic(*input.topic);
    if (!topic) return std::unexpected(std::move(topic).error());
    if (!topic->empty()) body.topic = std::move(*topic);
  }
  if (!input.members.empty()) body.members = input.members;
  return model::rest::encode_new_channel_body(body);
}

std::vector<Uuid> conversation_others(std::span<const Uuid> people, std::optional<Uuid> own) {
  std::vector<Uuid> others;
  for (const auto& p : people) {
    // An empty `own` equals no id, so without it nobody is taken out as the user. With own = me,
    // the people a, me, b, a give a, b.
    if (p == own || std::find(others.begin(), others.end(), p) != others.end()) continue;
    others.push_back(p);
  }
  return others;
}

asio::awaitable<Result<Uuid>> open_conversation(std::shared_ptr<manager::ClientCore> core,
                                                Uuid account, std::vector<Uuid> people) {
  auto own = account_own_user_id(*core, account);
  if (!own) co_return std::unexpected(std::move(own).error());
  std::vector<Uuid> others = conversation_others(people, *own);
  // The limit applies after the user and repeats are removed: nine different ids that include the
  // user leave eight and pass, while the user alone leaves none and is refused.
  if (others.empty() || others.size() > kMaxConversationPeople) {
    co_return std::unexpected(
        state::CoreError::invalid("a conversation has one to eight other people"));
  }
  // Only a conversation with one other person is looked up for reuse; a group always goes on to
  // the request, even if the same people already have one.
  if (others.size() == 1) {
    auto existing = find_dm_channel_with(*core, account, others.front());
    if (!existing) co_return std::unexpected(std::move(existing).error());
    // The outer level is the look-up's success, the inner one whether a conversation was found,
    // hence the two dereferences.
    if (*existing) co_return **existing;
  }
  model::rest::NewChannelBody body;
  // The kind must be settled before the next statement moves `others` away, since it depends on
  // the size: one person gives Dm, two to eight give Group.
  body.kind = others.size() == 1 ? model::ChannelKind::Dm : model::ChannelKind::Group;
  body.members = std::move(others);
  co_return co_await post_channel(core, account, model::rest::encode_new_channel_body(body));
}

asio::awaitable<Result<Uuid>> create_channel(std::shared_ptr<manager::ClientCore> core,
                                             Uuid account, NewChannel input,
                                             std::optional<Uuid> source_group) {
  auto body = new_channel_body(input, source_group);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await post_channel(core, account, std::move(*body));
}

}  // namespace talvenor::features::channels
