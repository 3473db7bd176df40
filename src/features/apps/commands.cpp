/*
 * Runs the webhook and app commands of an account against its REST API and returns the results as
 * JSON text for the page. A typical command gets the account's client, awaits one HTTP call, turns
 * the reply into a view and serialises it; the deletes return just success or failure. The first
 * error ends a command and is passed on unchanged. Commands hold the core by shared pointer, so it
 * outlives their suspensions.
 */
#include "features/apps/commands.hpp"

#include <fmt/format.h>

#include "codec/json_writer.hpp"
#include "features/apps/rest_calls.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::apps {
namespace {

template <class T>
std::string json_of(const T& record) {
  std::string out;
  codec::write_json_record(record, out);
  return out;
}

// Takes the vector by value so that each item can be moved into its view. An empty list still
// gives a valid empty array.
template <class T, class F>
std::string json_array(std::vector<T> items, F view) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_array();
  for (T& item : items) codec::write_json_value(w, view(std::move(item)));
  w.end_array();
  return out;
}

// The rest is appended as it is, so it must bring its own leading slash: "/webhooks" gives the
// channel's id between "/channels/" and "/webhooks".
std::string channel_path(const common::Uuid& channel, std::string_view rest) {
  return fmt::format("/channels/{}{}", common::to_string(channel), rest);
}

// A creation or import: the app's own base URL is a local look-up, made before anything is sent,
// so that a key the service issues always reaches the page.
Command<std::string> create_bot(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                std::string path, std::string body) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto api_url = bot_api_url(*core, account);
  if (!api_url) co_return std::unexpected(std::move(api_url).error());
  auto created = co_await body_call<model::rest::BotCreated>(
      *api, http::verb::post, std::move(path), std::move(body), true);
  if (!created) co_return std::unexpected(std::move(created).error());
  // The reply and the URL looked up earlier are joined into one record for the page.
  co_return json_of(app_created_from_bot(std::move(*created), std::move(*api_url)));
}

}  // namespace

// Carries no URL, so lists built from it do not show where a webhook posts.
WebhookView webhook_view(model::rest::Webhook webhook) {
  return {webhook.id, webhook.channel, std::move(webhook.name), webhook.created_at};
}

// Moving the inner webhook leaves the two URLs beside it intact, so they can still be moved
// afterwards. This view adds them to the plain one.
WebhookCreatedView webhook_created_view(model::rest::WebhookCreated created) {
  return {webhook_view(std::move(created.webhook)), std::move(created.slack_url),
          std::move(created.url)};
}

// The reply's list is unwrapped, so the page receives a bare array and not an object around it.
Command<std::string> core_webhooks(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                   common::Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto list =
      co_await list_call<model::rest::WebhookList>(*api, channel_path(channel, "/webhooks"));
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return json_array(std::move(list->webhooks), webhook_view);
}

Command<std::string> core_create_webhook(std::shared_ptr<manager::ClientCore> core,
                                         common::Uuid account, common::Uuid channel,
                                         std::string name) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string body;
  // Going through the writer escapes quotes and control characters in the name, which joining
  // strings would let break the JSON. The writer appends to body, so the object must be closed
  // before body is moved into the call.
  codec::JsonWriter w(body);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.end_object();
  auto created = co_await body_call<model::rest::WebhookCreated>(
      *api, http::verb::post, channel_path(channel, "/webhooks"), std::move(body), true);
  if (!created) co_return std::unexpected(std::move(created).error());
  co_return json_of(webhook_created_view(std::move(*created)));
}

// The webhook is addressed by its own id, with no channel in the path, unlike listing and
// creating.
Command<void> core_delete_webhook(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                  common::Uuid webhook) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  co_return co_await plain_call(*api, http::verb::delete_,
                                "/webhooks/" + common::to_string(webhook));
}

// Same shape as the webhook list, but the service calls these records bots and the view conversion
// presents them as apps.
Command<std::string> core_apps(std::shared_ptr<manager::ClientCore> core, common::Uuid account) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto list = co_await list_call<model::rest::BotList>(*api, "/bots");
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return json_array(std::move(list->bots), app_view_from_bot);
}

// The request body is built before create_bot starts, and create_bot owns its path and body by
// value, so nothing in it refers back to the name or URL given here.
Command<std::string> core_create_app(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, std::string name,
                                     std::optional<std::string> request_url) {
  co_return co_await create_bot(core, account, "/bots", new_bot_body(name, request_url));
}

// Differs from creating by name just in the path and body; create_bot gives both the same result,
// including the API URL.
Command<std::string> core_import_app_manifest(std::shared_ptr<manager::ClientCore> core,
                                              common::Uuid account, std::string manifest) {
  co_return co_await create_bot(core, account, "/bots/manifest", manifest_body(manifest));
}

Command<std::string> core_update_app(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, common::Uuid app, AppSettings settings) {
  // Parsing comes first, so an event list that cannot be read fails before the account is looked
  // up or a request is sent.
  auto events = parse_bot_events(settings.events);
  if (!events) co_return std::unexpected(std::move(events).error());
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto bot =
      co_await body_call<model::rest::Bot>(*api, http::verb::put, "/bots/" + common::to_string(app),
                                           bot_settings_body(settings, *events), true);
  if (!bot) co_return std::unexpected(std::move(bot).error());
  // The view is built from the bot the service returned, not from the settings sent, so the page
  // shows what the service reports.
  co_return json_of(app_view_from_bot(std::move(*bot)));
}

// The call's result is returned as it is, since there is no record to convert.
Command<void> core_delete_app(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                              common::Uuid app) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  co_return co_await plain_call(*api, http::verb::delete_, "/bots/" + common::to_string(app));
}

}  // namespace talvenor::features::apps
