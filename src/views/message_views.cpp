/*
 * Renders stored messages and outbox rows into the page's message views, and derives the texts
 * around them, such as previews and channel labels. The ids a batch of messages refers to are
 * collected first, a RenderContext is built for them from the account state, the store then adds
 * missing users and cached pictures, and the view builders run last. They take the context, a
 * snapshot, instead of the state. Stored bodies are parsed through one memo shared by the
 * collecting and the rendering step, so the second can reuse the work of the first.
 */
#include "views/message_views.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "common/markdown/memo.hpp"
#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "common/markdown/writer.hpp"
#include "common/unicode.hpp"
#include "net/encoding.hpp"
#include "views/context_ids.hpp"
#include "views/detail/record_fields.hpp"

namespace talvenor::views {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool blank(std::string_view s) { return common::trim_white_space(s).empty(); }

// `prefix` must be given in lower case, since only `s` is folded: "IMAGE/png" starts with
// "image/", but nothing would match "Image/".
bool ascii_starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only pictures become data URLs: the cache is filled from URLs in other people's messages, and
// whatever else a server answered there must not reach the page as a "data:" source.
bool is_image_mime(std::string_view mime) { return ascii_starts_with_ci(mime, "image/"); }

// For "image/png" and the bytes 1, 2, 3 this gives "data:image/png;base64,AQID". The type is
// written as given, so the caller checks it first.
std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += net::base64_encode(bytes, net::kBase64Standard, true);
  return out;
}

// The first `n` characters of `s` (all of it when shorter), as a byte length.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Each decode moves `pos` past one whole character, so a cut at the result does not split one:
  // "héllo" with n = 2 gives 3, one byte for the h and two for the é.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)common::utf8_decode(s, pos);
  return pos;
}

bool is_word_char_before(std::string_view text, std::size_t pos) {
  // The start of the text counts as a word boundary, as its end does in is_word_char_at.
  if (pos == 0) return false;
  return common::is_alphanumeric(common::utf8_decode_before(text, pos).cp);
}

bool is_word_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  return common::is_alphanumeric(common::utf8_decode(text, pos).cp);
}

// `word` must not be empty, or the search could not move forward. Looking for "cat" in "concat
// cat", the match at 3 is refused because an "n" stands before it, the search goes on from 6, and
// the match at 7 has a boundary on both sides.
bool has_whole_word(std::string_view text, std::string_view word) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    if (!is_word_char_before(text, at) && !is_word_char_at(text, at + word.size())) return true;
    from = at + word.size();
  }
  return false;
}

bool has_card(const model::Message& message) {
  return std::any_of(message.attachments.begin(), message.attachments.end(), [](const auto& a) {
    return std::holds_alternative<model::MessageCard>(a.value);
  });
}

template <class F>
void for_each_card(const model::Message& message, F&& f) {
  for (const auto& a : message.attachments) {
    if (const auto* card = std::get_if<model::MessageCard>(&a.value)) f(*card);
  }
}

const ContextUser* find_user(const RenderContext& ctx, const common::Uuid& id) {
  auto it = ctx.user_map.find(id);
  return it == ctx.user_map.end() ? nullptr : &it->second;
}

// `mentions`: collect_mentions(blocks).
bool mentions_me_in(const common::MentionSet& mentions, const common::MarkdownBlocks& blocks,
                    const common::Uuid& author, const RenderContext& ctx) {
  // One's own message does not count as a mention, even when it names everyone or contains one of
  // one's own keywords.
  if (author == ctx.own_user_id) return false;
  if (std::find(mentions.users.begin(), mentions.users.end(), ctx.own_user_id) !=
      mentions.users.end())
    return true;
  if (mentions.here || mentions.everyone) return true;
  for (const auto& g : mentions.groups) {
    if (std::find(ctx.my_group_ids.begin(), ctx.my_group_ids.end(), g) != ctx.my_group_ids.end())
      return true;
  }
  // The tests on collected mentions come first because they need no text; the plain text is built
  // only when there are keywords to look for.
  if (ctx.mention_keywords.empty()) return false;
  std::string text = common::markdown_to_plain(blocks);
  // All-ASCII text (most messages) is lower-cased in place, as to_lower would do it.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    text = common::to_lower(text);
  }
  // Both sides are in lower case by now: the keywords since build_context, the text just above.
  // The empty keyword is skipped because has_whole_word needs a word that is not empty.
  for (const auto& keyword : ctx.mention_keywords) {
    if (!keyword.empty() && has_whole_word(text, keyword)) return true;
  }
  return false;
}

