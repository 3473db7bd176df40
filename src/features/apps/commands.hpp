#pragma once
// The app and webhook commands of the user interface: a channel's incoming webhooks (listed,
// created, deleted) and the company's bot apps (listed, created, imported from a manifest,
// changed, removed). The core keeps nothing about either: every listing asks the service, and
// what a creation issues (webhook URLs, an app's key and signing secret) goes to the page in that
// one answer and nowhere else. Creations and the app update carry a fresh idempotency key and are
// sent once; listings wait out a rate limit.
//
//   auto json = co_await core_create_app(core, account, "Deploy bot", std::nullopt);
//   // {"app":{…},"token":"…","signingSecret":"…","apiUrl":"https://…/api/slack/"}
//
// Thread rules: coroutines on the core's executor; the account list's lock is taken only for the
// look-ups, never across a request.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "features/apps/records.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::apps {

template <class T>
using Command = boost::asio::awaitable<state::Result<T>>;

// A webhook as the page lists it; who made it is not passed on.
struct WebhookView {
  common::Uuid id;
  common::Uuid channel_id;
  std::string name;
  common::Timestamp created_at;
  friend bool operator==(const WebhookView&, const WebhookView&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookView, (), (id, channel_id, name, created_at))

struct WebhookCreatedView {
  WebhookView webhook;
  std::string slack_url;
  std::string url;
  friend bool operator==(const WebhookCreatedView&, const WebhookCreatedView&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookCreatedView, (), (webhook, slack_url, url))

WebhookView webhook_view(model::rest::Webhook webhook);
WebhookCreatedView webhook_created_view(model::rest::WebhookCreated created);

// The JSON array of the channel's WebhookViews, in the service's order.
Command<std::string> core_webhooks(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                   common::Uuid channel);
// The JSON of the WebhookCreatedView; the name goes out as given.
Command<std::string> core_create_webhook(std::shared_ptr<manager::ClientCore> core,
                                         common::Uuid account, common::Uuid channel,
                                         std::string name);
Command<void> core_delete_webhook(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                  common::Uuid webhook);

// The JSON array of the company's AppViews, in the service's order.
Command<std::string> core_apps(std::shared_ptr<manager::ClientCore> core, common::Uuid account);
// The JSON of the AppCreatedView of the new app.
Command<std::string> core_create_app(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, std::string name,
                                     std::optional<std::string> request_url);
Command<std::string> core_import_app_manifest(std::shared_ptr<manager::ClientCore> core,
                                              common::Uuid account, std::string manifest);
// The JSON of the changed app's AppView. Unknown event texts fail before anything is looked up.
Command<std::string> core_update_app(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, common::Uuid app, AppSettings settings);
Command<void> core_delete_app(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                              common::Uuid app);

}  // namespace talvenor::features::apps

namespace talvenor::codec {
template <>
struct RecordTraits<features::apps::WebhookView> {
  static constexpr auto spec = record_spec("WebhookView", camel_case_keys);
};
template <>
struct RecordTraits<features::apps::WebhookCreatedView> {
  static constexpr auto spec = record_spec("WebhookCreatedView", camel_case_keys);
};
}  // namespace talvenor::codec
