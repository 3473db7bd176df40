/*
 * Turns parsed markdown trees, attachments and card blocks into view records, or into plain text.
 * One set of templates walks a tree: Move picks moving or copying its texts, and a Leaves object
 * supplies the mentions and code blocks. FromContext renders those from the RenderContext, while
 * FromParts replays what ContextParts collected earlier from the same tree. render_message_blocks
 * keeps the shared tree with the collected parts, and MessageBlocks::rendered later joins them, so
 * the collecting walk and the rendering walk must visit nodes in the same order. Cards reuse the
 * markdown path for their texts.
 */
#include "views/render.hpp"

#include <type_traits>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "common/markdown/parser.hpp"
#include "views/highlight.hpp"
#include "views/message_views.hpp"

namespace talvenor::views {
namespace {

using common::MarkdownBlock;
using common::MarkdownInline;
using Kind = MentionTarget::Kind;

// Returns a pointer into the map, or null when the key is absent. The pointer holds only as long
// as the map entry does, so callers copy the value at once.
template <class Map, class Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string channel_mention_label(const RenderContext& ctx, const common::Uuid& id) {
  // Only a missing id falls back to the short id; a stored label that is empty is returned as it
  // is.
  if (const auto* label = find_in(ctx.channel_labels, id)) return *label;
  return short_id_text(id);
}

std::string group_mention_label(const RenderContext& ctx, const common::Uuid& id) {
  if (const auto* handle = find_in(ctx.group_handles, id)) return *handle;
  return short_id_text(id);
}

bool in_my_groups(const RenderContext& ctx, const common::Uuid& id) {
  for (const auto& g : ctx.my_group_ids)
    if (g == id) return true;
  return false;
}

// Texts are moved out of a tree the caller is done with (Move) and copied from one it keeps.
template <bool Move, class T>
using Source = std::conditional_t<Move, T, const T>;

// decltype(auto) keeps the result a reference: an rvalue when moving, a const lvalue when copying.
// Nothing is moved or copied here; that happens where the caller builds its record. After a moving
// call, treat the source text as spent.
template <bool Move, class T>
decltype(auto) take(T& v) {
  if constexpr (Move) {
    return std::move(v);
  } else {
    return static_cast<const T&>(v);
  }
}

using Mention = std::variant<MarkdownInline::UserMention, MarkdownInline::ChannelMention,
                             MarkdownInline::GroupMention, MarkdownInline::Here,
                             MarkdownInline::Everyone>;
// True when T is one of the alternatives of Mention. The variant serves only as a type list here,
// so a new mention kind has to be added to it as well as to render_mention.
template <class T>
constexpr bool is_mention = boost::mp11::mp_contains<Mention, T>::value;

// The last field of each record tells whether the mention concerns the reader: own id for a user,
// membership for a group, true for here and everyone, false for a channel.
template <class T>
SpanView render_mention(const T& n, const RenderContext& ctx) {
  using I = MarkdownInline;
  if constexpr (std::is_same_v<T, I::UserMention>) {
    // The id alone does not tell a bot from a user. An id missing from bot_names counts as a user,
    // and the label comes from user_display_name in both cases.
    const Kind kind = ctx.bot_names.contains(n.id) ? Kind::Bot : Kind::User;
    return {SpanView::Mention{{kind, n.id}, user_display_name(ctx, n.id), n.id == ctx.own_user_id}};
  } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
    return {SpanView::Mention{{Kind::Channel, n.id}, channel_mention_label(ctx, n.id), false}};
  } else if constexpr (std::is_same_v<T, I::GroupMention>) {
    return {SpanView::Mention{
        {Kind::Group, n.id}, group_mention_label(ctx, n.id), in_my_groups(ctx, n.id)}};
  } else if constexpr (std::is_same_v<T, I::Here>) {
    // Here and Everyone name no one, so their target carries a value-initialised id.
    return {SpanView::Mention{{Kind::Here, {}}, "here", true}};
  } else {
    // A mention type without a branch above stops the build here instead of being shown as
    // everyone.
    static_assert(std::is_same_v<T, I::Everyone>);
    return {SpanView::Mention{{Kind::Everyone, {}}, "channel", true}};
  }
}

template <bool Move>
BlockView render_code(Source<Move, MarkdownBlock::Code>& b) {
  // Highlighting must come before the return: info is a view into b.info, and b.text is read too,
  // while the moving mode empties both when the record is built.
  std::optional<std::string_view> info;
  if (b.info) info = *b.info;
  auto highlighted = render_code_highlight(info, b.text);
  return {BlockView::Code{take<Move>(b.info), std::move(highlighted.label), take<Move>(b.text),
                          std::move(highlighted.tokens)}};
}

// Where a tree's mentions and code blocks come from: rendered from the context, or taken in
// document order from those a MessageBlocks rendered before.
struct FromContext {
  const RenderContext& ctx;
  template <class T>
  SpanView mention(const T& n) {
    return render_mention(n, ctx);
  }
  template <bool Move>
  BlockView code(Source<Move, MarkdownBlock::Code>& b) {
    return render_code<Move>(b);
  }
};

// Hands out ready parts by position and ignores the node it is asked about. This is correct only
// if the parts were collected from the same tree in the same order, with one entry for each
// mention and each code block.
struct FromParts {
  std::span<const SpanView> mentions;
  std::span<const BlockView> code_blocks;
  // Two cursors, since mentions and code blocks are stored apart. For a paragraph with mention A,
  // a code block C and a paragraph with mention B, the reads are mentions[0], code_blocks[0],
  // mentions[1].
  std::size_t next_mention = 0;
  std::size_t next_code = 0;
  template <class T>
  SpanView mention(const T&) {
    // Copied, not moved: the span is const, and the owner may be rendered again.
    return mentions[next_mention++];
  }
  template <bool Move>
  BlockView code(const MarkdownBlock::Code&) {
    return code_blocks[next_code++];
  }
};

// Declared ahead because render_inline and this function call each other for nested spans.
template <bool Move, class Leaves>
std::vector<SpanView> render_inlines_from(Source<Move, common::MarkdownInlines>& nodes,
                                          Leaves& leaves);

template <bool Move, class Leaves>
SpanView render_inline(Source<Move, MarkdownInline>& node, Leaves& leaves) {
  using I = MarkdownInline;
  // auto& keeps the node's constness, so n is const when copying and mutable when moving. T has
  // the const stripped, so that one set of branches serves both modes.
  return std::visit(
      [&](auto& n) -> SpanView {
        using T = std::remove_const_t<std::remove_reference_t<decltype(n)>>;
        if constexpr (std::is_same_v<T, I::Text>) {
          return {SpanView::Text{take<Move>(n.text)}};
        } else if constexpr (std::is_same_v<T, I::LineBreak>) {
          return {SpanView::LineBreak{}};
        } else if constexpr (std::is_same_v<T, I::Bold>) {
          return {SpanView::Bold{render_inlines_from<Move>(n.children, leaves)}};
        } else if constexpr (std::is_same_v<T, I::Italic>) {
          return {SpanView::Italic{render_inlines_from<Move>(n.children, leaves)}};
        } else if constexpr (std::is_same_v<T, I::Strike>) {
          return {SpanView::Strike{render_inlines_from<Move>(n.children, leaves)}};
        } else if constexpr (std::is_same_v<T, I::Code>) {
          return {SpanView::Code{take<Move>(n.text)}};
        } else if constexpr (std::is_same_v<T, I::Link>) {
          // The url is copied even when moving, because a link without a label needs it twice: as
          // the target and, below, as its visible text. Such a link to U becomes Link{U, [Text
          // U]}.
          SpanView::Link link{n.url, {}};
          if (n.label) {
            link.children = render_inlines_from<Move>(*n.label, leaves);
          } else {
            link.children.push_back({SpanView::Text{take<Move>(n.url)}});
          }
          return {std::move(link)};
        } else {
          // Whatever is left must be a mention; another new inline kind fails to compile until it
          // has a branch.
          static_assert(is_mention<T>);
          return leaves.mention(n);
        }
      },
      node.value);
}

template <bool Move, class Leaves>
std::vector<SpanView> render_inlines_from(Source<Move, common::MarkdownInlines>& nodes,
                                          Leaves& leaves) {
  std::vector<SpanView> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) out.push_back(render_inline<Move>(n, leaves));
  return out;
}