// The carried name counts too, so posts made under one author id but with different names are not
// grouped together.
bool same_author(const model::Message& a, const model::Message& b) {
  return a.author_id == b.author_id && a.author_kind == b.author_kind &&
         a.author_name == b.author_name;
}

}  // namespace

void write_scheduled_item_view(codec::JsonWriter& w, const ScheduledItemView& item) {
  detail::write_record_object(w, item);
}

RenderContext build_render_context(const state::AccountState& state,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids) {
  return build_render_context(state, channel, user_ids, common::now_micros());
}

namespace {

// `label_ids`: the channels to label, or null for all of them.
RenderContext build_context(const state::AccountState& s, const store::ChannelRecord* channel,
                            std::span<const common::Uuid> user_ids,
                            const std::span<const common::Uuid>* label_ids, common::Timestamp now) {
  RenderContext ctx;
  if (s.me) ctx.own_user_id = s.me->user.id;
  // message_view measures a message's age against this time, not against the clock, so all views
  // made with one context agree on what can still be edited.
  ctx.built_at = now;
  if (s.me) {
    ctx.mention_keywords.reserve(s.me->prefs.keywords.size());
    for (const auto& k : s.me->prefs.keywords) ctx.mention_keywords.push_back(common::to_lower(k));
  }
  ctx.edit_window_seconds = s.edit_window_seconds;

  auto add_avatar = [&](const common::Uuid& id) {
    auto it = s.avatars.find(id);
    if (it == s.avatars.end()) return;
    // The state's text itself, shared, not a copy of its bytes.
    const common::SharedText& url = it->second.second;
    // Same rule as message images: only a picture is shown.
    if (!ascii_starts_with_ci(url.view(), "data:image/")) return;
    ctx.avatar_urls.try_emplace(id, url);
  };
  ctx.user_map.reserve(user_ids.size() + 1);
  ctx.avatar_urls.reserve(user_ids.size() + 1);
  // Ids repeat (an author per row, reactions): each user is copied once, and a user already
  // copied has had its avatar looked up too.
  auto add_user = [&](const common::Uuid& id) {
    if (ctx.user_map.contains(id)) return;
    // A user the state lacks gets no entry here, and that gap is what fetch_missing_users looks
    // for. The avatar is looked up all the same; when the id comes again, try_emplace keeps the
    // entry already there.
    if (auto it = s.users.find(id); it != s.users.end()) ctx.user_map.emplace(id, it->second);
    add_avatar(id);
  };
  for (const auto& id : user_ids) add_user(id);
  // The own user is added whatever ids were passed, because outbox views show it as their author
  // without any message naming it.
  add_user(ctx.own_user_id);

  // Bot names come from the given channel alone. Without a channel, user_display_name falls back
  // to the short id for a bot that is not among the users.
  if (channel) {
    if (auto it = s.channel_bots.find(channel->id); it != s.channel_bots.end()) {
      for (const auto& bot : it->second) ctx.bot_names.insert_or_assign(bot.id, bot.name);
    }
  }

  // Null and empty differ: null labels every channel of the state, an empty span labels none.
  if (!label_ids) {
    ctx.channel_labels.reserve(s.channels.size());
    for (const auto& [id, record] : s.channels)
      ctx.channel_labels.emplace(id, channel_label(record, s));
  } else {
    for (const auto& id : *label_ids) {
      // Ids may repeat, and a label can mean sorting and joining a whole member list, so each one
      // is built once.
      if (ctx.channel_labels.contains(id)) continue;
      if (auto it = s.channels.find(id); it != s.channels.end())
        ctx.channel_labels.emplace(id, channel_label(it->second, s));
    }
  }

  for (const auto& saved : s.saved) ctx.saved_keys.insert({saved.channel, saved.seq});
  for (const auto& [key, thread] : s.threads) {
    // A thread whose last reply equals the read mark counts as read: reply 12 with mark 9 is
    // unread, reply 12 with mark 12 is not.
    if (thread.last_reply > thread.last_read) ctx.unread_thread_keys.insert(key);
  }

  for (const auto& g : s.user_groups) {
    ctx.group_handles.insert_or_assign(g.id, g.handle);
    // Relies on own_user_id having been set above; mentions_me_in later compares a message's group
    // mentions with this list.
    if (std::find(g.members.begin(), g.members.end(), ctx.own_user_id) != g.members.end())
      ctx.my_group_ids.push_back(g.id);
  }

  if (channel) ctx.channel_role = channel->role;
  if (s.me) ctx.company_role = s.me->user.role;
  return ctx;
}

}  // namespace

