#pragma once
// What a view's rows name beyond their users: the channels their texts mention. A view of a few
// rows gathers them before its render context is built, so that the context labels only those
// instead of every channel of the account.
//
//   std::vector<common::Uuid> users, channels;
//   collect_message_ids(m, body, users, channels);
//   ctx = build_render_context(state, &channel, users, channels, now);  // under the read lock
//
// Thread rules: as views/message_views.hpp (build_render_context under the state's read lock;
// the rest works on values, any thread).

#include <span>
#include <string_view>
#include <vector>

#include "common/markdown/memo.hpp"
#include "common/markdown/model.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/message.hpp"
#include "state/account_state.hpp"
#include "store/records.hpp"
#include "views/render_context.hpp"

namespace talvenor::views {

// build_render_context with labels for `channel_ids` alone, not for every channel.
RenderContext build_render_context(const state::AccountState& state,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids,
                                   std::span<const common::Uuid> channel_ids,
                                   common::Timestamp now);

// collect_message_user_ids into `users`, and into `channels` the channels that the body (given
// parsed: parse_body of the body) and the card texts mention, duplicates kept.
void collect_message_ids(const model::Message& message, const common::ParsedMarkdown& body,
                         std::vector<common::Uuid>& users, std::vector<common::Uuid>& channels);
// The same for markdown not parsed yet (pending sends, previews) and for the cards among
// `attachments`: only a text that can hold a channel mention is parsed.
void collect_text_channel_ids(std::string_view markdown, std::vector<common::Uuid>& out);
void collect_card_channel_ids(std::span<const model::Attachment> attachments,
                              std::vector<common::Uuid>& out);

}  // namespace talvenor::views
