#include "views/records.hpp"

#include "views/detail/record_fields.hpp"

namespace talvenor::views {
namespace {

using detail::write_record_object;
using detail::write_tagged;

constexpr std::array<std::string_view, 8> kSpanTypes = {
    "text", "lineBreak", "bold", "italic", "strike", "code", "link", "mention"};
constexpr std::array<std::string_view, 4> kBlockTypes = {"paragraph", "code", "quote", "list"};
constexpr std::array<std::string_view, 7> kCardBlockTypes = {
    "header", "text", "fields", "image", "context", "divider", "actions"};
constexpr std::array<std::string_view, 6> kCardTypes = {"file", "call",  "event",
                                                        "mail", "rich", "linkPreview"};

}  // namespace

FileCardView file_card_view(const model::DriveFile& f) {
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
  write_record_object(w, message);
}

void write_person_entry(codec::JsonWriter& w, std::string_view key, const PersonView& person) {
  w.key(key);
  write_person_view(w, person);
}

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
  write_record_object(w, file);
}

void write_drive_card_fields(codec::JsonWriter& w, const model::DriveFile& file) {
  write_record_object(w, file_card_view(file));
}

void write_mention_target_entry(codec::JsonWriter& w, std::string_view key,
                                const MentionTarget& target) {
  w.key(key);
  codec::ValueCodec<MentionTarget>::write_json(w, target);
}

std::string message_view_json(const MessageView& message) {
  std::string out;
  codec::JsonWriter w(out);
  write_message_view(w, message);
  return out;
}

}  // namespace talvenor::views