// Declared ahead for quotes, whose children are blocks again.
template <bool Move, class Leaves>
std::vector<BlockView> render_blocks_from(Source<Move, common::MarkdownBlocks>& blocks,
                                          Leaves& leaves);

template <bool Move, class Leaves>
BlockView render_block_from(Source<Move, MarkdownBlock>& block, Leaves& leaves) {
  using B = MarkdownBlock;
  return std::visit(
      [&](auto& b) -> BlockView {
        using T = std::remove_const_t<std::remove_reference_t<decltype(b)>>;
        if constexpr (std::is_same_v<T, B::Paragraph>) {
          return {BlockView::Paragraph{render_inlines_from<Move>(b.children, leaves)}};
        } else if constexpr (std::is_same_v<T, B::Code>) {
          // The template keyword is required because the type of leaves depends on a template
          // parameter.
          return leaves.template code<Move>(b);
        } else if constexpr (std::is_same_v<T, B::Quote>) {
          return {BlockView::Quote{render_blocks_from<Move>(b.blocks, leaves)}};
        } else {
          static_assert(std::is_same_v<T, B::List>);
          BlockView::List list{b.ordered, b.start, {}};
          list.items.reserve(b.items.size());
          // An item is a list of inlines, not of blocks, so items go straight to the inline walk.
          for (auto& item : b.items) list.items.push_back(render_inlines_from<Move>(item, leaves));
          return {std::move(list)};
        }
      },
      block.value);
}

