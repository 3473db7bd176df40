#pragma once
// The company's bot apps as the user interface shows and edits them, and the service's records
// they are made from and turned back into. The page never sees the service's `Bot`: it gets an
// AppView whose "settings" it can send back, changed, as an AppSettings. A new app's key and
// signing secret travel in one AppCreatedView and are kept nowhere.
//
//   auto events = parse_bot_events(settings.events);      // "invalid: unknown event Message"
//   std::string body = bot_settings_body(settings, *events);
//   AppView view = app_view_from_bot(std::move(bot));
//
// Plain values and pure functions, except bot_api_url, which reads the account list under its
// lock (and a managed guest's lease under the preferences' lock) and holds nothing else.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/apps.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::apps {

struct AppCommand {
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> usage_hint;
  friend bool operator==(const AppCommand&, const AppCommand&) = default;
};
BOOST_DESCRIBE_STRUCT(AppCommand, (), (command, description, usage_hint))

struct AppSettings {
  std::string name;
  std::vector<common::Uuid> channels;
  std::optional<std::string> request_url;
  std::vector<AppCommand> commands;
  // Checked against the known events only when the settings are sent.
  std::vector<std::string> events;
  bool socket_mode = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(AppSettings, (), (name, channels, request_url, commands, events, socket_mode))

struct AppView {
  common::Uuid id;
  AppSettings settings;
  common::Timestamp created_at;
  friend bool operator==(const AppView&, const AppView&) = default;
};
BOOST_DESCRIBE_STRUCT(AppView, (), (id, settings, created_at))

struct AppCreatedView {
  AppView app;
  std::string token;
  std::string signing_secret;
  std::string api_url;
  friend bool operator==(const AppCreatedView&, const AppCreatedView&) = default;
};
BOOST_DESCRIBE_STRUCT(AppCreatedView, (), (app, token, signing_secret, api_url))

// The event texts of the service's records, and of the settings the page sends.
std::string_view bot_event_name(model::rest::BotEvent event);
// Invalid "unknown event {text}" for the first text that is not an event, as it was given.
state::Result<std::vector<model::rest::BotEvent>> parse_bot_events(
    const std::vector<std::string>& texts);

AppView app_view_from_bot(model::rest::Bot bot);
AppCreatedView app_created_from_bot(model::rest::BotCreated created, std::string api_url);

// Whether a request URL is sent at all: not when it is absent or only white space. What is sent
// is the text as given.
bool sends_request_url(const std::optional<std::string>& request_url);

// The JSON body of an app update (snake_case keys): "request_url" only when it is sent,
// "commands" and "events" only when not empty.
std::string bot_settings_body(const AppSettings& settings,
                              const std::vector<model::rest::BotEvent>& events);
// The JSON body of a new app: its name, no channels, and the request URL when it is sent.
std::string new_bot_body(std::string_view name, const std::optional<std::string>& request_url);
// {"manifest": text}, the text exactly as pasted.
std::string manifest_body(std::string_view manifest);

// The service base with every trailing "/" removed, then "/api/slack/".
std::string bot_api_url_for(std::string_view service_base);
// The same for the account's chat service. UnknownAccount for a missing account or a passed
// lease; Invalid "environment without talvenor".
state::Result<std::string> bot_api_url(const manager::ClientCore& core,
                                       const common::Uuid& account);

}  // namespace talvenor::features::apps

namespace talvenor::codec {
template <>
struct RecordTraits<features::apps::AppCommand> {
  static constexpr auto spec = record_spec("AppCommand", camel_case_keys);
};
template <>
struct RecordTraits<features::apps::AppSettings> {
  static constexpr auto spec = record_spec("AppSettings", camel_case_keys);
};
template <>
struct RecordTraits<features::apps::AppView> {
  static constexpr auto spec = record_spec("AppView", camel_case_keys);
};
template <>
struct RecordTraits<features::apps::AppCreatedView> {
  static constexpr auto spec = record_spec("AppCreatedView", camel_case_keys);
};
}  // namespace talvenor::codec
