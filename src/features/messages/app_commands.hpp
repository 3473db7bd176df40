#pragma once
// What the page does with a channel's apps: the slash commands it may offer in the channel, a
// command run with the app's answer drawn like a message (blocks and cards, bot mentions named
// from the channel's bot list), and the press of a button on an app's card. Nothing is kept: each
// listing and run asks the service, and a run's answer is shown once, never stored.
//
//   auto json = co_await core_run_command(core, account, channel, "/deploy", "prod", {});
//   // {"blocks":[…],"cards":[…],"inChannel":false}
//
// Thread rules: coroutines on the core's executor. The answer is rendered under the account
// list's lock and the account state's read lock, taken after the request and held only for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/rest/apps.hpp"
#include "state/core_error.hpp"
#include "views/records.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::messages {

// One slash command offered in a channel.
struct CommandView {
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> usage_hint;
  std::string app_name;
  friend bool operator==(const CommandView&, const CommandView&) = default;
};
BOOST_DESCRIBE_STRUCT(CommandView, (), (command, description, usage_hint, app_name))

struct CommandResultView {
  std::vector<views::BlockView> blocks;
  std::vector<views::CardView> cards;
  bool in_channel = false;
};

// The commands whose channels include `channel`, sorted by their text byte by byte (stable).
std::vector<CommandView> channel_commands(std::vector<model::rest::CommandInfo> commands,
                                          const common::Uuid& channel);
void write_command_result_view(codec::JsonWriter& w, const CommandResultView& view);

// The body's blocks and the cards of the attachments that have one, with the account's own user
// and the channel's cached bot names; UnknownAccount for a missing account or a passed lease.
state::Result<CommandResultView> render_command_result(
    const manager::ClientCore& core, const common::Uuid& account, const common::Uuid& channel,
    std::string_view body, std::span<const model::Attachment> attachments, bool in_channel);

// The JSON array of the channel's CommandViews.
boost::asio::awaitable<state::Result<std::string>> core_commands(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel);
// The JSON of the CommandResultView; the command and its text go out as given.
boost::asio::awaitable<state::Result<std::string>> core_run_command(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::string command, std::string text, std::optional<std::uint64_t> thread_root_seq);
// Tells the service of a press on a card of the message `seq`.
boost::asio::awaitable<state::Result<void>> core_card_action(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel,
    std::uint64_t seq, std::string action_id, std::optional<std::string> block_id,
    std::optional<std::string> value);

}  // namespace talvenor::features::messages

namespace talvenor::codec {
template <>
struct RecordTraits<features::messages::CommandView> {
  static constexpr auto spec = record_spec("CommandView", camel_case_keys);
};
}  // namespace talvenor::codec
