#pragma once
// The records in which the page sees messages and people, and their JSON. The page never sees a
// stored message: the builders (views/message_views.hpp) make these, and these writers put them
// straight into the output text, keys in a fixed order, optional keys left out (never null),
// tagged records with their "type" first.
//
//   codec::JsonWriter w(out);
//   w.begin_object();
//   write_message_views_entry(w, "messages", views);
//   w.end_object();
//   // {"messages":[{"key":"…","channelId":"…","seq":7,"author":{…},…,"delivery":"sent"}]}
//
// Plain values: build and write them on any thread. The JSON writer cannot fail, so neither can
// the writers.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/markdown/model.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/card.hpp"
#include "model/message.hpp"
#include "model/rest/ui.hpp"
#include "views/code_token.hpp"

namespace talvenor::views {

using model::rest::MentionTarget;
using model::rest::PersonView;

// A stored message is sent; an outbox entry is pending until its last attempt failed.
enum class DeliveryState : std::uint8_t { Sent, Pending, Failed };

// One rendered inline piece; labels of mentions carry no "@" or "#", the page adds its own.
struct SpanView {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
    BOOST_DESCRIBE_CLASS(Text, (), (text), (), ())
  };
  struct LineBreak {
    friend bool operator==(const LineBreak&, const LineBreak&) = default;
    BOOST_DESCRIBE_CLASS(LineBreak, (), (), (), ())
  };
  struct Bold {
    std::vector<SpanView> children;
    friend bool operator==(const Bold&, const Bold&) = default;
    BOOST_DESCRIBE_CLASS(Bold, (), (children), (), ())
  };
  struct Italic {
    std::vector<SpanView> children;
    friend bool operator==(const Italic&, const Italic&) = default;
    BOOST_DESCRIBE_CLASS(Italic, (), (children), (), ())
  };
  struct Strike {
    std::vector<SpanView> children;
    friend bool operator==(const Strike&, const Strike&) = default;
    BOOST_DESCRIBE_CLASS(Strike, (), (children), (), ())
  };
  struct Code {
    std::string text;
    friend bool operator==(const Code&, const Code&) = default;
    BOOST_DESCRIBE_CLASS(Code, (), (text), (), ())
  };
  // The URL is passed on as written, any scheme; the page opens it only through the shell's
  // outside-link gate, never as a live link.
  struct Link {
    std::string url;
    std::vector<SpanView> children;
    friend bool operator==(const Link&, const Link&) = default;
    BOOST_DESCRIBE_CLASS(Link, (), (url, children), (), ())
  };
  struct Mention {
    MentionTarget target;
    std::string label;
    bool me = false;
    friend bool operator==(const Mention&, const Mention&) = default;
    BOOST_DESCRIBE_CLASS(Mention, (), (target, label, me), (), ())
  };
  std::variant<Text, LineBreak, Bold, Italic, Strike, Code, Link, Mention> value;
  friend bool operator==(const SpanView&, const SpanView&) = default;
};

// One rendered block of markdown.
struct BlockView {
  struct Paragraph {
    std::vector<SpanView> inlines;
    friend bool operator==(const Paragraph&, const Paragraph&) = default;
    BOOST_DESCRIBE_CLASS(Paragraph, (), (inlines), (), ())
  };
  // lang: the fence's info text as written; label: the language name to show.
  struct Code {
    std::optional<std::string> lang;
    std::optional<std::string> label;
    std::string text;
    std::vector<CodeToken> tokens;
    friend bool operator==(const Code&, const Code&) = default;
    BOOST_DESCRIBE_CLASS(Code, (), (lang, label, text, tokens), (), ())
  };
  struct Quote {
    std::vector<BlockView> blocks;
    friend bool operator==(const Quote&, const Quote&) = default;
    BOOST_DESCRIBE_CLASS(Quote, (), (blocks), (), ())
  };
  struct List {
    bool ordered = false;
    std::uint32_t start = 1;
    std::vector<std::vector<SpanView>> items;
    friend bool operator==(const List&, const List&) = default;
    BOOST_DESCRIBE_CLASS(List, (), (ordered, start, items), (), ())
  };
  std::variant<Paragraph, Code, Quote, List> value;
  friend bool operator==(const BlockView&, const BlockView&) = default;
};

