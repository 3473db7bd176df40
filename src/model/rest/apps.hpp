/*
 * Models answers about bots, commands and webhooks as plain values and binds them to the codec.
 * Boost.Describe lists each record's fields, and the traits in the codec namespace at the end give
 * its spec name and the fields that may be missing. Records nest: a list answer wraps a vector in
 * a one-field object, and a creation answer holds the plain record beside values that the plain
 * record lacks. A new field therefore needs adding to the struct, to its describe line and, if it
 * may be missing, to its spec.
 */
#pragma once
// The service's answers about apps (bots), their slash commands and webhooks.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"

namespace talvenor::model::rest {

// The position selects the wire text in EnumTraits below: AppMention is 1 and maps to
// "app_mention". Add an event at the same place in both lists and in the describe line.
enum class BotEvent { Message, AppMention, ReactionAdded, MemberJoinedChannel };
BOOST_DESCRIBE_ENUM(BotEvent, Message, AppMention, ReactionAdded, MemberJoinedChannel)

struct BotCommand {
  std::string command;
  std::optional<std::string> description;
  // None and an empty hint are different values, and equality tells them apart.
  std::optional<std::string> usage_hint;
  friend bool operator==(const BotCommand&, const BotCommand&) = default;
};
BOOST_DESCRIBE_STRUCT(BotCommand, (), (command, description, usage_hint))

struct Bot {
  common::Uuid id;
  std::string name;
  std::vector<common::Uuid> channels;
  std::optional<std::string> request_url;
  std::vector<BotCommand> commands;
  std::vector<BotEvent> events;
  // Has three states: absent, false and true. Testing the optional itself only tells whether a
  // value is present, so a present false still passes such a test; dereference it to get the
  // setting.
  std::optional<bool> socket_mode;
  common::Uuid created_by;
  common::Timestamp created_at;
  friend bool operator==(const Bot&, const Bot&) = default;
};
BOOST_DESCRIBE_STRUCT(Bot, (),
                      (id, name, channels, request_url, commands, events, socket_mode, created_by,
                       created_at))

// One bot of a channel, as GET "/channels/{}/bots" lists it.
struct ChannelBot {
  common::Uuid id;
  std::string name;
  friend bool operator==(const ChannelBot&, const ChannelBot&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelBot, (), (id, name))

struct BotList {
  // The answer is an object with this one field, not a bare array.
  std::vector<Bot> bots;
  friend bool operator==(const BotList&, const BotList&) = default;
};
BOOST_DESCRIBE_STRUCT(BotList, (), (bots))

struct BotCreated {
  // The whole bot record is nested, not flattened. key and signing_secret exist only at this
  // level, so copying out `bot` alone leaves them behind.
  Bot bot;
  std::string key;
  std::string signing_secret;
  friend bool operator==(const BotCreated&, const BotCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(BotCreated, (), (bot, key, signing_secret))

struct CommandInfo {
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> usage_hint;
  // Unlike BotCommand, which sits inside its Bot, this record stands alone and so carries its
  // bot's id and name itself.
  common::Uuid bot;
  std::string bot_name;
  std::vector<common::Uuid> channels;
  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(CommandInfo, (), (command, description, usage_hint, bot, bot_name, channels))

struct CommandList {
  std::vector<CommandInfo> commands;
  friend bool operator==(const CommandList&, const CommandList&) = default;
};
BOOST_DESCRIBE_STRUCT(CommandList, (), (commands))

struct CommandResult {
  std::string body;
  std::vector<Attachment> attachments;
  // The initializer covers values built in code; the spec below does not mark this field as one
  // that may be missing.
  bool in_channel = false;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
BOOST_DESCRIBE_STRUCT(CommandResult, (), (body, attachments, in_channel))

struct Webhook {
  common::Uuid id;
  common::Uuid channel;
  std::string name;
  common::Uuid created_by;
  common::Timestamp created_at;
  friend bool operator==(const Webhook&, const Webhook&) = default;
};
BOOST_DESCRIBE_STRUCT(Webhook, (), (id, channel, name, created_by, created_at))

struct WebhookList {
  std::vector<Webhook> webhooks;
  friend bool operator==(const WebhookList&, const WebhookList&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookList, (), (webhooks))

struct WebhookCreated {
  // Holds the same record that WebhookList lists; the two URLs are found only in this creation
  // answer.
  Webhook webhook;
  std::string url;
  std::string slack_url;
  friend bool operator==(const WebhookCreated&, const WebhookCreated&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookCreated, (), (webhook, url, slack_url))

// PUT /bots/{id}.
codec::Result<Bot> parse_bot_json(std::string_view bytes);
// POST /channels/{id}/commands.
codec::Result<CommandResult> parse_command_result_json(std::string_view bytes);
// POST /channels/{id}/webhooks.
codec::Result<WebhookCreated> parse_webhook_created_json(std::string_view bytes);

// Matches against the texts in EnumTraits<BotEvent>: "reaction_added" gives ReactionAdded, and a
// text outside the list gives an unknown-variant error.
codec::Result<BotEvent> bot_event_from_str(std::string_view name);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
// Specialized inside the codec namespace, and needed before a codec template is used with the
// type.
template <>
struct EnumTraits<model::rest::BotEvent> {
  static constexpr std::string_view name = "BotEvent";
  // Written out because the snake_case texts differ from the enumerator names that Boost.Describe
  // records.
  static constexpr std::array<std::string_view, 4> names = {
      "message", "app_mention", "reaction_added", "member_joined_channel"};
};
template <>
struct RecordTraits<model::rest::BotCommand> {
  static constexpr auto spec =
      record_spec("BotCommand", optional(&model::rest::BotCommand::description),
                  optional(&model::rest::BotCommand::usage_hint));
};
template <>
struct RecordTraits<model::rest::ChannelBot> {
  static constexpr auto spec = record_spec("ChannelBot");
};
template <>
struct RecordTraits<model::rest::Bot> {
  // Missing commands or events become empty vectors. channels is a vector too but has no mark, so
  // it is not covered by that default.
  static constexpr auto spec = record_spec(
      "Bot", optional(&model::rest::Bot::request_url), defaulted(&model::rest::Bot::commands),
      defaulted(&model::rest::Bot::events), optional(&model::rest::Bot::socket_mode));
};
template <>
struct RecordTraits<model::rest::BotList> {
  static constexpr auto spec = record_spec("BotList");
};
template <>
struct RecordTraits<model::rest::BotCreated> {
  // Describes the outer object only; the nested bot follows its own spec above, including its
  // optional fields.
  static constexpr auto spec = record_spec("BotCreated");
};
template <>
struct RecordTraits<model::rest::CommandInfo> {
  static constexpr auto spec =
      record_spec("CommandInfo", optional(&model::rest::CommandInfo::description),
                  optional(&model::rest::CommandInfo::usage_hint));
};
template <>
struct RecordTraits<model::rest::CommandList> {
  static constexpr auto spec = record_spec("CommandList");
};
template <>
struct RecordTraits<model::rest::CommandResult> {
  // No field is marked, neither the attachments vector nor in_channel.
  static constexpr auto spec = record_spec("CommandResult");
};
template <>
struct RecordTraits<model::rest::Webhook> {
  static constexpr auto spec = record_spec("Webhook");
};
template <>
struct RecordTraits<model::rest::WebhookList> {
  static constexpr auto spec = record_spec("WebhookList");
};
template <>
struct RecordTraits<model::rest::WebhookCreated> {
  static constexpr auto spec = record_spec("WebhookCreated");
};
}  // namespace talvenor::codec