template <bool Move, class Leaves>
std::vector<BlockView> render_blocks_from(Source<Move, common::MarkdownBlocks>& blocks,
                                          Leaves& leaves) {
  std::vector<BlockView> out;
  out.reserve(blocks.size());
  for (auto& b : blocks) out.push_back(render_block_from<Move>(b, leaves));
  return out;
}

// What the context decides in a tree, in document order: its mentions and its code blocks.
struct ContextParts {
  const RenderContext& ctx;
  std::vector<SpanView> mentions;
  std::vector<BlockView> code;

  // Depth first, in the order render_blocks_from takes. A change to which nodes either walk
  // visits, or when, needs the same change in the other, or rendered() would put parts in the
  // wrong places.
  void blocks(const common::MarkdownBlocks& blocks) {
    using B = MarkdownBlock;
    for (const auto& block : blocks) {
      if (const auto* p = std::get_if<B::Paragraph>(&block.value)) {
        inlines(p->children);
      } else if (std::holds_alternative<B::Code>(block.value)) {
        // Copies the text, since the tree is const and stays shared.
        code.push_back(render_code<false>(std::get<B::Code>(block.value)));
      } else if (const auto* q = std::get_if<B::Quote>(&block.value)) {
        // The parameter hides the method of the same name, hence this->.
        this->blocks(q->blocks);
      } else {
        // List by elimination: std::get throws std::bad_variant_access if another block kind
        // reaches this line.
        for (const auto& item : std::get<B::List>(block.value).items) inlines(item);
      }
    }
  }

