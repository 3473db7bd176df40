#pragma once
// What the view builders need of an account, taken once per view request or event: an owned
// snapshot, so that the builders run without the account state's lock and every view shows the
// state as it was when the snapshot was taken. Never kept between requests.
//
//   auto ctx = build_render_context(state, &channel, ids);  // under the state's read lock
//   (void)fetch_missing_users(ctx, store, ids);              // after it, without the lock
//
// Thread rules: built under the account state's read lock (views/message_views.hpp); then owned
// by one task and read without locks.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/shared_text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/channel.hpp"
#include "model/user.hpp"
#include "state/account_state.hpp"
#include "views/uuid_map.hpp"

namespace talvenor::views {

// (channel, seq) of a message, or (channel, root seq) of a thread.
using MessageKey = state::ThreadKey;
using MessageKeyHash = state::ThreadKeyHash;

// What the views show of a user: a snapshot copies these, not the whole directory entry.
struct ContextUser {
  std::string display_name;
  model::Role role = model::Role::Member;
  ContextUser(const model::User& user) : display_name(user.display_name), role(user.role) {}
  ContextUser(model::User&& user) : display_name(std::move(user.display_name)), role(user.role) {}
};

struct RenderContext {
  // The account's groups whose members include the user, in the account's group order.
  std::vector<common::Uuid> my_group_ids;
  // The user's keywords, lower-cased.
  std::vector<std::string> mention_keywords;
  std::optional<std::uint32_t> edit_window_seconds;
  // The requested users and the user's own entry, as far as the directory holds them.
  UuidMap<ContextUser> user_map;
  // The bots of the channel the context was built for.
  std::unordered_map<common::Uuid, std::string> bot_names;
  std::unordered_map<common::Uuid, std::string> channel_labels;
  std::unordered_map<common::Uuid, std::string> group_handles;
  std::unordered_set<MessageKey, MessageKeyHash> saved_keys;
  std::unordered_set<MessageKey, MessageKeyHash> unread_thread_keys;
  // User id → the avatar as a "data:" URL, shared with the account state.
  UuidMap<common::SharedText> avatar_urls;
  // Message image URL → "data:" URL; filled by request_message_images.
  std::unordered_map<std::string, std::string> image_urls;
  // All zero bytes before the account has a profile.
  common::Uuid own_user_id;
  common::Timestamp built_at;
  std::optional<model::ChannelRole> channel_role;
  std::optional<model::Role> company_role;
};

}  // namespace talvenor::views
