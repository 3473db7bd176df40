/*
 * Turns the view records of messages, cards and people into JSON text, appended straight to the
 * caller's JsonWriter. Plain records go field by field through write_record_object, and variant
 * records through write_tagged, which takes the "type" name from a table kept here. Nested values
 * come back to these functions through the ValueCodec specialisations in the header. A message's
 * blocks have a shorter path: MessageBlocks::write_json pastes ready JSON, walks the shared parsed
 * tree with TreeWriter, or writes BlockView records, and all three must give the same output.
 */
#include "views/records.hpp"

#include <type_traits>

#include "views/detail/record_fields.hpp"

namespace talvenor::views {
namespace {

using detail::write_record_object;
using detail::write_tagged;
using detail::write_tagged_list;
using detail::write_tagged_string;
using detail::write_tagged_with;

// This table and the three below list their names in the order of the variant's alternatives:
// SpanView::Link is alternative 6 and entry 6 is "link". An alternative added or moved in the
// header needs the same change here.
constexpr std::array<std::string_view, 8> kSpanTypes = {
    "text", "lineBreak", "bold", "italic", "strike", "code", "link", "mention"};
constexpr std::array<std::string_view, 4> kBlockTypes = {"paragraph", "code", "quote", "list"};
constexpr std::array<std::string_view, 7> kCardBlockTypes = {
    "header", "text", "fields", "image", "context", "divider", "actions"};
constexpr std::array<std::string_view, 6> kCardTypes = {"file", "call",  "event",
                                                        "mail", "rich", "linkPreview"};

using Span = decltype(SpanView::value);
using Block = decltype(BlockView::value);

// Writes a parsed tree as the BlockView list that render_blocks makes of it, taking each mention
// and code block, in document order, from those rendered beside the tree.
class TreeWriter {
 public:
  // Keeps a reference and two spans, no copies, so the writer and both lists must outlive this
  // object. The cursors only move forward, so each pass over a tree needs a new TreeWriter.
  TreeWriter(codec::JsonWriter& w, std::span<const SpanView> mentions,
             std::span<const BlockView> code)
      : w_(w), mentions_(mentions), code_(code) {}

  void blocks(const common::MarkdownBlocks& blocks) {
    w_.begin_array();
    for (const auto& b : blocks) block(b);
    w_.end_array();
  }

