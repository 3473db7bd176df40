#pragma once
// A channel's members as the service lists them (the first 200), each with the person's record,
// channel role and presence; adding people and removing one, after which the channel is fetched
// again so that the account state follows.
//
//   auto view = co_await list_channel_members(core, account, channel);
//   std::string json = write_channel_members_view(*view);
//
// Thread rules: coroutines on the core's executor; build_member_rows runs without waiting, under
// the account list's lock and the account state's read lock, which it takes itself.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "features/channels/lookups.hpp"

namespace talvenor::features::channels {

inline constexpr std::uint32_t kMemberPageSize = 200;
inline constexpr std::size_t kMaxAddedMembers = 100;

struct ChannelMembersView {
  Uuid account_id;
  Uuid channel_id;
  std::uint32_t total = 0;
  std::vector<model::rest::MemberView> members;  // the user first, then by lower-cased name
  friend bool operator==(const ChannelMembersView&, const ChannelMembersView&) = default;
};

asio::awaitable<Result<model::rest::ChannelMemberList>> fetch_member_page(engine::ApiClient client,
                                                                         Uuid channel,
                                                                         std::uint32_t page_size);
std::vector<Uuid> member_user_ids(std::span<const model::rest::ChannelMember> members);
// The page's users serve this answer only; the account state is not changed.
Result<ChannelMembersView> build_member_rows(const manager::ClientCore& core, const Uuid& account,
                                             const Uuid& channel, std::span<const Uuid> ids,
                                             std::span<const model::rest::ChannelMember> members,
                                             std::span<const model::User> users);
asio::awaitable<Result<ChannelMembersView>> list_channel_members(
    std::shared_ptr<manager::ClientCore> core, Uuid account, Uuid channel);

// Invalid "add one to a hundred people" for an empty list or more than 100 ids.
Result<void> check_added_members(std::span<const Uuid> users);
asio::awaitable<Result<void>> add_channel_members(std::shared_ptr<manager::ClientCore> core,
                                                  Uuid account, Uuid channel,
                                                  std::vector<Uuid> users);
asio::awaitable<Result<void>> remove_channel_member(std::shared_ptr<manager::ClientCore> core,
                                                    Uuid account, Uuid channel, Uuid user);

std::string write_channel_members_view(const ChannelMembersView& view);

}  // namespace talvenor::features::channels
