#pragma once
// Message markdown and attachments into the page's display records: blocks and spans with
// mentions labelled by name, code blocks with their language label and tokens, cards of every
// attachment kind, and plain text with names for previews and search hits. Names, labels and
// images come from a RenderContext; ids it does not hold get short_id_text labels, images it
// does not hold are left out, kinds the client does not know give no record.
//
//   auto blocks = render_blocks(common::parse_markdown("hi <@…>"), ctx);
//   // [paragraph [text "hi ", mention {user, "Ana", me false}]]
//
// Pure functions of their arguments: any thread, the context only read.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/markdown/memo.hpp"
#include "common/markdown/model.hpp"
#include "model/attachment.hpp"
#include "model/card.hpp"
#include "views/records.hpp"
#include "views/render_context.hpp"

namespace talvenor::views {

std::vector<BlockView> render_blocks(const common::MarkdownBlocks& blocks, const RenderContext& ctx);
// The same, moving the texts out of a tree the caller is done with instead of copying them.
std::vector<BlockView> render_blocks(common::MarkdownBlocks&& blocks, const RenderContext& ctx);
// The same for a tree that stays shared: it is kept, not copied, and only what the context
// decides is rendered beside it. A tree of the body memo (parse_body) brings the JSON derived
// below when it has one; a tree parsed elsewhere derives nothing.
MessageBlocks render_message_blocks(std::shared_ptr<const common::ParsedMarkdown> parsed,
                                    const RenderContext& ctx);
// The JSON of a tree that no context changes (no mentions, no code blocks), as MessageBlocks
// writes it; empty for any other tree. The body memo derives it of each tree it parses.
std::string context_free_blocks_json(const common::ParsedMarkdown& parsed);
BlockView render_block(const common::MarkdownBlock& block, const RenderContext& ctx);
std::vector<SpanView> render_inlines(const common::MarkdownInlines& nodes, const RenderContext& ctx);
// Attachments without a view are left out; the order is kept.
std::vector<CardView> render_cards(std::span<const model::Attachment> attachments,
                                   const RenderContext& ctx);
std::optional<CardView> card_view_from_attachment(const model::Attachment& attachment,
                                                  const RenderContext& ctx);
std::optional<CardBlockView> card_block_view(const model::CardBlock& block,
                                             const RenderContext& ctx);
// A card text is message markdown: parsed, then rendered as a body is.
std::vector<BlockView> render_card_text(std::string_view text, const RenderContext& ctx);
ImageView image_view(const model::CardImage& image, const RenderContext& ctx);
ButtonView button_view(const model::CardButton& button, const std::optional<std::string>& block_id);

// Plain text with display names, appended to `out`: a line break is a space, quote children and
// list items are separated by one space, mentions read "@Ana", "#general", "@here", "@channel".
void block_plain_text(const common::MarkdownBlock& block, const RenderContext& ctx,
                      std::string& out);
void inlines_plain_text(const common::MarkdownInlines& nodes, const RenderContext& ctx,
                        std::string& out);

}  // namespace talvenor::views
