/*
 * Flattens message markdown to plain text and turns each message into a display record. The
 * summary text of a message is flattened with the render context first and only then given to
 * search_snippet, so the window and the highlights are measured on the flattened text and not on
 * the markdown.
 */
#include "features/messages/search/hits.hpp"

#include "common/markdown/parser.hpp"
#include "views/message_views.hpp"
#include "views/render.hpp"

namespace talvenor::features::messages {

std::string plain_text_of_body(std::string_view text, const views::RenderContext& ctx) {
  std::string out;
  bool first = true;
  for (const auto& block : common::parse_markdown(text)) {
    // The flag decides on the space, not whether out is empty, so a first block that adds no text
    // is still followed by a space.
    if (!first) out += ' ';
    first = false;
    views::block_plain_text(block, ctx, out);
  }
  return out;
}

std::vector<SearchHitView> build_search_hit_views(const common::Uuid& account,
                                                  const state::AccountState& state,
                                                  const views::RenderContext& ctx,
                                                  std::string_view query_text,
                                                  std::span<const model::Message> messages) {
  std::vector<SearchHitView> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    SearchHitView v;
    v.account_id = account;
    v.channel_id = m.channel;
    if (const auto it = state.channels.find(m.channel); it != state.channels.end())
      v.channel_label = views::channel_label(it->second, state);
    v.seq = m.seq;
    v.thread_root_seq = m.thread_root_seq;
    v.author = views::person_view(ctx, m.author_id, m.author_kind, m.author_name);
    v.at = m.created_at;
    v.snippet = search_snippet(plain_text_of_body(views::message_summary_text(m), ctx), query_text);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace talvenor::features::messages