// src: the image as a "data:" URL when the image cache holds it.
struct ImageView {
  std::optional<std::string> src;
  std::string alt;
  friend bool operator==(const ImageView&, const ImageView&) = default;
};
BOOST_DESCRIBE_STRUCT(ImageView, (), (src, alt))

// block_id: the id of the card block that holds the button. The URL is passed on as written.
struct ButtonView {
  std::string text;
  std::optional<model::CardButtonStyle> style;
  std::optional<std::string> url;
  std::optional<std::string> action_id;
  std::optional<std::string> value;
  std::optional<std::string> block_id;
  friend bool operator==(const ButtonView&, const ButtonView&) = default;
};
BOOST_DESCRIBE_STRUCT(ButtonView, (), (text, style, url, action_id, value, block_id))

struct FieldView {
  std::optional<std::string> title;
  std::vector<BlockView> blocks;
  bool wide = false;
  friend bool operator==(const FieldView&, const FieldView&) = default;
};
BOOST_DESCRIBE_STRUCT(FieldView, (), (title, blocks, wide))

// One block of a rich card.
struct CardBlockView {
  struct Header {
    std::string text;  // shown as it is, not rendered
    friend bool operator==(const Header&, const Header&) = default;
    BOOST_DESCRIBE_CLASS(Header, (), (text), (), ())
  };
  struct Text {
    std::vector<BlockView> blocks;
    std::optional<ImageView> image;
    std::optional<ButtonView> button;
    friend bool operator==(const Text&, const Text&) = default;
    BOOST_DESCRIBE_CLASS(Text, (), (blocks, image, button), (), ())
  };
  struct Fields {
    std::vector<FieldView> fields;
    friend bool operator==(const Fields&, const Fields&) = default;
    BOOST_DESCRIBE_CLASS(Fields, (), (fields), (), ())
  };
  struct Image {
    ImageView image;
    std::optional<std::string> title;
    friend bool operator==(const Image&, const Image&) = default;
    BOOST_DESCRIBE_CLASS(Image, (), (image, title), (), ())
  };
  struct Context {
    std::vector<BlockView> blocks;
    std::optional<common::Timestamp> time;
    friend bool operator==(const Context&, const Context&) = default;
    BOOST_DESCRIBE_CLASS(Context, (), (blocks, time), (), ())
  };
  struct Divider {
    friend bool operator==(const Divider&, const Divider&) = default;
    BOOST_DESCRIBE_CLASS(Divider, (), (), (), ())
  };
  struct Actions {
    std::vector<ButtonView> buttons;
    friend bool operator==(const Actions&, const Actions&) = default;
    BOOST_DESCRIBE_CLASS(Actions, (), (buttons), (), ())
  };
  std::variant<Header, Text, Fields, Image, Context, Divider, Actions> value;
  friend bool operator==(const CardBlockView&, const CardBlockView&) = default;
};

// A Drive file as a card shows it: the "file" card's keys, and a mail card's stored file.
struct FileCardView {
  std::string drive;
  common::Uuid node_id;
  common::Uuid version;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::optional<std::string> thumb;
  bool received = false;
  std::optional<common::Timestamp> delete_after;
  friend bool operator==(const FileCardView&, const FileCardView&) = default;
};
BOOST_DESCRIBE_STRUCT(FileCardView, (),
                      (drive, node_id, version, name, size, mime, thumb, received, delete_after))

FileCardView file_card_view(const model::DriveFile& file);

