#pragma once
// The view builders the runtime needs for its events and notifications: who a message is by, its
// short preview, its view record, a channel's label and whether a message mentions the user. The
// full message rendering of the message screens builds on the same context.
//
//   auto ctx = render_context_for_account(*state, &record, ids);
//   MessageView v = message_view(message, ctx);
//
// Thread rules: render_context_for_account takes the account state's read lock itself; the other
// builders work on values and may run anywhere. channel_label reads a state its caller has locked.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/markdown/model.hpp"
#include "model/message.hpp"
#include "model/rest/people.hpp"
#include "model/user.hpp"
#include "state/account_state.hpp"
#include "store/records.hpp"
#include "views/core_event.hpp"

namespace talvenor::views {

struct RenderContext {
  std::optional<common::Uuid> me;
  std::vector<std::string> keywords;
  std::unordered_map<common::Uuid, model::User> users;
  std::vector<model::rest::UserGroup> groups;
  std::optional<store::ChannelRecord> channel;
};

// The given users as the account state knows them, with the signed-in user, keywords and groups.
RenderContext render_context_for_account(const state::SharedAccountState& state,
                                         const store::ChannelRecord* channel,
                                         std::span<const common::Uuid> user_ids);

PersonView person_view(const RenderContext& ctx, const common::Uuid& author,
                       model::AuthorKind kind, const std::optional<std::string>& name);
MessageView message_view(const model::Message& message, const RenderContext& ctx);
// The pending view of a message not yet stored; none for rows that are not new messages.
std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& ctx);

// At most 200 characters of plain text; a longer text is cut to 199 and an ellipsis.
std::string message_preview_text(std::string_view body, const RenderContext& ctx);
// The body when it is not blank, else the fallback texts of the message's cards.
std::string message_summary_text(const model::Message& message);
// The channel's name, else the other members' names joined by ", ". The caller holds the lock.
std::string channel_label(const store::ChannelRecord& record, const state::AccountState& state);
// The author, the mentioned users and the first ten users of each reaction, appended to `out`.
void collect_message_user_ids(const model::Message& message, std::vector<common::Uuid>& out);
// The same, with the message's blocks (`parse_message_markdown`) already parsed by the caller.
void collect_message_user_ids(const model::Message& message, const common::MarkdownBlocks& blocks,
                              std::vector<common::Uuid>& out);
// The body's blocks followed by those of the card texts.
common::MarkdownBlocks parse_message_markdown(const model::Message& message);
// Not the user's own, and naming the user or one of the user's groups, or holding a keyword.
bool mentions_me(const common::MarkdownBlocks& blocks, const common::Uuid& author,
                 const RenderContext& ctx);

}  // namespace talvenor::views
