#pragma once
// Stored or received messages as search hits: the plain text of the body with names, its channel's
// label, the author's person view and the highlighted snippet. Both searches build their hits here.
//
//   auto views = build_search_hit_views(account, snapshot, ctx, query.text, messages);
//
// Thread rules: pure; the account state is a snapshot or is read under its caller's lock.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "features/messages/search/results.hpp"
#include "model/message.hpp"
#include "state/account_state.hpp"
#include "views/render_context.hpp"

namespace talvenor::features::messages {

// The message markdown's blocks as plain text with names, joined by single spaces.
std::string plain_text_of_body(std::string_view text, const views::RenderContext& ctx);

// One view a message, in order; `query_text` gives the snippet's words.
std::vector<SearchHitView> build_search_hit_views(const common::Uuid& account,
                                                  const state::AccountState& state,
                                                  const views::RenderContext& ctx,
                                                  std::string_view query_text,
                                                  std::span<const model::Message> messages);

}  // namespace talvenor::features::messages