// One card of a message or of a command result. URLs are passed on as written.
struct CardView {
  using File = FileCardView;
  struct Call {
    std::string url;
    std::optional<common::Timestamp> started_at;
    friend bool operator==(const Call&, const Call&) = default;
    BOOST_DESCRIBE_CLASS(Call, (), (url, started_at), (), ())
  };
  struct Event {
    std::string uid;
    std::string title;
    common::Timestamp starts_at;
    common::Timestamp ends_at;
    bool all_day = false;
    std::optional<std::string> location;
    std::optional<std::string> meet_url;
    std::optional<std::string> organizer;
    friend bool operator==(const Event&, const Event&) = default;
    BOOST_DESCRIBE_CLASS(Event, (),
                         (uid, title, starts_at, ends_at, all_day, location, meet_url, organizer),
                         (), ())
  };
  struct Mail {
    std::string from;
    std::optional<std::string> from_name;
    std::string subject;
    std::string snippet;
    common::Timestamp sent_at;
    std::optional<FileCardView> eml;
    friend bool operator==(const Mail&, const Mail&) = default;
    BOOST_DESCRIBE_CLASS(Mail, (), (from, from_name, subject, snippet, sent_at, eml), (), ())
  };
  struct Rich {
    std::optional<std::string> stripe;
    std::optional<std::string> fallback;
    std::vector<CardBlockView> blocks;
    friend bool operator==(const Rich&, const Rich&) = default;
    BOOST_DESCRIBE_CLASS(Rich, (), (stripe, fallback, blocks), (), ())
  };
  // image: the preview picture as a "data:" URL when the image cache holds it.
  struct LinkPreview {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> site_name;
    std::optional<std::string> image;
    friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
    BOOST_DESCRIBE_CLASS(LinkPreview, (), (url, title, description, site_name, image), (), ())
  };
  std::variant<File, Call, Event, Mail, Rich, LinkPreview> value;
  friend bool operator==(const CardView&, const CardView&) = default;
};

// A message's blocks as the page sees them: the BlockView list that render_blocks gives. A stored
// body is written straight from its parsed tree, which the memo of parsed bodies shares and this
// keeps alive, with only what the context decides rendered beside it (mentions with their labels,
// code blocks with their highlight); other blocks (a pending send's, a test's) are held rendered.
// Two are equal when they hold the same blocks, however held.
class MessageBlocks {
 public:
  MessageBlocks() = default;
  MessageBlocks(std::vector<BlockView> blocks) : blocks_(std::move(blocks)) {}
  MessageBlocks(std::initializer_list<BlockView> blocks) : blocks_(blocks) {}
  // A tree without mentions or code blocks.
  explicit MessageBlocks(std::shared_ptr<const common::MarkdownBlocks> tree)
      : tree_(std::move(tree)) {}
  // The same with the tree's JSON as write_json writes it, held by whatever owns the tree.
  MessageBlocks(std::shared_ptr<const common::MarkdownBlocks> tree, std::string_view json)
      : tree_(std::move(tree)), json_(json) {}
  // `mentions` and `code`: the tree's mention spans and code blocks, in document order, as
  // render_blocks renders them.
  MessageBlocks(std::shared_ptr<const common::MarkdownBlocks> tree, std::vector<SpanView> mentions,
                std::vector<BlockView> code)
      : tree_(std::move(tree)), mentions_(std::move(mentions)), blocks_(std::move(code)) {}

  // The blocks as BlockView records (made anew: a view's JSON is written without them).
  std::vector<BlockView> rendered() const;
  // The JSON array of the blocks.
  void write_json(codec::JsonWriter& w) const;
  friend bool operator==(const MessageBlocks& a, const MessageBlocks& b);

 private:
  std::shared_ptr<const common::MarkdownBlocks> tree_;
  std::string_view json_;  // of tree_, when known
  std::vector<SpanView> mentions_;
  // With a tree, its code blocks; without one, all the blocks.
  std::vector<BlockView> blocks_;
};

// count: as the service reports it; names: of at most the first ten reacting users.
struct ReactionView {
  std::string emoji;
  std::uint32_t count = 0;
  bool mine = false;
  std::vector<std::string> names;
  friend bool operator==(const ReactionView&, const ReactionView&) = default;
};
BOOST_DESCRIBE_STRUCT(ReactionView, (), (emoji, count, mine, names))