  // Text, line breaks and inline code fall through without an entry, as the context does not
  // change them.
  void inlines(const common::MarkdownInlines& nodes) {
    using I = MarkdownInline;
    for (const auto& node : nodes) {
      std::visit(
          [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, I::Bold> || std::is_same_v<T, I::Italic> ||
                          std::is_same_v<T, I::Strike>) {
              inlines(n.children);
            } else if constexpr (std::is_same_v<T, I::Link>) {
              // A link without a label shows its url as text, so there is nothing to collect from
              // it.
              if (n.label) inlines(*n.label);
            } else if constexpr (is_mention<T>) {
              mentions.push_back(render_mention(n, ctx));
            }
          },
          node.value);
    }
  }
};

// Only looks up what the context already holds and fetches nothing; null means no image data for
// this url.
const std::string* cached_image(const RenderContext& ctx, const std::string& url) {
  return find_in(ctx.image_urls, url);
}

}  // namespace

std::vector<BlockView> render_blocks(const common::MarkdownBlocks& blocks,
                                     const RenderContext& ctx) {
  FromContext leaves{ctx};
  return render_blocks_from<false>(blocks, leaves);
}

std::vector<BlockView> render_blocks(common::MarkdownBlocks&& blocks, const RenderContext& ctx) {
  FromContext leaves{ctx};
  // Inside the function blocks is an lvalue, and the moving is done text by text through
  // take<true>. The caller's tree keeps its shape but its moved texts must not be read afterwards.
  return render_blocks_from<true>(blocks, leaves);
}

namespace {

// Reads the summary kept beside the tree instead of walking it, so the answer relies on mentions
// and has_code covering nested nodes too.
bool context_free(const common::ParsedMarkdown& parsed) {
  const common::MentionSet& m = parsed.mentions;
  return !parsed.has_code && m.users.empty() && m.channels.empty() && m.groups.empty() &&
         !m.here && !m.everyone;
}

}  // namespace

std::string context_free_blocks_json(const common::ParsedMarkdown& parsed) {
  std::string out;
  // Labels, own-mention flags and highlighted code are not settled by the tree alone, so a tree
  // holding any of them yields no JSON here.
  if (!context_free(parsed)) return out;
  codec::JsonWriter w(out);
  // Not owned: the tree outlives this call.
  MessageBlocks(std::shared_ptr<const common::MarkdownBlocks>(std::shared_ptr<void>(),
                                                              &parsed.blocks))
      .write_json(w);
  return out;
}

MessageBlocks render_message_blocks(std::shared_ptr<const common::ParsedMarkdown> parsed,
                                    const RenderContext& ctx) {
  // Taken while parsed is still set. Moving the shared_ptr later does not move the object, so the
  // pointer stays good.
  const common::MarkdownBlocks* blocks = &parsed->blocks;
  using Tree = std::shared_ptr<const common::MarkdownBlocks>;
  // Most bodies hold nothing the context decides: their tree is not walked again, and the
  // memo's trees come with their JSON.
  if (context_free(*parsed)) {
    // Must be read before the next line moves parsed and leaves it null.
    const std::string_view json = parsed->derived;
    // The Tree points at the blocks but shares ownership of the whole ParsedMarkdown, which
    // therefore lives as long as the MessageBlocks holds it.
    return MessageBlocks(Tree(std::move(parsed), blocks), json);
  }
  ContextParts parts{ctx, {}, {}};
  parts.blocks(*blocks);
  // Both vectors are in document order, the order in which rendered() consumes them.
  return {Tree(std::move(parsed), blocks), std::move(parts.mentions), std::move(parts.code)};
}

std::vector<BlockView> MessageBlocks::rendered() const {
  // blocks_ has two meanings: without a tree it is the complete rendering, with a tree it holds
  // only the code blocks.
  if (!tree_) return blocks_;
  // Fresh cursors start at zero on each call, so repeated calls give the same result.
  FromParts leaves{mentions_, blocks_};
  return render_blocks_from<false>(*tree_, leaves);
}

BlockView render_block(const MarkdownBlock& block, const RenderContext& ctx) {
  FromContext leaves{ctx};
  return render_block_from<false>(block, leaves);
}

