/*
 * Parses JSON answers about bots, command results and webhooks with the generic record parser, and
 * maps an event's wire text to its enumerator; failures come back in the Result.
 */
#include "model/rest/apps.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<Bot> parse_bot_json(std::string_view bytes) {
  return codec::parse_json_record<Bot>(bytes);
}

codec::Result<CommandResult> parse_command_result_json(std::string_view bytes) {
  return codec::parse_json_record<CommandResult>(bytes);
}

codec::Result<WebhookCreated> parse_webhook_created_json(std::string_view bytes) {
  return codec::parse_json_record<WebhookCreated>(bytes);
}

codec::Result<BotEvent> bot_event_from_str(std::string_view name) {
  return detail::enum_from_str<BotEvent>(name);
}

}  // namespace talvenor::model::rest