 private:
  void block(const common::MarkdownBlock& block) {
    using B = common::MarkdownBlock;
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, B::Paragraph>) {
            // The callback of write_tagged_list gives bare elements, while that of
            // write_tagged_with writes the whole value with its brackets; hence elements() here
            // and inlines() for list items.
            write_tagged_list<kBlockTypes, Block, BlockView::Paragraph>(
                w_, [&](codec::JsonWriter&) { elements(b.children); });
          } else if constexpr (std::is_same_v<T, B::Code>) {
            // The index is unchecked: code_ must hold one entry for every code block of the tree,
            // nested ones included. For a quote holding a code block, followed by another code
            // block, the quoted one takes entry 0 and the later one entry 1.
            write_block_view(w_, code_[next_code_++]);
          } else if constexpr (std::is_same_v<T, B::Quote>) {
            write_tagged_list<kBlockTypes, Block, BlockView::Quote>(w_, [&](codec::JsonWriter&) {
              // The parameter named block hides the method, so the recursive call needs this->.
              for (const auto& inner : b.blocks) this->block(inner);
            });
          } else {
            static_assert(std::is_same_v<T, B::List>);
            // The temporary List carries just ordered and start; its empty items are replaced by
            // what the callback writes from the tree.
            write_tagged_with<kBlockTypes, Block>(
                w_, BlockView::List{b.ordered, b.start, {}}, &BlockView::List::items,
                [&](codec::JsonWriter&) {
                  w_.begin_array();
                  // Each item is an array of its own, so two items of plain text give
                  // [[{…}],[{…}]].
                  for (const auto& item : b.items) inlines(item);
                  w_.end_array();
                });
          }
        },
        block.value);
  }

  void inlines(const common::MarkdownInlines& nodes) {
    w_.begin_array();
    elements(nodes);
    w_.end_array();
  }

  void elements(const common::MarkdownInlines& nodes) {
    for (const auto& n : nodes) span(n);
  }

  template <class A>
  void parent(const common::MarkdownInlines& children) {
    write_tagged_list<kSpanTypes, Span, A>(w_, [&](codec::JsonWriter&) { elements(children); });
  }

  void span(const common::MarkdownInline& node) {
    using I = common::MarkdownInline;
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, I::Text>) {
            write_tagged_string<kSpanTypes, Span, SpanView::Text>(w_, n.text);
          } else if constexpr (std::is_same_v<T, I::LineBreak>) {
            write_span_view(w_, {SpanView::LineBreak{}});
          } else if constexpr (std::is_same_v<T, I::Bold>) {
            parent<SpanView::Bold>(n.children);
          } else if constexpr (std::is_same_v<T, I::Italic>) {
            parent<SpanView::Italic>(n.children);
          } else if constexpr (std::is_same_v<T, I::Strike>) {
            parent<SpanView::Strike>(n.children);
          } else if constexpr (std::is_same_v<T, I::Code>) {
            write_tagged_string<kSpanTypes, Span, SpanView::Code>(w_, n.text);
          } else if constexpr (std::is_same_v<T, I::Link>) {
            write_tagged_with<kSpanTypes, Span>(
                w_, SpanView::Link{n.url, {}}, &SpanView::Link::children, [&](codec::JsonWriter&) {
                  // Tests whether a label exists, not whether it has content: a present but empty
                  // label gives an empty children array, not the URL.
                  if (n.label) {
                    inlines(*n.label);
                  } else {
                    // An autolink reads as its URL.
                    w_.begin_array();
                    write_tagged_string<kSpanTypes, Span, SpanView::Text>(w_, n.url);
                    w_.end_array();
                  }
                });
          } else {
            // Mentions inside bold text, link labels, quotes and list items advance the same
            // cursor, so mentions_ must follow the order of this depth-first walk, one entry per
            // mention.
            write_span_view(w_, mentions_[next_mention_++]);
          }
        },
        node.value);
  }

  codec::JsonWriter& w_;
  std::span<const SpanView> mentions_;
  std::span<const BlockView> code_;
  std::size_t next_mention_ = 0;
  std::size_t next_code_ = 0;
};

}  // namespace

void MessageBlocks::write_json(codec::JsonWriter& w) const {
  // Ready JSON is pasted as it stands, so a pretty writer, which needs its own layout, walks the
  // tree instead. Even an empty list is "[]", so an empty json_ can only mean that no text was
  // given.
  if (!json_.empty() && !w.pretty()) {
    w.raw(json_);
  } else if (tree_) {
    // Must be tested before blocks_ is written as a list: beside a tree, blocks_ holds just the
    // code blocks, and the rest of the message would be lost.
    TreeWriter(w, mentions_, blocks_).blocks(*tree_);
  } else {
    write_blocks(w, blocks_);
  }
}

bool operator==(const MessageBlocks& a, const MessageBlocks& b) {
  // Builds both lists anew, which is costly for long messages, because comparing the members would
  // call a tree and its rendered form different.
  return a.rendered() == b.rendered();
}

FileCardView file_card_view(const model::DriveFile& f) {
  // Filled by position, in the field order of FileCardView. Swapping node_id and version would
  // still compile, as both are Uuids.
  return {f.drive, f.node_id, f.version, f.name, f.size, f.mime, f.thumb, f.received, f.delete_after};
}

void write_message_views_entry(codec::JsonWriter& w, std::string_view key,
                               std::span<const MessageView> messages) {
  w.key(key);
  w.begin_array();
  for (const auto& m : messages) write_message_view(w, m);
  w.end_array();
}

