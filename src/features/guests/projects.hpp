#pragma once
// Guest projects and the conversations held in them. A company admin who takes part in a group
// conversation turns it into a project: a new private channel whose source is the group, with
// members chosen from it. Inside projects, members and guests find each other (the service decides
// whom a guest may reach), write directly through a project, or open a direct or group
// conversation with one to eight people.
//
//   auto made = co_await run_project_action(core, account, "createProject",
//                                           {channel_id: group, request: {name, members}});
//   // {"account_id":"…","channel_id":"…"}
//   auto people = co_await run_conversation_action(core, account, api, "recipientPeople",
//                                                  {query: " a b "});   // GET /guests/recipients?q=a%20b
//
// Thread rules: each action runs in the command's task on the core's executor and holds no lock
// while a request, the runtime's answer or the wait for a channel is pending.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "engine/rest.hpp"
#include "features/guests/requests.hpp"
#include "model/rest/ui.hpp"
#include "model/user.hpp"

namespace talvenor::features::guests {

inline constexpr std::uint32_t kProjectContextMembers = 200;

// Which family an action name belongs to.
bool is_project_action(std::string_view action);
bool is_conversation_action(std::string_view action);

// "/guests/recipients?q=" and the trimmed, percent-encoded query (absent or not a text: empty).
std::string recipients_path(const codec::JsonValue& request);

// The request's `people` as ids; Invalid "invalid recipients" when it is not an array of UUID
// texts (a missing key included).
state::Result<std::vector<common::Uuid>> read_recipients(const codec::JsonValue& request);

// One mention candidate per user, in order, and their compact JSON array.
std::vector<model::rest::CompletionItem> recipient_candidates(std::vector<model::User> users);
std::string completion_items_json(std::span<const model::rest::CompletionItem> items);

// groupProjectContext and createProject.
Task<std::string> run_project_action(std::shared_ptr<manager::ClientCore> core,
                                     common::Uuid account, engine::ApiClient api,
                                     std::string action, codec::JsonValue request);

// startGuestDm, recipientPeople, guestDmProjects and startConversation.
Task<std::string> run_conversation_action(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, engine::ApiClient api,
                                          std::string action, codec::JsonValue request);

}  // namespace talvenor::features::guests
