/*
 * Turns the service's bot records into the views the page edits, and those settings back into JSON
 * request bodies. An update runs in two steps: parse_bot_events turns the event texts into enum
 * values, and bot_settings_body then writes those values and ignores the texts still held in the
 * settings. The body records are private to this code, so the service's keys can change without
 * touching the page's records. Only bot_api_url reads shared state; the other functions depend on
 * their arguments alone.
 */
#include "features/apps/records.hpp"

#include "common/unicode.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::apps {
namespace {

// The bodies the service reads, in its snake_case keys.
struct BotSettings {
  std::string name;
  std::vector<common::Uuid> channels;
  std::optional<std::string> request_url;
  std::vector<model::rest::BotCommand> commands;
  std::vector<model::rest::BotEvent> events;
  bool socket_mode = false;
};
BOOST_DESCRIBE_STRUCT(BotSettings, (), (name, channels, request_url, commands, events, socket_mode))

struct NewBot {
  std::string name;
  std::vector<common::Uuid> channels;
  std::optional<std::string> request_url;
};
BOOST_DESCRIBE_STRUCT(NewBot, (), (name, channels, request_url))

struct BotManifest {
  std::string manifest;
};
BOOST_DESCRIBE_STRUCT(BotManifest, (), (manifest))

}  // namespace
}  // namespace talvenor::features::apps

namespace talvenor::codec {
// These specialisations must stand before the first write_json_record call that uses them, which
// is why the feature namespace is closed here and opened again below.
template <>
struct RecordTraits<features::apps::BotSettings> {
  // Only commands and events are dropped when empty; channels has no such option.
  static constexpr auto spec =
      record_spec("BotSettings", field(&features::apps::BotSettings::commands).omit_when_empty(),
                  field(&features::apps::BotSettings::events).omit_when_empty());
};
template <>
struct RecordTraits<features::apps::NewBot> {
  static constexpr auto spec = record_spec("NewBot");
};
template <>
struct RecordTraits<features::apps::BotManifest> {
  static constexpr auto spec = record_spec("BotManifest");
};
}  // namespace talvenor::codec

namespace talvenor::features::apps {

// The enum value is the index into the codec's name table, so it must be a declared event; the
// index is not checked.
std::string_view bot_event_name(model::rest::BotEvent event) {
  return codec::EnumTraits<model::rest::BotEvent>::names[static_cast<std::size_t>(event)];
}

// Order and repeats are kept, and an empty list gives an empty vector. One unknown text discards
// the whole result: with a known first text and an unknown second one, the caller gets only the
// error.
state::Result<std::vector<model::rest::BotEvent>> parse_bot_events(
    const std::vector<std::string>& texts) {
  std::vector<model::rest::BotEvent> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto event = model::rest::bot_event_from_str(text);
    if (!event) return std::unexpected(state::CoreError::invalid("unknown event " + text));
    out.push_back(*event);
  }
  return out;
}

AppView app_view_from_bot(model::rest::Bot bot) {
  AppView view;
  view.id = bot.id;
  view.created_at = bot.created_at;
  AppSettings& s = view.settings;
  s.name = std::move(bot.name);
  s.channels = std::move(bot.channels);
  s.request_url = std::move(bot.request_url);
  s.commands.reserve(bot.commands.size());
  for (auto& c : bot.commands)
    s.commands.push_back({std::move(c.command), std::move(c.description), std::move(c.usage_hint)});
  s.events.reserve(bot.events.size());
  for (auto e : bot.events) s.events.emplace_back(bot_event_name(e));
  // The page has no third state: an absent socket mode reaches it as false.
  s.socket_mode = bot.socket_mode.value_or(false);
  return view;
}

// The fields are filled by position and the last three are all strings, so a swapped key and
// signing secret would still compile. The service's key becomes the view's token.
AppCreatedView app_created_from_bot(model::rest::BotCreated created, std::string api_url) {
  return {app_view_from_bot(std::move(created.bot)), std::move(created.key),
          std::move(created.signing_secret), std::move(api_url)};
}

// Both body builders ask this, so creation and update agree on what counts as no URL. A text of
// two spaces is left out, while " x " is sent with its spaces.
bool sends_request_url(const std::optional<std::string>& request_url) {
  return request_url && !common::trim_white_space(*request_url).empty();
}

std::string bot_settings_body(const AppSettings& settings,
                              const std::vector<model::rest::BotEvent>& events) {
  BotSettings body;
  body.name = settings.name;
  body.channels = settings.channels;
  if (sends_request_url(settings.request_url)) body.request_url = settings.request_url;
  body.commands.reserve(settings.commands.size());
  for (const auto& c : settings.commands)
    body.commands.push_back({c.command, c.description, c.usage_hint});
  body.events = events;
  body.socket_mode = settings.socket_mode;
  std::string out;
  codec::write_json_record(body, out);
  return out;
}

std::string new_bot_body(std::string_view name, const std::optional<std::string>& request_url) {
  NewBot body{std::string(name), {}, std::nullopt};
  if (sends_request_url(request_url)) body.request_url = request_url;
  std::string out;
  codec::write_json_record(body, out);
  return out;
}

std::string manifest_body(std::string_view manifest) {
  std::string out;
  // The manifest travels as one JSON string and is not parsed here, so {"a":1} goes out with its
  // quotes escaped inside that string.
  codec::write_json_record(BotManifest{std::string(manifest)}, out);
  return out;
}

// Only the view shrinks; the caller's text stays as it is. "host//" gives "host/api/slack/", and
// an empty base gives just "/api/slack/".
std::string bot_api_url_for(std::string_view service_base) {
  while (!service_base.empty() && service_base.back() == '/') service_base.remove_suffix(1);
  std::string out(service_base);
  out += "/api/slack/";
  return out;
}

state::Result<std::string> bot_api_url(const manager::ClientCore& core,
                                       const common::Uuid& account) {
  // Two layers of failure: the optional stays empty when the visitor never ran, so the account is
  // unknown, while the inner result holds the error of an entry that has no usable service URL.
  // The entry is used only inside the visit.
  std::optional<state::Result<net::ServiceUrl>> service;
  core.visit_entry(account, [&](const manager::AccountEntry& entry) {
    service = state::talvenor_service_url(entry.record);
  });
  if (!service) return std::unexpected(state::CoreError::unknown_account());
  if (!*service) return std::unexpected(std::move(*service).error());
  return bot_api_url_for((*service)->url);
}

}  // namespace talvenor::features::apps