RenderContext build_render_context(const state::AccountState& s,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids, common::Timestamp now) {
  return build_context(s, channel, user_ids, nullptr, now);
}

RenderContext build_render_context(const state::AccountState& s,
                                   const store::ChannelRecord* channel,
                                   std::span<const common::Uuid> user_ids,
                                   std::span<const common::Uuid> channel_ids,
                                   common::Timestamp now) {
  return build_context(s, channel, user_ids, &channel_ids, now);
}

RenderContext render_context_for_account(const state::SharedAccountState& state,
                                         const store::ChannelRecord* channel,
                                         std::span<const common::Uuid> user_ids) {
  // The lock is held for the whole build, since build_render_context walks the state's maps
  // without locking. The returned context can be used after the lock is released.
  std::shared_lock lock(state.lock);
  return build_render_context(state.value, channel, user_ids);
}

namespace {

// Gathers the people whose names a view will show. Duplicates are left in, as build_context skips
// a user it already has.
void append_user_ids(const model::Message& message, const common::MentionSet& mentions,
                     std::vector<common::Uuid>& out) {
  out.push_back(message.author_id);
  out.insert(out.end(), mentions.users.begin(), mentions.users.end());
  for (const auto& r : message.reactions) {
    // This is the same cap that message_view puts on reaction names. If it were lower here, the
    // names past it could show as short ids.
    const auto n = static_cast<std::ptrdiff_t>(std::min(r.users.size(), kReactionNames));
    out.insert(out.end(), r.users.begin(), r.users.begin() + n);
  }
}

}  // namespace

void collect_message_user_ids(const model::Message& message, std::vector<common::Uuid>& out) {
  append_user_ids(message, parse_body(message.body)->mentions, out);
}

void collect_message_user_ids(const model::Message& message,
                              const common::MarkdownBlocks& body_blocks,
                              std::vector<common::Uuid>& out) {
  append_user_ids(message, common::collect_mentions(body_blocks), out);
}

// Both lists are appended to, not replaced, so one pair of vectors can gather the ids of many
// messages before a single context is built.
void collect_message_ids(const model::Message& message, const common::ParsedMarkdown& body,
                         std::vector<common::Uuid>& users, std::vector<common::Uuid>& channels) {
  const auto& mentions = body.mentions;
  append_user_ids(message, mentions, users);
  channels.insert(channels.end(), mentions.channels.begin(), mentions.channels.end());
  collect_card_channel_ids(message.attachments, channels);
}

void collect_text_channel_ids(std::string_view markdown, std::vector<common::Uuid>& out) {
  // A channel mention is written "<#id>": a text without those two bytes has none.
  if (markdown.find("<#") == std::string_view::npos) return;
  auto mentions = common::collect_mentions(common::parse_markdown(markdown));
  out.insert(out.end(), mentions.channels.begin(), mentions.channels.end());
}

// Reads the same three kinds of card block as with_card_markdown; a new kind with text has to be
// added in both places, or its channel mentions would lack labels or its text would be left out of
// the mention check.
void collect_card_channel_ids(std::span<const model::Attachment> attachments,
                              std::vector<common::Uuid>& out) {
  for (const auto& a : attachments) {
    const auto* card = std::get_if<model::MessageCard>(&a.value);
    if (!card) continue;
    for (const auto& block : card->blocks) {
      if (const auto* t = std::get_if<model::CardBlock::Text>(&block.value)) {
        collect_text_channel_ids(t->text, out);
      } else if (const auto* f = std::get_if<model::CardBlock::Fields>(&block.value)) {
        for (const auto& field : f->fields) collect_text_channel_ids(field.text, out);
      } else if (const auto* c = std::get_if<model::CardBlock::Context>(&block.value)) {
        collect_text_channel_ids(c->text, out);
      }
    }
  }
}