struct ThreadSummaryView {
  std::uint32_t reply_count = 0;
  std::optional<common::Timestamp> last_reply_at;
  bool unread = false;
  friend bool operator==(const ThreadSummaryView&, const ThreadSummaryView&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadSummaryView, (), (reply_count, last_reply_at, unread))

// One message as the page shows it. key: the client identifier when there is one, else the id;
// for a pending entry its outbox key. A pending entry has neither seq nor id.
struct MessageView {
  common::Uuid key;
  common::Uuid channel_id;
  std::optional<std::uint64_t> seq;
  std::optional<common::Uuid> id;
  PersonView author;
  common::Timestamp created_at;
  std::optional<common::Timestamp> edited_at;
  bool deleted = false;
  MessageBlocks blocks;
  std::vector<CardView> cards;
  std::vector<ReactionView> reactions;
  std::optional<std::uint64_t> thread_root_seq;
  std::optional<ThreadSummaryView> thread;
  bool pinned = false;
  bool saved = false;
  bool mentions_me = false;
  bool grouped = false;
  bool can_edit = false;
  bool can_delete = false;
  DeliveryState delivery = DeliveryState::Sent;
  // The error text stored with a pending entry after a failed attempt.
  std::optional<std::string> failure;
  friend bool operator==(const MessageView&, const MessageView&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageView, (),
                      (key, channel_id, seq, id, author, created_at, edited_at, deleted, blocks,
                       cards, reactions, thread_root_seq, thread, pinned, saved, mentions_me,
                       grouped, can_edit, can_delete, delivery, failure))

// ---- writers: values into an open array or the writer's top level; entries (a key and its
// value) into an open object ----

void write_message_views_entry(codec::JsonWriter& w, std::string_view key,
                               std::span<const MessageView> messages);
void write_message_view(codec::JsonWriter& w, const MessageView& message);
void write_person_entry(codec::JsonWriter& w, std::string_view key, const PersonView& person);
void write_person_view(codec::JsonWriter& w, const PersonView& person);
// The entry "cards".
void write_cards_entry(codec::JsonWriter& w, std::span<const CardView> cards);
void write_card_view(codec::JsonWriter& w, const CardView& card);
void write_card_block_view(codec::JsonWriter& w, const CardBlockView& block);
void write_blocks(codec::JsonWriter& w, std::span<const BlockView> blocks);
void write_block_view(codec::JsonWriter& w, const BlockView& block);
void write_spans(codec::JsonWriter& w, std::span<const SpanView> spans);
void write_span_view(codec::JsonWriter& w, const SpanView& span);
void write_button_view(codec::JsonWriter& w, const ButtonView& button);
void write_image_view(codec::JsonWriter& w, const ImageView& image);
// The entry "thread".
void write_thread_summary_entry(codec::JsonWriter& w, const ThreadSummaryView& thread);
// The entry "delivery": "sent", "pending" or "failed".
void write_delivery_entry(codec::JsonWriter& w, DeliveryState delivery);
// key → "user", "webhook", "bot" or "system".
void write_author_kind_entry(codec::JsonWriter& w, std::string_view key, model::AuthorKind kind);
// The file object: "drive" … "mime", then "thumb" when present, "received" only when true,
// "deleteAfter" when present.
void write_drive_card_fields(codec::JsonWriter& w, const FileCardView& file);
void write_drive_card_fields(codec::JsonWriter& w, const model::DriveFile& file);
// key → {"type":"user","id":"…"}, or {"type":"here"} and {"type":"everyone"} without an id.
void write_mention_target_entry(codec::JsonWriter& w, std::string_view key,
                                const MentionTarget& target);
using codec::write_uuid_entry;

// A compact JSON text of one record, for callers that want the text alone.
std::string message_view_json(const MessageView& message);

}  // namespace talvenor::views

namespace talvenor::codec {

template <>
struct EnumTraits<views::DeliveryState> {
  static constexpr std::string_view name = "DeliveryState";
  static constexpr std::array<std::string_view, 3> names = {"sent", "pending", "failed"};
};

#define TV_VIEW_RECORD(T, NAME, ...)                                                  \
  template <>                                                                         \
  struct RecordTraits<views::T> {                                                     \
    static constexpr auto spec = record_spec(NAME, camel_case_keys __VA_OPT__(, ) __VA_ARGS__); \
  };

TV_VIEW_RECORD(SpanView::Text, "SpanView::Text")
TV_VIEW_RECORD(SpanView::LineBreak, "SpanView::LineBreak")
TV_VIEW_RECORD(SpanView::Bold, "SpanView::Bold")
TV_VIEW_RECORD(SpanView::Italic, "SpanView::Italic")
TV_VIEW_RECORD(SpanView::Strike, "SpanView::Strike")
TV_VIEW_RECORD(SpanView::Code, "SpanView::Code")
TV_VIEW_RECORD(SpanView::Link, "SpanView::Link")
TV_VIEW_RECORD(SpanView::Mention, "SpanView::Mention")
TV_VIEW_RECORD(BlockView::Paragraph, "BlockView::Paragraph")
TV_VIEW_RECORD(BlockView::Code, "BlockView::Code",
               field(&views::BlockView::Code::tokens).omit_when_empty())
TV_VIEW_RECORD(BlockView::Quote, "BlockView::Quote")
TV_VIEW_RECORD(BlockView::List, "BlockView::List")
TV_VIEW_RECORD(ImageView, "ImageView")
TV_VIEW_RECORD(ButtonView, "ButtonView")
TV_VIEW_RECORD(FieldView, "FieldView")
TV_VIEW_RECORD(CardBlockView::Header, "CardBlockView::Header")
TV_VIEW_RECORD(CardBlockView::Text, "CardBlockView::Text")
TV_VIEW_RECORD(CardBlockView::Fields, "CardBlockView::Fields")
TV_VIEW_RECORD(CardBlockView::Image, "CardBlockView::Image")
TV_VIEW_RECORD(CardBlockView::Context, "CardBlockView::Context")
TV_VIEW_RECORD(CardBlockView::Divider, "CardBlockView::Divider")
TV_VIEW_RECORD(CardBlockView::Actions, "CardBlockView::Actions")
TV_VIEW_RECORD(FileCardView, "FileCardView",
               field(&views::FileCardView::received).omit_when_false())
TV_VIEW_RECORD(CardView::Call, "CardView::Call")
TV_VIEW_RECORD(CardView::Event, "CardView::Event")
TV_VIEW_RECORD(CardView::Mail, "CardView::Mail")
TV_VIEW_RECORD(CardView::Rich, "CardView::Rich")
TV_VIEW_RECORD(CardView::LinkPreview, "CardView::LinkPreview")
TV_VIEW_RECORD(ReactionView, "ReactionView")
TV_VIEW_RECORD(ThreadSummaryView, "ThreadSummaryView")
TV_VIEW_RECORD(MessageView, "MessageView")
#undef TV_VIEW_RECORD

// The tagged records and the records other layers write often are written by the functions
// above, compiled once.
template <>
struct ValueCodec<views::SpanView> {
  static void write_json(JsonWriter& w, const views::SpanView& v) { views::write_span_view(w, v); }
};
template <>
struct ValueCodec<views::MessageBlocks> {
  static void write_json(JsonWriter& w, const views::MessageBlocks& v) { v.write_json(w); }
};
template <>
struct ValueCodec<views::BlockView> {
  static void write_json(JsonWriter& w, const views::BlockView& v) {
    views::write_block_view(w, v);
  }
};
template <>
struct ValueCodec<views::CardBlockView> {
  static void write_json(JsonWriter& w, const views::CardBlockView& v) {
    views::write_card_block_view(w, v);
  }
};
template <>
struct ValueCodec<views::CardView> {
  static void write_json(JsonWriter& w, const views::CardView& v) { views::write_card_view(w, v); }
};
template <>
struct ValueCodec<views::MessageView> {
  static void write_json(JsonWriter& w, const views::MessageView& v) {
    views::write_message_view(w, v);
  }
};
template <>
struct ValueCodec<model::rest::PersonView> {
  static void write_json(JsonWriter& w, const model::rest::PersonView& p) {
    views::write_person_view(w, p);
  }
};

}  // namespace talvenor::codec