std::vector<SpanView> render_inlines(const common::MarkdownInlines& nodes,
                                     const RenderContext& ctx) {
  FromContext leaves{ctx};
  return render_inlines_from<false>(nodes, leaves);
}

std::vector<CardView> render_cards(std::span<const model::Attachment> attachments,
                                   const RenderContext& ctx) {
  std::vector<CardView> out;
  for (const auto& a : attachments) {
    // The result can be shorter than the input, so an index into it does not identify the
    // attachment.
    if (auto card = card_view_from_attachment(a, ctx)) out.push_back(std::move(*card));
  }
  return out;
}

std::optional<CardView> card_view_from_attachment(const model::Attachment& attachment,
                                                  const RenderContext& ctx) {
  return std::visit(
      [&](const auto& a) -> std::optional<CardView> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, model::DriveFile>) {
          return CardView{file_card_view(a)};
        } else if constexpr (std::is_same_v<T, model::CallCard>) {
          return CardView{CardView::Call{a.url, a.started_at}};
        } else if constexpr (std::is_same_v<T, model::EventCard>) {
          return CardView{CardView::Event{a.uid, a.title, a.starts_at, a.ends_at, a.all_day,
                                          a.location, a.meet_url, a.organizer}};
        } else if constexpr (std::is_same_v<T, model::MailCard>) {
          std::optional<FileCardView> eml;
          if (a.eml) eml = file_card_view(*a.eml);
          return CardView{
              CardView::Mail{a.from, a.from_name, a.subject, a.snippet, a.sent_at, std::move(eml)}};
        } else if constexpr (std::is_same_v<T, model::LinkPreview>) {
          std::optional<std::string> image;
          if (a.image) {
            // An image missing from the context leaves the field empty; the remote url is not
            // passed on in its place.
            if (const auto* data = cached_image(ctx, *a.image)) image = *data;
          }
          return CardView{
              CardView::LinkPreview{a.url, a.title, a.description, a.site_name, std::move(image)}};
        } else if constexpr (std::is_same_v<T, model::MessageCard>) {
          // Blocks without a view are dropped one by one. A card whose blocks are all unknown
          // still gives a record, with its stripe, its fallback and no blocks.
          CardView::Rich rich{a.stripe, a.fallback, {}};
          for (const auto& b : a.blocks) {
            if (auto view = card_block_view(b, ctx)) rich.blocks.push_back(std::move(*view));
          }
          return CardView{std::move(rich)};
        } else {
          return std::nullopt;
        }
      },
      attachment.value);
}

std::optional<CardBlockView> card_block_view(const model::CardBlock& block,
                                             const RenderContext& ctx) {
  using C = model::CardBlock;
  return std::visit(
      [&](const auto& b) -> std::optional<CardBlockView> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, C::Header>) {
          return CardBlockView{CardBlockView::Header{b.text}};
        } else if constexpr (std::is_same_v<T, C::Text>) {
          CardBlockView::Text text{render_card_text(b.text, ctx), {}, {}};
          if (b.image) text.image = image_view(*b.image, ctx);
          // Buttons carry the id of the block that holds them, so all the buttons of one block
          // share it.
          if (b.button) text.button = button_view(*b.button, b.block_id);
          return CardBlockView{std::move(text)};
        } else if constexpr (std::is_same_v<T, C::Fields>) {
          CardBlockView::Fields fields;
          fields.fields.reserve(b.fields.size());
          for (const auto& f : b.fields)
            fields.fields.push_back({f.title, render_card_text(f.text, ctx), f.wide});
          return CardBlockView{std::move(fields)};
        } else if constexpr (std::is_same_v<T, C::Image>) {
          return CardBlockView{CardBlockView::Image{image_view(b.image, ctx), b.title}};
        } else if constexpr (std::is_same_v<T, C::Context>) {
          return CardBlockView{CardBlockView::Context{render_card_text(b.text, ctx), b.time}};
        } else if constexpr (std::is_same_v<T, C::Divider>) {
          return CardBlockView{CardBlockView::Divider{}};
        } else if constexpr (std::is_same_v<T, C::Actions>) {
          CardBlockView::Actions actions;
          actions.buttons.reserve(b.buttons.size());
          for (const auto& button : b.buttons)
            actions.buttons.push_back(button_view(button, b.block_id));
          return CardBlockView{std::move(actions)};
        } else {
          // Unknown is the only kind dropped; a new block type fails to compile here, whereas a
          // new attachment type is silently left out by card_view_from_attachment.
          static_assert(std::is_same_v<T, C::Unknown>);
          return std::nullopt;
        }
      },
      block.value);
}