// Adds the users that the state did not hold. An id the store does not return either stays absent
// and is shown as a short id. When loading fails, the error is returned and the context is
// unchanged.
store::Result<void> fetch_missing_users(RenderContext& ctx, store::Store& store,
                                        std::span<const common::Uuid> user_ids) {
  std::vector<common::Uuid> missing;
  for (const auto& id : user_ids) {
    if (!ctx.user_map.contains(id)) missing.push_back(id);
  }
  if (missing.empty()) return {};
  auto users = store.load_users(missing);
  if (!users) return std::unexpected(std::move(users.error()));
  for (auto& u : *users) {
    // The id is copied out first because the user it belongs to is moved into the map by the same
    // call that takes the key.
    const common::Uuid id = u.id;
    ctx.user_map.insert_or_assign(id, std::move(u));
  }
  return {};
}

// Puts the pictures already cached into the context as data URLs and returns the URLs that are not
// cached, for the caller to fetch. Pictures come from link previews and from the text and image
// blocks of cards.
std::vector<std::string> request_message_images(RenderContext& ctx, store::Store& store,
                                                std::span<const model::Message> messages) {
  std::vector<std::string> urls;
  for (const auto& m : messages) {
    for (const auto& a : m.attachments) {
      if (const auto* preview = std::get_if<model::LinkPreview>(&a.value)) {
        if (preview->image) urls.push_back(*preview->image);
      } else if (const auto* card = std::get_if<model::MessageCard>(&a.value)) {
        for (const auto& b : card->blocks) {
          if (const auto* text = std::get_if<model::CardBlock::Text>(&b.value)) {
            if (text->image) urls.push_back(text->image->src);
          } else if (const auto* image = std::get_if<model::CardBlock::Image>(&b.value)) {
            urls.push_back(image->image.src);
          }
        }
      }
    }
  }
  // Sorting brings equal URLs together for `unique`, so a picture used by several messages is
  // looked up and returned once.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  std::vector<std::string> missing;
  std::string key;
  for (auto& url : urls) {
    key.assign("picture:");
    key += url;
    auto cached = store.load_image(key);
    // A failed read is treated like an absent entry: the URL is reported as missing and the other
    // pictures are still handled.
    if (!cached || !*cached) {
      missing.push_back(std::move(url));
      continue;
    }
    const auto& image = **cached;
    // A cached answer that is no picture is neither shown nor reported as missing, so it does not
    // cause another fetch at each render.
    if (!is_image_mime(image.mime)) continue;
    ctx.image_urls.insert_or_assign(std::move(url), data_url(image.mime, image.data));
  }
  return missing;
}

namespace {

common::MarkdownMemo& body_memo() {
  // Enough for the windows and threads a page shows at once, a few megabytes at most. Never
  // destroyed: a core's threads may still render while the program's statics are torn down.
  static auto* memo =
      new common::MarkdownMemo({.max_entries = 4096, .max_bytes = std::size_t{4} << 20},
                               &context_free_blocks_json);
  return *memo;
}

}  // namespace

std::shared_ptr<const common::ParsedMarkdown> parse_body(std::string_view body) {
  return body_memo().parse_with_mentions(body);
}

std::vector<std::shared_ptr<const common::ParsedMarkdown>> parse_bodies(
    std::span<const model::Message> messages) {
  std::vector<std::string_view> texts;
  texts.reserve(messages.size());
  for (const auto& m : messages) texts.push_back(m.body);
  return body_memo().parse_all_with_mentions(texts);
}

MessageView message_view(const model::Message& m, const model::Message* previous,
                         const RenderContext& ctx) {
  // A deleted message passes null for its body, which spares the parse; the overload below does
  // not look at the body in that case.
  return message_view(m, previous, ctx, m.deleted_at ? nullptr : parse_body(m.body));
}

