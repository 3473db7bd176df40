#pragma once
// The builders of every view of messages and people: a render context taken from the account's
// state, completed from the store (users the directory lacks, cached message images), then one
// MessageView per stored message (each with the one before it, for grouping) and per pending
// outbox entry; with them the texts the runtime and the views need (labels, previews, summaries)
// and whether a message mentions the user.
//
//   std::vector<common::Uuid> ids;
//   for (const auto& m : window) collect_message_user_ids(m, ids);
//   RenderContext ctx;
//   {
//     std::shared_lock lock(shared.lock);
//     ctx = build_render_context(shared.value, &channel, ids);
//   }
//   if (auto r = fetch_missing_users(ctx, store, ids); !r) return fail(r.error());
//   auto missing = request_message_images(ctx, store, window);  // handed to the runtime
//   const model::Message* previous = nullptr;
//   for (const auto& m : window) views.push_back(message_view(m, previous, ctx)), previous = &m;
//
// Thread rules: build_render_context, channel_label and scheduled_preview read an account state
// whose read lock the caller holds; render_context_for_account takes and releases that lock
// itself. Everything else works on values (the store calls are short) and may run on any thread,
// never under the account-list lock.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "common/markdown/memo.hpp"
#include "common/markdown/model.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/message.hpp"
#include "state/account_state.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "views/records.hpp"
#include "views/render.hpp"
#include "views/render_context.hpp"

namespace talvenor::views {

// Two messages closer than this (or in the wrong order) share one author header.
inline constexpr std::int64_t kGroupWindowMicros = 300'000'000;
inline constexpr std::size_t kPreviewChars = 200;
inline constexpr std::size_t kScheduledPreviewChars = 140;
inline constexpr std::size_t kReactionNames = 10;
// The name a system message is shown under.
inline constexpr std::string_view kSystemAuthorName = "morquel";

// One planned message of core_scheduled: {"key","channelId","label","preview","sendAt"}.
struct ScheduledItemView {
  common::Uuid key;
  common::Uuid channel_id;
  std::string label;
  std::string preview;
  common::Timestamp send_at;
  friend bool operator==(const ScheduledItemView&, const ScheduledItemView&) = default;
};
BOOST_DESCRIBE_STRUCT(ScheduledItemView, (), (key, channel_id, label, preview, send_at))
void write_scheduled_item_view(codec::JsonWriter& w, const ScheduledItemView& item);

// ---- the context ----

// `channel`: the channel being viewed, or null. The caller holds the state's read lock.
RenderContext build_render_context(const state::AccountState& state,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids);
// The same, built at `now` (the wall clock's reading), for callers with their own clock.
RenderContext build_render_context(const state::AccountState& state,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids, common::Timestamp now);
// Takes the state's read lock for the build.
RenderContext render_context_for_account(const state::SharedAccountState& state,
                                         const store::ChannelRecord* channel,
                                         std::span<const common::Uuid> user_ids);

// The author, the users the body mentions and the first ten users of each reaction, appended to
// `out` in that order, duplicates kept.
void collect_message_user_ids(const model::Message& message, std::vector<common::Uuid>& out);
// The same with the body already parsed (parse_markdown of the body alone).
void collect_message_user_ids(const model::Message& message,
                              const common::MarkdownBlocks& body_blocks,
                              std::vector<common::Uuid>& out);

// Loads the requested users that user_map lacks from the store, in one lookup; a store error is
// passed on and user_map keeps what it had.
[[nodiscard]] store::Result<void> fetch_missing_users(RenderContext& ctx, store::Store& store,
                                                      std::span<const common::Uuid> user_ids);

// Looks each distinct image URL of the messages' link previews and card images up in the image
// cache, once, and fills image_urls; returns the URLs not cached, sorted. A cached entry that is
// not an image gives no data URL and is not returned either (the runtime would answer it as
// cached, again and again).
std::vector<std::string> request_message_images(RenderContext& ctx, store::Store& store,
                                                std::span<const model::Message> messages);

// ---- the builders ----

// `previous`: the message shown before it, or null for the first one.
MessageView message_view(const model::Message& message, const model::Message* previous,
                         const RenderContext& ctx);
// The same with the body already parsed (parse_body of the body, as collect_message_user_ids
// was given it), so that a view request parses each body once; null only for a deleted message.
// The view keeps the tree and writes its blocks from it.
MessageView message_view(const model::Message& message, const model::Message* previous,
                         const RenderContext& ctx,
                         std::shared_ptr<const common::ParsedMarkdown> body);
// parse_markdown(body) with its mentions, kept in a memo that every view request shares (bounded
// in entries and bytes), so that the bodies of a window asked for again are not parsed again.
std::shared_ptr<const common::ParsedMarkdown> parse_body(std::string_view body);
// parse_body of each message's body, in order.
std::vector<std::shared_ptr<const common::ParsedMarkdown>> parse_bodies(
    std::span<const model::Message> messages);
// The pending view of a message not yet stored; none for entries that are not new messages.
std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& ctx);
PersonView person_view(const RenderContext& ctx, const common::Uuid& id, model::AuthorKind kind,
                       const std::optional<std::string>& author_name);
// The directory name, else the channel bot's name, else short_id_text.
std::string user_display_name(const RenderContext& ctx, const common::Uuid& id);
// The first eight hexadecimal digits of the id.
std::string short_id_text(const common::Uuid& id);

// Not the user's own message, and naming the user, everyone, one of the user's groups, or holding
// a keyword as a whole word in any letter case.
bool mentions_me(const common::MarkdownBlocks& blocks, const common::Uuid& author,
                 const RenderContext& ctx);
// The body's blocks followed by those of the card texts (text blocks, fields, contexts).
common::MarkdownBlocks parse_message_markdown(const model::Message& message);
// Where a message's mentions are looked for: with a card among its attachments,
// parse_message_markdown; otherwise the body's blocks, given here already parsed.
common::MarkdownBlocks mention_markdown(const model::Message& message,
                                        common::MarkdownBlocks body_blocks);

// The body's plain text with names, at most 200 characters; a longer one is cut to 199 characters,
// trimmed at the end, and ended with "…".
std::string message_preview_text(std::string_view body, const RenderContext& ctx);
// The body when it is not blank; else the card fallbacks joined by a space and escaped as
// markdown, so that they render as written; else the body.
std::string message_summary_text(const model::Message& message);
// The channel's name, else the other members' names sorted and joined by ", ", else the user's
// own name. The caller holds the state's read lock.
std::string channel_label(const store::ChannelRecord& record, const state::AccountState& state);
// The planned send of an outbox entry with its channel's label and a 140-character preview; none
// for entries that are not new messages. The caller holds the state's read lock.
std::optional<ScheduledItemView> scheduled_preview(const state::AccountState& state,
                                                   const store::OutboxRow& row);

}  // namespace talvenor::views

template <>
struct talvenor::codec::RecordTraits<talvenor::views::ScheduledItemView> {
  static constexpr auto spec = record_spec("ScheduledItemView", camel_case_keys);
};
