#pragma once
// The participants panel of a guest project: one page of the channel's people with the channel's
// header, a participant made a manager or a plain member again, a participant removed. A change
// answers with the first page after it, so the panel redraws from the answer alone. Company and
// managed guest accounts alike; a guest's access to the channel is checked before anything is sent
// and again once the page is back.
//
//   auto page = co_await run_participants(core, account, "participants",
//                                         {channel_id: …, cursor: "…"});
//   // {"header":{…},"members":[{"role":"manager","user":{…}},…],"next_cursor":null}
//
// Thread rules: runs in the command's task on the core's executor; the checks and the row builder
// take their locks for a moment, none is held while a request is on its way.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "features/guests/requests.hpp"
#include "model/rest/channels.hpp"
#include "model/rest/ui.hpp"

namespace talvenor::features::guests {

inline constexpr std::size_t kParticipantCursorLimit = 4096;
inline constexpr std::uint32_t kParticipantPageSize = 100;

// "/channels/{id}/members?limit=100", with "&cursor=" and the percent-encoded cursor when the
// request's `cursor` is a text; Invalid "invalid participant cursor" beyond 4096 bytes.
state::Result<std::string> participant_page_path(const common::Uuid& channel,
                                                 const codec::JsonValue& request);

// The request's `role` as a channel role: "member" or "manager", as a text or as an object with
// that single key; anything else is Invalid "invalid project role".
state::Result<model::ChannelRole> read_project_role(const codec::JsonValue& request);

// One row per member of the page, in the page's order: the person (the page's users before the
// account's directory), the role, and the presence the account knows.
state::Result<std::vector<model::rest::MemberView>> guest_member_rows(
    const manager::ClientCore& core, const common::Uuid& account,
    const model::rest::ChannelMemberList& page, const common::Uuid& channel);

// [{"user":{"guest":…,"id":…,"isMe":…,"name":…}}, …] of the rows, in order.
codec::JsonValue participant_entries(std::span<const model::rest::MemberView> rows);

// "participants", "memberRole" or "removeParticipant" for the account.
Task<std::string> run_participants(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                   std::string action, codec::JsonValue request);

}  // namespace talvenor::features::guests