// `body` must be the parse of this message's own text, and may be null only when the message is
// deleted.
MessageView message_view(const model::Message& m, const model::Message* previous,
                         const RenderContext& ctx,
                         std::shared_ptr<const common::ParsedMarkdown> body) {
  MessageView v;
  v.key = m.client_msg_id.value_or(m.id);
  v.channel_id = m.channel;
  v.seq = m.seq;
  v.id = m.id;
  // The window is exclusive: a message exactly kGroupWindowMicros after the previous one starts a
  // new group. A deleted predecessor also breaks the group.
  v.grouped = previous && same_author(*previous, m) && !previous->deleted_at &&
              m.created_at.micros - previous->created_at.micros < kGroupWindowMicros;
  v.author = person_view(ctx, m.author_id, m.author_kind, m.author_name);
  // The first message of a group is not grouped itself and keeps its avatar, so a run by one
  // author carries it at most once.
  if (v.grouped) v.author.avatar_url.reset();
  v.created_at = m.created_at;
  v.edited_at = m.edited_at;
  v.deleted = m.deleted_at.has_value();
  if (!v.deleted) {
    // A card's texts can mention someone as well, so with cards the mentions are collected anew
    // over body and cards; otherwise the set that came with the parse is enough. This has to
    // precede the next step, which moves `body` away.
    v.mentions_me = has_card(m)
                        ? mentions_me(mention_markdown(m, body->blocks), m.author_id, ctx)
                        : mentions_me_in(body->mentions, body->blocks, m.author_id, ctx);
    v.blocks = render_message_blocks(std::move(body), ctx);
    v.cards = render_cards(m.attachments, ctx);
    if (m.author_kind == model::AuthorKind::User && m.author_id == ctx.own_user_id) {
      v.can_delete = true;
      // An unset window means no limit and 0 means no editing at all. With 300 seconds, a message
      // aged 299 seconds can be edited and one aged exactly 300 cannot, as 300,000,000 is not
      // below 300,000,000. The cast makes the product 64 bits wide.
      if (!ctx.edit_window_seconds) {
        v.can_edit = true;
      } else if (*ctx.edit_window_seconds == 0) {
        v.can_edit = false;
      } else {
        v.can_edit = ctx.built_at.micros - m.created_at.micros <
                     static_cast<std::int64_t>(*ctx.edit_window_seconds) * 1'000'000;
      }
    } else {
      // Other authors' messages can be deleted by a channel manager or a company owner or admin;
      // these roles give no right to edit.
      v.can_delete = ctx.channel_role == model::ChannelRole::Manager ||
                     ctx.company_role == model::Role::Owner ||
                     ctx.company_role == model::Role::Admin;
    }
  }
  // From here on a deleted message is treated like any other: it keeps its reactions, thread
  // summary, pin and saved mark.
  v.reactions.reserve(m.reactions.size());
  for (const auto& r : m.reactions) {
    ReactionView rv{r.emoji, r.count, false, {}};
    // The whole list is searched, not just the capped part below, so one's own reaction is found
    // even when one's name is not among those shown.
    rv.mine = std::find(r.users.begin(), r.users.end(), ctx.own_user_id) != r.users.end();
    const std::size_t n = std::min(r.users.size(), kReactionNames);
    rv.names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rv.names.push_back(user_display_name(ctx, r.users[i]));
    v.reactions.push_back(std::move(rv));
  }
  v.thread_root_seq = m.thread_root_seq;
  // A reply count that is absent or zero gives no summary. The unread mark is looked up by this
  // message's own channel and seq, as it is the root of the thread.
  if (m.reply_count && *m.reply_count > 0) {
    v.thread = ThreadSummaryView{*m.reply_count, m.last_reply_at,
                                 ctx.unread_thread_keys.contains({m.channel, m.seq})};
  }
  v.pinned = m.pinned;
  v.saved = ctx.saved_keys.contains({m.channel, m.seq});
  v.delivery = DeliveryState::Sent;
  return v;
}

