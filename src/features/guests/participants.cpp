/*
 * Answers participant requests for a channel: listing a page of members, changing a member's role,
 * or removing a member. run_participants reads the ids and checks access before anything is sent.
 * A change goes to the service first, then refresh_guest_channel brings the local runtime up to
 * date, and a fresh first page is the answer. That order is needed because list_page takes its
 * header from local state and its members from the service.
 */
#include "features/guests/participants.hpp"

#include <unordered_map>

#include "codec/codec.hpp"
#include "engine/rest.hpp"
#include "features/channels/details.hpp"
#include "features/channels/members.hpp"
#include "features/guests/leases.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/guest_access.hpp"
#include "net/encoding.hpp"

namespace talvenor::features::guests {

namespace {

using state::CoreError;

// Usability comes first, so an account that is signed out reports that and not a missing grant. It
// is asked before a request and again once a page has arrived.
state::Result<void> check_access(const manager::ClientCore& core, const common::Uuid& account,
                                 const common::Uuid& channel) {
  if (auto usable = manager::ensure_account_usable(core, account); !usable) return usable;
  return manager::ensure_guest_channel_access(core, account, channel);
}

std::string member_path(const common::Uuid& channel, const common::Uuid& user) {
  return channels::channel_path(channel) + "/members/" + common::to_string(user);
}

// The first page unless `request` carries a cursor, and only for the listing itself.
Task<std::string> list_page(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                            common::Uuid channel, codec::JsonValue request) {
  // Taken before the first suspension, so that a session installed at any time during the request
  // shows up as a different number.
  const std::uint64_t generation = core->guest_state().generation.load();
  auto path = participant_page_path(channel, request);
  if (!path) co_return std::unexpected(std::move(path).error());
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto answer = co_await engine::send_with_retry(*api, "GET", std::move(*path));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto page = codec::record_from_json_value<model::rest::ChannelMemberList>(std::move(*answer));
  if (!page) co_return std::unexpected(CoreError::protocol("invalid participant page"));
  // The grant may have ended while the request was under way; a page that arrives after that is
  // dropped and the error returned instead.
  if (auto still = check_access(*core, account, channel); !still)
    co_return std::unexpected(std::move(still).error());
  // A guest session installed meanwhile may have replaced the one this page was asked for.
  if (core->is_managed_guest(account) && core->guest_state().generation.load() != generation)
    co_return std::unexpected(CoreError::runtime_stopped());
  // Read from what the account holds locally, so a channel the runtime does not know yet fails
  // here although its page has arrived.
  auto header = channels::resolve_channel(*core, account, channel);
  if (!header) co_return std::unexpected(std::move(header).error());
  auto rows = guest_member_rows(*core, account, *page, channel);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  auto out = codec::JsonValue::object({});
  out.set("header", model::rest::channel_details_to_value(*header));
  out.set("members", model::rest::members_to_value(*rows));
  out.set("next_cursor",
          page->next_cursor ? codec::JsonValue(*page->next_cursor) : codec::JsonValue());
  std::string text;
  codec::write_json_value_tree(out, text);
  co_return text;
}

}  // namespace

// A request that is no object, or whose cursor is missing or not a string, is not an error: it
// yields the path of the first page.
state::Result<std::string> participant_page_path(const common::Uuid& channel,
                                                 const codec::JsonValue& request) {
  std::string path =
      channels::channel_path(channel) + "/members?limit=" + std::to_string(kParticipantPageSize);
  const codec::JsonValue* cursor =
      request.kind() == codec::JsonValue::Kind::Object ? request.find("cursor") : nullptr;
  if (cursor && cursor->kind() == codec::JsonValue::Kind::String) {
    // The limit counts the bytes of the cursor as given, before encoding lengthens it; a cursor of
    // exactly the limit passes.
    if (cursor->as_string().size() > kParticipantCursorLimit)
      return std::unexpected(CoreError::invalid("invalid participant cursor"));
    // Encoded because the cursor is arbitrary text, and a raw ampersand in it would start another
    // query parameter.
    path += "&cursor=" + net::percent_encode(cursor->as_string());
  }
  return path;
}

// A missing role and one that cannot be decoded give the same error, so callers need not tell them
// apart.
state::Result<model::ChannelRole> read_project_role(const codec::JsonValue& request) {
  const codec::JsonValue* role =
      request.kind() == codec::JsonValue::Kind::Object ? request.find("role") : nullptr;
  if (!role) return std::unexpected(CoreError::invalid("invalid project role"));
  auto decoded = model::rest::channel_role_from_value(codec::JsonValue(*role));
  if (!decoded) return std::unexpected(CoreError::invalid("invalid project role"));
  return *decoded;
}

// Builds the rows with the shared member-list code, then puts them back into page order through an
// index by user id. If the page lists C, A, B and the built rows are A, B, C, the index holds A at
// 0, B at 1 and C at 2, and the rows are picked as 2, 0, 1.
state::Result<std::vector<model::rest::MemberView>> guest_member_rows(
    const manager::ClientCore& core, const common::Uuid& account,
    const model::rest::ChannelMemberList& page, const common::Uuid& channel) {
  const std::vector<common::Uuid> ids = channels::member_user_ids(page.members);
  auto built =
      channels::build_member_rows(core, account, channel, ids, page.members, page.users);
  if (!built) return std::unexpected(std::move(built).error());
  // The member list sorts its rows for its own panel; this one keeps the service's order.
  std::unordered_multimap<common::Uuid, std::size_t> at;
  for (std::size_t i = 0; i < built->members.size(); ++i) at.emplace(built->members[i].user.id, i);
  std::vector<model::rest::MemberView> rows;
  rows.reserve(page.members.size());
  for (const auto& m : page.members) {
    auto found = at.find(m.user);
    // A member for whom no row was built is passed over, so the result can be shorter than the
    // page.
    if (found == at.end()) continue;
    rows.push_back(built->members[found->second]);
    // The role on the page is what the service has just said, so it replaces whatever the built
    // row carries.
    rows.back().role = m.role;
    // Uses up the row. A user listed twice takes a second built row if there is one, and otherwise
    // appears once.
    at.erase(found);
  }
  return rows;
}

// Keeps the order of the rows and passes on just these four user fields; the role is not among
// them.
codec::JsonValue participant_entries(std::span<const model::rest::MemberView> rows) {
  codec::JsonValue::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto user = codec::JsonValue::object({});
    user.set("guest", codec::JsonValue(row.user.guest));
    user.set("id", codec::JsonValue(common::to_string(row.user.id)));
    user.set("isMe", codec::JsonValue(row.user.is_me));
    user.set("name", codec::JsonValue(row.user.name));
    auto entry = codec::JsonValue::object({});
    entry.set("user", std::move(user));
    out.push_back(std::move(entry));
  }
  return codec::JsonValue(std::move(out));
}

