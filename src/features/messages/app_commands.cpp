/*
 * Lists a channel's slash commands, runs one, and reports a press on a card button, each through
 * the account's REST client. The coroutines share one path: get the client, await the request, and
 * pass the first error on. Listings are filtered and sorted by channel_commands; a run's answer is
 * rendered by render_command_result against the account state as it is after the reply, then
 * written as JSON for the page.
 */
#include "features/messages/app_commands.hpp"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "common/markdown/parser.hpp"
#include "features/apps/rest_calls.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "views/message_views.hpp"
#include "views/render.hpp"

namespace talvenor::features::messages {
namespace {

namespace http = net::http;

// The body of a run, in the service's keys; no thread key unless the run is in a thread.
struct CommandRun {
  std::string command;
  std::string text;
  std::optional<std::uint64_t> thread_root_seq;
};
BOOST_DESCRIBE_STRUCT(CommandRun, (), (command, text, thread_root_seq))

struct CardAction {
  std::string action_id;
  std::optional<std::string> block_id;
  std::optional<std::string> value;
};
BOOST_DESCRIBE_STRUCT(CardAction, (), (action_id, block_id, value))

}  // namespace
}  // namespace talvenor::features::messages

namespace talvenor::codec {
// These specializations belong to the codec namespace, so the messages namespace is closed and
// reopened around them; they must come before the first write_json_record of either type.
template <>
struct RecordTraits<features::messages::CommandRun> {
  // No key style is passed, unlike CommandView's camel_case_keys, so these keys take the spec's
  // default form.
  static constexpr auto spec = record_spec("CommandRun");
};
template <>
struct RecordTraits<features::messages::CardAction> {
  static constexpr auto spec = record_spec("CardAction");
};
}  // namespace talvenor::codec

namespace talvenor::features::messages {

std::vector<CommandView> channel_commands(std::vector<model::rest::CommandInfo> commands,
                                          const common::Uuid& channel) {
  std::vector<CommandView> out;
  for (auto& c : commands) {
    // Tested before the moves below; a command that lists no channels is left out everywhere.
    if (std::find(c.channels.begin(), c.channels.end(), channel) == c.channels.end()) continue;
    out.push_back({std::move(c.command), std::move(c.description), std::move(c.usage_hint),
                   std::move(c.bot_name)});
  }
  // std::string compares its bytes as unsigned characters: UTF-8 order, no case folding.
  std::stable_sort(out.begin(), out.end(), [](const CommandView& a, const CommandView& b) {
    // "/Zeta" comes before "/alpha", since 'Z' is 0x5A and 'a' is 0x61. Two bots' commands with
    // the same text keep the order they had in the input.
    return a.command < b.command;
  });
  return out;
}

void write_command_result_view(codec::JsonWriter& w, const CommandResultView& view) {
  w.begin_object();
  w.key("blocks");
  views::write_blocks(w, view.blocks);
  views::write_cards_entry(w, view.cards);
  w.key("inChannel");
  w.boolean(view.in_channel);
  w.end_object();
}

state::Result<CommandResultView> render_command_result(
    const manager::ClientCore& core, const common::Uuid& account, const common::Uuid& channel,
    std::string_view body, std::span<const model::Attachment> attachments, bool in_channel) {
  // Stays empty unless visit_entry calls the lambda, which is how a missing account is told apart
  // from an answer with no blocks.
  std::optional<CommandResultView> view;
  core.visit_entry(account, [&](const manager::AccountEntry& entry) {
    // Held until both render calls are done, because ctx is built from the state this lock guards.
    std::shared_lock lock(entry.runtime_state->lock);
    const state::AccountState& state = entry.runtime_state->value;
    auto it = state.channels.find(channel);
    // A channel that is not in the state gives a null record rather than an error, so the answer
    // is still drawn.
    const store::ChannelRecord* record = it == state.channels.end() ? nullptr : &it->second;
    const views::RenderContext ctx = views::build_render_context(state, record, {});
    view.emplace();
    view->blocks = views::render_blocks(common::parse_markdown(body), ctx);
    view->cards = views::render_cards(attachments, ctx);
    view->in_channel = in_channel;
  });
  if (!view) return std::unexpected(state::CoreError::unknown_account());
  return std::move(*view);
}

// core is taken by value so that it stays alive while the request is pending. A channel without
// commands gives "[]".
boost::asio::awaitable<state::Result<std::string>> core_commands(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto list = co_await apps::list_call<model::rest::CommandList>(*api, "/commands");
  if (!list) co_return std::unexpected(std::move(list).error());
  std::string out;
  codec::JsonWriter w(out);
  w.begin_array();
  for (const CommandView& row : channel_commands(std::move(list->commands), channel))
    codec::write_json_value(w, row);
  w.end_array();
  co_return out;
}

boost::asio::awaitable<state::Result<std::string>> core_run_command(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::string command, std::string text, std::optional<std::uint64_t> thread_root_seq) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string body;
  codec::write_json_record(CommandRun{std::move(command), std::move(text), thread_root_seq}, body);
  auto result = co_await apps::body_call<model::rest::CommandResult>(
      *api, http::verb::post, fmt::format("/channels/{}/commands", common::to_string(channel)),
      std::move(body), false);
  if (!result) co_return std::unexpected(std::move(result).error());
  // The account is looked up again because it may have gone while the request ran; an error here
  // means the answer cannot be shown, not that the command did not run.
  auto view = render_command_result(*core, account, channel, result->body, result->attachments,
                                    result->in_channel);
  if (!view) co_return std::unexpected(std::move(view).error());
  std::string out;
  codec::JsonWriter w(out);
  write_command_result_view(w, *view);
  co_return out;
}

boost::asio::awaitable<state::Result<void>> core_card_action(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::uint64_t seq, std::string action_id, std::optional<std::string> block_id,
    std::optional<std::string> value) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string body;
  codec::write_json_record(CardAction{std::move(action_id), std::move(block_id), std::move(value)},
                           body);
  // For seq 42 the path ends in /messages/42/actions. The call's result is returned as it is, with
  // nothing rendered.
  co_return co_await apps::plain_call(
      *api, http::verb::post,
      fmt::format("/channels/{}/messages/{}/actions", common::to_string(channel), seq),
      std::move(body));
}

}  // namespace talvenor::features::messages
