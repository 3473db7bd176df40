/*
 * Fetches a channel's member page over REST and merges it with the account's in-memory state into
 * rows for display, and sends member changes to the service. Listing runs fetch_member_page, then
 * member_user_ids, whose ids feed both the avatar request and build_member_rows;
 * write_channel_members_view turns the result into JSON. Adding and removing share one pattern:
 * send the request, stop on its error, then call reload_channel, whose result becomes the
 * command's own.
 */
#include "features/channels/members.hpp"

#include <algorithm>
#include <limits>

#include "codec/json_writer.hpp"
#include "common/unicode.hpp"
#include "engine/user_events.hpp"
#include "manager/accounts.hpp"
#include "views/core_event.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::channels {

asio::awaitable<Result<model::rest::ChannelMemberList>> fetch_member_page(engine::ApiClient client,
                                                                         Uuid channel,
                                                                         std::uint32_t page_size) {
  co_return co_await engine::get_json<model::rest::ChannelMemberList>(
      client, channel_path(channel) + "/members?limit=" + std::to_string(page_size));
}

std::vector<Uuid> member_user_ids(std::span<const model::rest::ChannelMember> members) {
  std::vector<Uuid> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(m.user);
  return ids;
}

// `ids` should name the users of `members`, since the render context is built from the former
// while the rows come from the latter.
Result<ChannelMembersView> build_member_rows(const manager::ClientCore& core, const Uuid& account,
                                             const Uuid& channel, std::span<const Uuid> ids,
                                             std::span<const model::rest::ChannelMember> members,
                                             std::span<const model::User> users) {
  ChannelMembersView view{account, channel, 0, {}};
  // Taken once, so that presence in every row is judged against the same moment.
  const common::Timestamp now = core.now();
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        const auto record = s.channels.find(channel);
        // Null when the runtime does not hold the channel; the rows are built all the same, and
        // only the total needs a substitute.
        const store::ChannelRecord* r = record == s.channels.end() ? nullptr : &record->second;
        views::RenderContext ctx = views::build_render_context(s, r, ids);
        for (const auto& u : users) ctx.user_map.insert_or_assign(u.id, u);
        struct Row {
          model::rest::MemberView view;
          std::string key;
        };
        std::vector<Row> rows;
        rows.reserve(members.size());
        for (const auto& m : members) {
          Row row{{views::person_view(ctx, m.user, model::AuthorKind::User, std::nullopt), m.role,
                   std::nullopt},
                  {}};
          if (auto p = s.presence.find(m.user); p != s.presence.end()) {
            row.view.presence = engine::presence_view_of(p->second, now);
          }
          // Computed once for each row, so that the sort need not lower-case two names at every
          // comparison.
          row.key = common::to_lower(row.view.user.name);
          rows.push_back(std::move(row));
        }
        // The user's own row wins over any name, then the key decides. With the user "Zoe" and the
        // members "bob" and "Al" the order is Zoe, Al, bob; equal keys keep the page's order
        // because the sort is stable.
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
          if (a.view.user.is_me != b.view.user.is_me) return a.view.user.is_me;
          return a.key < b.key;
        });
        view.members.reserve(rows.size());
        for (auto& row : rows) view.members.push_back(std::move(row.view));
        // The record's count may exceed the page: 350 in the record gives a total of 350 beside
        // the 200 rows asked for. Without a record the total is the number of rows, capped so that
        // narrowing to 32 bits cannot wrap.
        view.total = r ? r->member_count
                       : static_cast<std::uint32_t>(std::min<std::size_t>(
                             view.members.size(), std::numeric_limits<std::uint32_t>::max()));
      });
  if (!found) return std::unexpected(std::move(found).error());
  return view;
}

asio::awaitable<Result<ChannelMembersView>> list_channel_members(
    std::shared_ptr<manager::ClientCore> core, Uuid account, Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto page = co_await fetch_member_page(*api, channel, kMemberPageSize);
  if (!page) co_return std::unexpected(std::move(page).error());
  const std::vector<Uuid> ids = member_user_ids(page->members);
  // Does not wait: the rows below are built whether or not the avatars could be requested.
  request_user_avatars(*core, account, ids);
  co_return build_member_rows(*core, account, channel, ids, page->members, page->users);
}

Result<void> check_added_members(std::span<const Uuid> users) {
  if (users.empty() || users.size() > kMaxAddedMembers) {
    return std::unexpected(state::CoreError::invalid("add one to a hundred people"));
  }
  return {};
}

asio::awaitable<Result<void>> add_channel_members(std::shared_ptr<manager::ClientCore> core,
                                                  Uuid account, Uuid channel,
                                                  std::vector<Uuid> users) {
  // Checked before the client is looked up, so a list that is empty or too long causes no request
  // at all.
  if (auto ok = check_added_members(users); !ok) co_return ok;
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  std::string body;
  codec::JsonWriter w(body);
  w.begin_object();
  w.key("users");
  w.begin_array();
  for (const auto& u : users) w.uuid(u);
  w.end_array();
  w.end_object();
  // The writer fills `body` in place, so the array and the object must be closed before the text
  // is moved into the request.
  auto sent = co_await engine::send_json_request(*api, net::http::verb::post,
                                                 channel_path(channel) + "/members", std::move(body));
  if (!sent) co_return sent;
  // An error from here does not mean that nobody was added: the service has already accepted the
  // request, and only the refresh failed.
  co_return co_await reload_channel(core, account, channel);
}

asio::awaitable<Result<void>> remove_channel_member(std::shared_ptr<manager::ClientCore> core,
                                                    Uuid account, Uuid channel, Uuid user) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto sent = co_await engine::send_json_request(
      *api, net::http::verb::delete_, channel_path(channel) + "/members/" + common::to_string(user));
  if (!sent) co_return sent;
  co_return co_await reload_channel(core, account, channel);
}

std::string write_channel_members_view(const ChannelMembersView& view) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(view.account_id);
  w.key("channelId");
  w.uuid(view.channel_id);
  w.key("total");
  w.uint(view.total);
  w.key("members");
  w.begin_array();
  for (const auto& m : view.members) {
    w.begin_object();
    w.key("user");
    views::write_person_view(w, m.user);
    w.key("role");
    // Indexes the table by the enum's numeric value, so the names must stay in the order of
    // ChannelRole's values.
    w.string(codec::EnumTraits<model::ChannelRole>::names[static_cast<std::size_t>(m.role)]);
    // A person without a presence entry gets no key at all, not a null.
    if (m.presence) {
      w.key("presence");
      codec::ValueCodec<model::rest::PresenceView>::write_json(w, *m.presence);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace talvenor::features::channels