// The caller must have settled the action name beforehand: after "participants" and "memberRole"
// are dealt with, the last branch handles whatever remains. Both changing actions need a user_id,
// which a plain listing does not read.
Task<std::string> run_participants(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                   std::string action, codec::JsonValue request) {
  auto channel = read_participant_reference(request, "channel_id");
  if (!channel) co_return std::unexpected(std::move(channel).error());
  if (auto ok = check_access(*core, account, *channel); !ok)
    co_return std::unexpected(std::move(ok).error());
  if (action == "participants") co_return co_await list_page(core, account, *channel, std::move(request));

  auto user = read_participant_reference(request, "user_id");
  if (!user) co_return std::unexpected(std::move(user).error());
  if (action == "memberRole") {
    // Decoded before the client is fetched, so a bad role fails without any request. The decoded
    // value, not the caller's own JSON, is then written into the body.
    auto role = read_project_role(request);
    if (!role) co_return std::unexpected(std::move(role).error());
    auto api = manager::account_rest_client(*core, account);
    if (!api) co_return std::unexpected(std::move(api).error());
    auto body = codec::JsonValue::object({});
    body.set("role", model::rest::channel_role_to_value(*role));
    auto changed = co_await engine::send_with_retry(*api, "PUT", member_path(*channel, *user) + "/role",
                                                    std::move(body));
    if (!changed) co_return std::unexpected(std::move(changed).error());
  } else {
    auto api = manager::account_rest_client(*core, account);
    if (!api) co_return std::unexpected(std::move(api).error());
    auto removed = co_await engine::send_json_request(*api, net::http::verb::delete_,
                                                      member_path(*channel, *user));
    if (!removed) co_return std::unexpected(std::move(removed).error());
  }
  // Waits until the runtime has applied the channel, since the header of the page below comes from
  // there. An error here is returned although the service has already accepted the change.
  if (auto reloaded = co_await refresh_guest_channel(core, account, *channel); !reloaded)
    co_return std::unexpected(std::move(reloaded).error());
  // The empty value is no object, so this lists the first page and ignores any cursor in the
  // original request; the change may have shifted the pages.
  co_return co_await list_page(core, account, *channel, codec::JsonValue());
}

}  // namespace talvenor::features::guests