std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& ctx) {
  const auto* send = std::get_if<store::OutboxSend>(&row.payload);
  if (!send) return std::nullopt;
  MessageView v;
  v.key = row.id;
  v.channel_id = row.channel;
  v.author = person_view(ctx, ctx.own_user_id, model::AuthorKind::User, std::nullopt);
  v.created_at = row.created_at;
  v.blocks = render_blocks(common::parse_markdown(send->body), ctx);
  v.cards = render_cards(send->attachments, ctx);
  v.thread_root_seq = send->thread_root_seq;
  // A queued message can be deleted whatever its status, since it is one's own and nobody else's
  // rights matter.
  v.can_delete = true;
  // Every status other than Failed shows as pending.
  v.delivery =
      row.status == store::OutboxStatus::Failed ? DeliveryState::Failed : DeliveryState::Pending;
  v.failure = row.failure;
  return v;
}

// The name is chosen in this order: the one carried by a webhook's or bot's message, the fixed
// system name, the known user's display name, the short id. A carried name on a user's message is
// ignored, so the user's current name is shown.
PersonView person_view(const RenderContext& ctx, const common::Uuid& id, model::AuthorKind kind,
                       const std::optional<std::string>& author_name) {
  using K = model::AuthorKind;
  const ContextUser* user = find_user(ctx, id);
  PersonView p;
  if (author_name && (kind == K::Webhook || kind == K::Bot)) {
    p.name = *author_name;
  } else if (kind == K::System) {
    p.name = kSystemAuthorName;
  } else if (user) {
    p.name = user->display_name;
  } else {
    p.name = short_id_text(id);
  }
  // Guest state and avatar are looked up by id, independently of which source gave the name.
  p.guest = user && user->role == model::Role::Guest;
  if (auto it = ctx.avatar_urls.find(id); it != ctx.avatar_urls.end()) p.avatar_url = it->second;
  p.is_me = kind == K::User && id == ctx.own_user_id;
  p.id = id;
  p.kind = kind;
  return p;
}

// Serves ids that come without an author kind, such as those in reactions, so users are tried
// first and then the channel's bots.
std::string user_display_name(const RenderContext& ctx, const common::Uuid& id) {
  if (const auto* user = find_user(ctx, id)) return user->display_name;
  if (auto it = ctx.bot_names.find(id); it != ctx.bot_names.end()) return it->second;
  return short_id_text(id);
}

// Takes the first group of the hyphenated form: an id starting "1a2b3c4d-" becomes "1a2b3c4d".
std::string short_id_text(const common::Uuid& id) {
  const auto text = common::format_uuid(id);
  return std::string(text.data(), 8);
}

bool mentions_me(const common::MarkdownBlocks& blocks, const common::Uuid& author,
                 const RenderContext& ctx) {
  // mentions_me_in makes the same test; making it here as well avoids collecting the mentions of
  // one's own messages.
  if (author == ctx.own_user_id) return false;
  return mentions_me_in(common::collect_mentions(blocks), blocks, author, ctx);
}

namespace {

// The card texts' blocks after `blocks`.
common::MarkdownBlocks with_card_markdown(const model::Message& message,
                                          common::MarkdownBlocks blocks) {
  auto append = [&](std::string_view text) {
    auto more = common::parse_markdown(text);
    std::move(more.begin(), more.end(), std::back_inserter(blocks));
  };
  for_each_card(message, [&](const model::MessageCard& card) {
    for (const auto& block : card.blocks) {
      if (const auto* t = std::get_if<model::CardBlock::Text>(&block.value)) {
        append(t->text);
      } else if (const auto* f = std::get_if<model::CardBlock::Fields>(&block.value)) {
        for (const auto& field : f->fields) append(field.text);
      } else if (const auto* c = std::get_if<model::CardBlock::Context>(&block.value)) {
        append(c->text);
      }
    }
  });
  return blocks;
}

}  // namespace

common::MarkdownBlocks parse_message_markdown(const model::Message& message) {
  return with_card_markdown(message, common::parse_markdown(message.body));
}

common::MarkdownBlocks mention_markdown(const model::Message& message,
                                        common::MarkdownBlocks body_blocks) {
  // The body's blocks are those given: the body is not parsed twice.
  return has_card(message) ? with_card_markdown(message, std::move(body_blocks))
                           : std::move(body_blocks);
}

