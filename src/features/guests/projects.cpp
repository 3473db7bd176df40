/*
 * Carries out the project and conversation actions of guests, each turning a parsed request into a
 * JSON text or an error. The two run functions choose a coroutine by action name; that coroutine
 * reads its ids first, so a malformed request fails before anything is sent, and then calls the
 * service or the channel features. Actions that open a conversation end by waiting for the channel
 * locally, while the others answer straight from what they fetched or made. The request is owned
 * by the run function's frame and lent by reference to the coroutine it awaits.
 */
#include "features/guests/projects.hpp"

#include <algorithm>
#include <array>

#include "codec/codec.hpp"
#include "codec/json_writer.hpp"
#include "common/unicode.hpp"
#include "features/channels/conversations.hpp"
#include "features/channels/details.hpp"
#include "features/channels/members.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/participants.hpp"
#include "features/messages/complete.hpp"
#include "manager/client_core.hpp"
#include "manager/guest_access.hpp"
#include "net/encoding.hpp"

namespace talvenor::features::guests {

namespace {

using state::CoreError;

// run_project_action compares only the first name and treats whatever else it gets as
// createProject. A name added here needs its own branch there, or it would create a project.
constexpr std::array<std::string_view, 2> kProjectActions = {"groupProjectContext",
                                                             "createProject"};
// The same holds for this family: startConversation is the final fallback in
// run_conversation_action, so a new name needs a branch before it.
constexpr std::array<std::string_view, 4> kConversationActions = {
    "startGuestDm", "recipientPeople", "guestDmProjects", "startConversation"};

// Null stands for both a missing key and a value that is not an object, so callers can test once
// and skip the kind check.
const codec::JsonValue* entry(const codec::JsonValue& object, std::string_view key) {
  return object.kind() == codec::JsonValue::Kind::Object ? object.find(key) : nullptr;
}

// An array of UUID texts; none for anything else.
std::optional<std::vector<common::Uuid>> uuid_vec_from_value(const codec::JsonValue* value) {
  // An empty array is not a failure: it gives an empty list, distinct from the nullopt of a
  // missing or mistyped value.
  if (!value || value->kind() != codec::JsonValue::Kind::Array) return std::nullopt;
  std::vector<common::Uuid> ids;
  ids.reserve(value->as_array().size());
  for (const auto& v : value->as_array()) {
    // One bad element rejects the whole array, so a caller never acts on part of a list. Order and
    // duplicates are kept as given.
    if (v.kind() != codec::JsonValue::Kind::String) return std::nullopt;
    auto id = common::parse_uuid(v.as_string());
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::string compact(const codec::JsonValue& v) {
  std::string text;
  codec::write_json_value_tree(v, text);
  return text;
}

// Gathers what is needed to start a project from a group: its label and its people. The local
// channel details decide whether the account may do this, and only then is the member page fetched
// and turned into rows.
Task<std::string> group_project_context(std::shared_ptr<manager::ClientCore> core,
                                        common::Uuid account, engine::ApiClient api,
                                        common::Uuid group) {
  auto details = channels::resolve_channel(*core, account, group);
  if (!details) co_return std::unexpected(std::move(details).error());
  // Checked before the fetch, so an account without the right causes no member request.
  if (!details->can_create_project)
    co_return std::unexpected(CoreError::invalid("company admin group participant required"));
  // A single page is fetched and the answer carries no cursor, so kProjectContextMembers bounds
  // the people offered.
  auto page = co_await channels::fetch_member_page(std::move(api), group, kProjectContextMembers);
  if (!page) co_return std::unexpected(std::move(page).error());
  // The avatar request is not awaited and the answer does not depend on it.
  channels::request_user_avatars(*core, account, channels::member_user_ids(page->members));
  auto rows = guest_member_rows(*core, account, *page, group);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  auto out = codec::JsonValue::object({});
  out.set("name", codec::JsonValue(details->label));
  out.set("members", participant_entries(*rows));
  co_return compact(out);
}

// Creates the project as a private channel tied to the group, and answers with the account and
// channel ids so the caller can open it. The request reference stays valid across the wait because
// the awaiting caller's frame holds the value.
Task<std::string> create_project(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 common::Uuid group, const codec::JsonValue& request) {
  // The fields sit one level down, beside channel_id: in
  // {"channel_id":"…","request":{"name":"Plan","members":[]}} the name is found under "request". A
  // missing inner object leaves a null pointer, which the name check below reports.
  const codec::JsonValue* fields = entry(request, "request");
  const codec::JsonValue* name = fields ? entry(*fields, "name") : nullptr;
  if (!name || name->kind() != codec::JsonValue::Kind::String)
    co_return std::unexpected(CoreError::invalid("project name required"));
  // "members" must be present even when nobody is chosen: an empty array passes, a missing key is
  // refused.
  auto members = uuid_vec_from_value(fields ? entry(*fields, "members") : nullptr);
  if (!members) co_return std::unexpected(CoreError::invalid("invalid project members"));
  // A named value: a temporary record handed to the coroutine is freed twice under GCC 12.
  channels::NewChannel input;
  input.name = name->as_string();
  input.is_private = true;
  input.members = std::move(*members);
  // The group goes in as a separate argument, since the input describes only the new channel.
  auto made = co_await channels::create_channel(core, account, std::move(input), group);
  if (!made) co_return std::unexpected(std::move(made).error());
  auto out = codec::JsonValue::object({});
  out.set("account_id", codec::JsonValue(common::to_string(account)));
  out.set("channel_id", codec::JsonValue(common::to_string(*made)));
  co_return compact(out);
}

// Decodes the service's user list into typed records before building candidates, so an answer of
// the wrong shape becomes a protocol error instead of a partial list.
Task<std::string> recipient_people(engine::ApiClient api, const codec::JsonValue& request) {
  auto answer = co_await engine::send_with_retry(api, "GET", recipients_path(request));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto list = codec::record_from_json_value<model::rest::UserList>(std::move(*answer));
  if (!list) co_return std::unexpected(CoreError::protocol("invalid recipients"));
  co_return completion_items_json(recipient_candidates(std::move(list->users)));
}

// The service's answer is passed on as compact JSON without being decoded into a record, so its
// shape is whatever the service sent.
Task<std::string> guest_dm_projects(engine::ApiClient api, const codec::JsonValue& request) {
  auto user = read_conversation_reference(request, "user_id");
  if (!user) co_return std::unexpected(std::move(user).error());
  auto answer = co_await engine::send_with_retry(
      api, "GET", "/users/" + common::to_string(*user) + "/guest-direct-projects");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return compact(*answer);
}

// Opens a direct conversation through a project in a fixed order: the service creates it, the
// local engine receives the channel, linked guest leases are refreshed, access is checked, and
// only then does the wait for the channel begin. An error after the POST does not undo what the
// service did.
Task<std::string> start_guest_dm(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 engine::ApiClient api, const codec::JsonValue& request) {
  auto project = read_conversation_reference(request, "project_id");
  if (!project) co_return std::unexpected(std::move(project).error());
  auto user = read_conversation_reference(request, "user_id");
  if (!user) co_return std::unexpected(std::move(user).error());
  auto body = codec::JsonValue::object({});
  body.set("user_id", codec::JsonValue(common::to_string(*user)));
  auto answer = co_await engine::send_with_retry(
      api, "POST", channels::channel_path(*project) + "/guest-direct", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto made = codec::record_from_json_value<model::rest::MyChannel>(std::move(*answer));
  if (!made) co_return std::unexpected(CoreError::protocol("invalid direct conversation"));
  // Copied out now because the whole record is moved to the engine below, while the id is still
  // needed for the access check and the wait.
  const common::Uuid channel = made->channel.id;
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // The engine is given the channel from the answer directly, before the later steps ask about it
  // by id.
  if (auto handed = co_await channels::send_channel_to_engine(std::move(*handle), std::move(*made));
      !handed)
    co_return std::unexpected(std::move(handed).error());
  // The new guest grant reaches the local leases before access is checked.
  if (auto synced = co_await sync_linked_guests(core, account, /*wait=*/true); !synced)
    co_return std::unexpected(std::move(synced).error());
  // Must follow the sync, since a check against the old leases would not know the grant this
  // conversation brought.
  if (auto granted = manager::ensure_guest_channel_access(*core, account, channel); !granted)
    co_return std::unexpected(std::move(granted).error());
  co_return co_await await_guest_channel(core, account, channel);
}

// Needs no REST client of its own, as open_conversation works from the core and account. The
// recipients are read first, so a bad list opens nothing.
Task<std::string> start_conversation(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, const codec::JsonValue& request) {
  auto people = read_recipients(request);
  if (!people) co_return std::unexpected(std::move(people).error());
  auto channel = co_await channels::open_conversation(core, account, std::move(*people));
  if (!channel) co_return std::unexpected(std::move(channel).error());
  co_return co_await await_guest_channel(core, account, *channel);
}

}  // namespace

// Names are compared exactly, including case. Callers test with this before run_project_action,
// which does not reject foreign names itself.
bool is_project_action(std::string_view action) {
  return std::ranges::find(kProjectActions, action) != kProjectActions.end();
}
bool is_conversation_action(std::string_view action) {
  return std::ranges::find(kConversationActions, action) != kConversationActions.end();
}

std::string recipients_path(const codec::JsonValue& request) {
  const codec::JsonValue* query = entry(request, "query");
  // Trimming comes before encoding, since afterwards the outer spaces would already be "%20" and
  // stay in the query. The view points into the request, which outlives this call.
  const std::string_view text = query && query->kind() == codec::JsonValue::Kind::String
                                    ? common::trim_white_space(query->as_string())
                                    : std::string_view();
  return "/guests/recipients?q=" + net::percent_encode(text);
}

state::Result<std::vector<common::Uuid>> read_recipients(const codec::JsonValue& request) {
  // An empty "people" array is accepted here, as is a repeated id; only the form of the entries is
  // checked.
  auto ids = uuid_vec_from_value(entry(request, "people"));
  if (!ids) return std::unexpected(CoreError::invalid("invalid recipients"));
  return std::move(*ids);
}

std::vector<model::rest::CompletionItem> recipient_candidates(std::vector<model::User> users) {
  std::vector<model::rest::CompletionItem> out;
  out.reserve(users.size());
  for (const model::User& u : users) out.push_back(messages::person_item(u));
  return out;
}

std::string completion_items_json(std::span<const model::rest::CompletionItem> items) {
  std::string out;
  // Just a starting capacity; the string grows past it for longer lists.
  out.reserve(128);
  codec::JsonWriter w(out);
  model::rest::write_completion_items(w, items);
  return out;
}

Task<std::string> run_project_action(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, engine::ApiClient api,
                                     std::string action, codec::JsonValue request) {
  // Both actions name the group by channel_id, so it is read once here and a bad reference stops
  // either of them.
  auto group = read_guest_reference(request, "channel_id");
  if (!group) co_return std::unexpected(std::move(group).error());
  if (action == "groupProjectContext")
    co_return co_await group_project_context(core, account, std::move(api), *group);
  co_return co_await create_project(core, account, *group, request);
}

Task<std::string> run_conversation_action(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, engine::ApiClient api,
                                          std::string action, codec::JsonValue request) {
  // Each branch returns, so moving the client in one leaves it intact for the tests that follow.
  // The last action does not use it.
  if (action == "recipientPeople") co_return co_await recipient_people(std::move(api), request);
  if (action == "guestDmProjects") co_return co_await guest_dm_projects(std::move(api), request);
  if (action == "startGuestDm")
    co_return co_await start_guest_dm(core, account, std::move(api), request);
  co_return co_await start_conversation(core, account, request);
}

}  // namespace talvenor::features::guests