void write_message_view(codec::JsonWriter& w, const MessageView& message) {
  // Must not go through ValueCodec<MessageView>, which calls this function and would recurse
  // without end.
  write_record_object(w, message);
}

void write_person_entry(codec::JsonWriter& w, std::string_view key, const PersonView& person) {
  w.key(key);
  write_person_view(w, person);
}

// Written by hand, so a field added to PersonView appears in the JSON only once it is added here,
// and the order of these calls is the key order.
void write_person_view(codec::JsonWriter& w, const PersonView& p) {
  using codec::json_key;
  w.begin_object();
  w.key_bool(json_key<"guest">, p.guest);
  w.key_uuid(json_key<"id">, p.id);
  w.key_string(json_key<"name">, p.name);
  codec::write_json_entry(w, json_key<"kind">, p.kind);
  if (p.avatar_url) w.key_shared_text(json_key<"avatarUrl">, *p.avatar_url);
  w.key_bool(json_key<"isMe">, p.is_me);
  w.end_object();
}

void write_cards_entry(codec::JsonWriter& w, std::span<const CardView> cards) {
  w.key("cards");
  w.begin_array();
  for (const auto& c : cards) write_card_view(w, c);
  w.end_array();
}

void write_card_view(codec::JsonWriter& w, const CardView& card) {
  write_tagged<kCardTypes>(w, card.value);
}

void write_card_block_view(codec::JsonWriter& w, const CardBlockView& block) {
  write_tagged<kCardBlockTypes>(w, block.value);
}

void write_blocks(codec::JsonWriter& w, std::span<const BlockView> blocks) {
  w.begin_array();
  for (const auto& b : blocks) write_block_view(w, b);
  w.end_array();
}

void write_block_view(codec::JsonWriter& w, const BlockView& block) {
  // A quote's inner blocks return here through ValueCodec<BlockView>, so nesting needs no code of
  // its own.
  write_tagged<kBlockTypes>(w, block.value);
}

void write_spans(codec::JsonWriter& w, std::span<const SpanView> spans) {
  w.begin_array();
  for (const auto& s : spans) write_span_view(w, s);
  w.end_array();
}

void write_span_view(codec::JsonWriter& w, const SpanView& span) {
  write_tagged<kSpanTypes>(w, span.value);
}

void write_button_view(codec::JsonWriter& w, const ButtonView& button) {
  write_record_object(w, button);
}

void write_image_view(codec::JsonWriter& w, const ImageView& image) {
  write_record_object(w, image);
}

void write_thread_summary_entry(codec::JsonWriter& w, const ThreadSummaryView& thread) {
  w.key("thread");
  write_record_object(w, thread);
}

void write_delivery_entry(codec::JsonWriter& w, DeliveryState delivery) {
  w.key("delivery");
  codec::write_json_value(w, delivery);
}

void write_author_kind_entry(codec::JsonWriter& w, std::string_view key, model::AuthorKind kind) {
  w.key(key);
  codec::write_json_value(w, kind);
}

void write_drive_card_fields(codec::JsonWriter& w, const FileCardView& file) {
  // Writes a whole object, braces included, so the caller must have just written a key or be
  // inside an open array.
  write_record_object(w, file);
}

void write_drive_card_fields(codec::JsonWriter& w, const model::DriveFile& file) {
  // Converts first, so that a stored file and its card view give the same keys under the same
  // omission rules.
  write_record_object(w, file_card_view(file));
}

void write_mention_target_entry(codec::JsonWriter& w, std::string_view key,
                                const MentionTarget& target) {
  w.key(key);
  codec::ValueCodec<MentionTarget>::write_json(w, target);
}

std::string message_view_json(const MessageView& message) {
  std::string out;
  // The writer appends to out, so out is declared first and outlives it.
  codec::JsonWriter w(out);
  write_message_view(w, message);
  return out;
}

}  // namespace talvenor::views