std::string message_preview_text(std::string_view body, const RenderContext& ctx) {
  const auto blocks = common::parse_markdown(body);
  std::string text;
  std::size_t chars = 0;
  std::size_t counted = 0;  // bytes of `text` already counted in `chars`
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) text += ' ';
    block_plain_text(blocks[i], ctx, text);
    // Only the bytes added by this block are counted, so the text is not scanned again from its
    // start for each block.
    chars += common::count_code_points(std::string_view(text).substr(counted));
    counted = text.size();
    // The text is already too long, so the remaining blocks cannot change the result and need not
    // be rendered.
    if (chars > kPreviewChars) break;
  }
  if (chars <= kPreviewChars) return text;
  // One place is kept for the ellipsis, so the result stays within the limit: were it 10, a text
  // of 11 characters would keep 9 and the ellipsis would be the tenth. A text of exactly 10 is
  // returned whole above.
  text.resize(prefix_bytes(text, kPreviewChars - 1));
  // Drops white space left at the cut, so the ellipsis follows a word directly. The decoder moves
  // `end` back to the start of the last character, and the resize removes that character.
  while (!text.empty()) {
    std::size_t end = text.size();
    if (!common::is_white_space(common::utf8_decode_before(text, end).cp)) break;
    text.resize(end);
  }
  text += kEllipsis;
  return text;
}

// A body with visible text wins; otherwise the cards' fallback texts are joined with spaces. With
// no fallback either, the blank body is returned as it is.
std::string message_summary_text(const model::Message& message) {
  if (!blank(message.body)) return message.body;
  std::string joined;
  bool any = false;
  for_each_card(message, [&](const model::MessageCard& card) {
    if (!card.fallback) return;
    if (any) joined += ' ';
    joined += *card.fallback;
    any = true;
  });
  if (!any) return message.body;
  common::MarkdownBlocks blocks;
  // The other results are Markdown, so the joined fallback is written out as Markdown too, from a
  // single text node, instead of being returned raw.
  blocks.push_back(common::MarkdownBlock::Paragraph{{common::MarkdownInline::Text{joined}}});
  return common::write_markdown(blocks);
}

std::string channel_label(const store::ChannelRecord& record, const state::AccountState& state) {
  if (record.name) return *record.name;
  // Names are viewed in place; only the short ids of unknown members are made here.
  std::vector<std::string> short_ids;
  // This reserve is required for correctness, not just speed: `names` holds views into these
  // strings, and a growing vector would move them and leave the views dangling. At most one short
  // id is added per member, so the capacity suffices.
  short_ids.reserve(record.members.size());
  std::vector<std::string_view> names;
  names.reserve(record.members.size());
  for (const auto& member : record.members) {
    if (state.me && state.me->user.id == member) continue;
    auto it = state.users.find(member);
    if (it != state.users.end()) {
      names.push_back(it->second.display_name);
    } else {
      names.push_back(short_ids.emplace_back(short_id_text(member)));
    }
  }
  // No other member is left, as in a conversation with oneself: the label is one's own name, or
  // empty when nobody is signed in.
  if (names.empty()) return state.me ? state.me->user.display_name : std::string();
  // Sorting makes the label independent of the stored member order: members Zoe and Ann give "Ann,
  // Zoe" either way.
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Does not test whether the row is planned; a send without a planned time gets a default
// Timestamp. The caller must keep the state from changing during the call.
std::optional<ScheduledItemView> scheduled_preview(const state::AccountState& state,
                                                   const store::OutboxRow& row) {
  const auto* send = std::get_if<store::OutboxSend>(&row.payload);
  if (!send) return std::nullopt;
  std::string preview = common::markdown_to_plain(common::parse_markdown(send->body));
  if (common::count_code_points(preview) > kScheduledPreviewChars) {
    // Here the ellipsis comes on top of the limit, unlike in message_preview_text, so a shortened
    // preview is one character longer than kScheduledPreviewChars.
    preview.resize(prefix_bytes(preview, kScheduledPreviewChars));
    preview += kEllipsis;
  }
  // Stays empty when the state does not know the row's channel; the item is still returned.
  std::string label;
  if (auto it = state.channels.find(row.channel); it != state.channels.end())
    label = channel_label(it->second, state);
  return ScheduledItemView{row.id, row.channel, std::move(label), std::move(preview),
                           row.send_at.value_or(common::Timestamp{})};
}

}  // namespace talvenor::views