std::vector<BlockView> render_card_text(std::string_view text, const RenderContext& ctx) {
  return render_blocks(common::parse_markdown(text), ctx);
}

ImageView image_view(const model::CardImage& image, const RenderContext& ctx) {
  ImageView out{std::nullopt, image.alt};
  // Without cached data src stays empty and alt is still filled.
  if (const auto* data = cached_image(ctx, image.src)) out.src = *data;
  return out;
}

ButtonView button_view(const model::CardButton& button,
                       const std::optional<std::string>& block_id) {
  return {button.text, button.style, button.url, button.action_id, button.value, block_id};
}

// Appends without clearing out, and adds nothing before or after the block, so a caller joining
// several blocks supplies its own separator.
void block_plain_text(const MarkdownBlock& block, const RenderContext& ctx, std::string& out) {
  using B = MarkdownBlock;
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, B::Paragraph>) {
          inlines_plain_text(b.children, ctx, out);
        } else if constexpr (std::is_same_v<T, B::Code>) {
          out += b.text;
        } else if constexpr (std::is_same_v<T, B::Quote>) {
          for (std::size_t i = 0; i < b.blocks.size(); ++i) {
            // The space depends on position, not on content: an empty child between "a" and "b"
            // gives two spaces.
            if (i) out += ' ';
            block_plain_text(b.blocks[i], ctx, out);
          }
        } else {
          // List by elimination. Items are joined without bullets or numbers, even for an ordered
          // list.
          for (std::size_t i = 0; i < b.items.size(); ++i) {
            if (i) out += ' ';
            inlines_plain_text(b.items[i], ctx, out);
          }
        }
      },
      block.value);
}

void inlines_plain_text(const common::MarkdownInlines& nodes, const RenderContext& ctx,
                        std::string& out) {
  using I = MarkdownInline;
  for (const auto& node : nodes) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, I::Text> || std::is_same_v<T, I::Code>) {
            out += n.text;
          } else if constexpr (std::is_same_v<T, I::LineBreak>) {
            out += ' ';
          } else if constexpr (std::is_same_v<T, I::Bold> || std::is_same_v<T, I::Italic> ||
                               std::is_same_v<T, I::Strike>) {
            inlines_plain_text(n.children, ctx, out);
          } else if constexpr (std::is_same_v<T, I::Link>) {
            // The label replaces the url: a link labelled "docs" reads "docs", and the url appears
            // only when there is no label.
            if (n.label) {
              inlines_plain_text(*n.label, ctx, out);
            } else {
              out += n.url;
            }
          } else if constexpr (std::is_same_v<T, I::UserMention>) {
            // Bots take this branch as well and read like users. An id the context lacks still
            // gives text, through the same label helpers the spans use.
            out += '@';
            out += user_display_name(ctx, n.id);
          } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
            out += '#';
            out += channel_mention_label(ctx, n.id);
          } else if constexpr (std::is_same_v<T, I::GroupMention>) {
            out += '@';
            out += group_mention_label(ctx, n.id);
          } else if constexpr (std::is_same_v<T, I::Here>) {
            out += "@here";
          } else {
            // Everyone by elimination, so a new inline kind needs its own branch above.
            out += "@channel";
          }
        },
        node.value);
  }
}

}  // namespace talvenor::views
