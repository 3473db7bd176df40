#include "views/message_views.hpp"

#include <algorithm>
#include <mutex>

#include "common/markdown/parser.hpp"
#include "common/markdown/plain.hpp"
#include "common/unicode.hpp"

namespace talvenor::views {
namespace {

constexpr std::size_t kPreviewMax = 200;
constexpr std::size_t kReactionUsers = 10;

std::string short_id(const common::Uuid& id) { return common::to_string(id).substr(0, 8); }

// The texts of a card that read as prose, fallback first.
void card_texts(const model::MessageCard& card, std::vector<std::string>& out) {
  if (card.fallback) out.push_back(*card.fallback);
  for (const auto& block : card.blocks) {
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, model::CardBlock::Header> ||
                        std::is_same_v<T, model::CardBlock::Text> ||
                        std::is_same_v<T, model::CardBlock::Context>) {
            out.push_back(b.text);
          } else if constexpr (std::is_same_v<T, model::CardBlock::Fields>) {
            for (const auto& f : b.fields) out.push_back(f.text);
          }
        },
        block.value);
  }
}

const model::MessageCard* card_of(const model::Attachment& a) {
  return std::get_if<model::MessageCard>(&a.value);
}

bool blank(std::string_view s) { return common::trim_white_space(s).empty(); }

}  // namespace

RenderContext render_context_for_account(const state::SharedAccountState& state,
                                         const store::ChannelRecord* channel,
                                         std::span<const common::Uuid> user_ids) {
  RenderContext ctx;
  if (channel) ctx.channel = *channel;
  std::shared_lock lock(state.lock);
  const auto& s = state.value;
  if (s.me) {
    ctx.me = s.me->user.id;
    ctx.keywords = s.me->prefs.keywords;
    ctx.users.emplace(s.me->user.id, s.me->user);
  }
  for (const auto& id : user_ids) {
    if (auto it = s.users.find(id); it != s.users.end()) ctx.users.insert_or_assign(id, it->second);
  }
  ctx.groups = s.user_groups;
  return ctx;
}

PersonView person_view(const RenderContext& ctx, const common::Uuid& author,
                       model::AuthorKind kind, const std::optional<std::string>& name) {
  PersonView p;
  p.id = author;
  p.kind = kind;
  p.is_me = ctx.me && *ctx.me == author && kind == model::AuthorKind::User;
  if (kind == model::AuthorKind::User) {
    if (auto it = ctx.users.find(author); it != ctx.users.end()) {
      p.name = it->second.display_name;
      p.avatar_url = it->second.avatar_url;
      p.guest = it->second.role == model::Role::Guest;
      return p;
    }
  }
  if (kind == model::AuthorKind::System) {
    p.name = name.value_or("Talvenor");
  } else if (name && !blank(*name)) {
    p.name = *name;
  } else {
    p.name = short_id(author);
  }
  return p;
}

MessageView message_view(const model::Message& message, const RenderContext& ctx) {
  MessageView v;
  v.key = common::to_string(message.client_msg_id.value_or(message.id));
  v.channel_id = message.channel;
  v.seq = message.seq;
  v.author = person_view(ctx, message.author_id, message.author_kind, message.author_name);
  v.created_at = message.created_at;
  return v;
}

std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& ctx) {
  if (!std::holds_alternative<store::OutboxSend>(row.payload)) return std::nullopt;
  MessageView v;
  v.key = common::to_string(row.id);
  v.channel_id = row.channel;
  v.author = person_view(ctx, ctx.me.value_or(common::Uuid{}), model::AuthorKind::User, {});
  v.created_at = row.created_at;
  v.delivery = row.status == store::OutboxStatus::Failed ? DeliveryState::Failed
                                                         : DeliveryState::Pending;
  v.failure = row.failure;
  return v;
}

std::string message_preview_text(std::string_view body, const RenderContext&) {
  std::string plain = common::markdown_to_plain(common::parse_markdown(body));
  if (common::count_code_points(plain) <= kPreviewMax) return plain;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kPreviewMax - 1 && pos < plain.size(); ++n) {
    (void)common::utf8_decode(plain, pos);
  }
  plain.resize(pos);
  plain += "\u2026";
  return plain;
}

std::string message_summary_text(const model::Message& message) {
  if (!blank(message.body)) return message.body;
  std::vector<std::string> texts;
  for (const auto& a : message.attachments) {
    if (const auto* card = card_of(a); card && card->fallback) texts.push_back(*card->fallback);
  }
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

std::string channel_label(const store::ChannelRecord& record, const state::AccountState& state) {
  if (record.name && !record.name->empty()) return *record.name;
  std::string out;
  for (const auto& member : record.members) {
    if (state.me && state.me->user.id == member) continue;
    auto it = state.users.find(member);
    if (!out.empty()) out += ", ";
    out += it != state.users.end() ? it->second.display_name : short_id(member);
  }
  return out;
}

void collect_message_user_ids(const model::Message& message, std::vector<common::Uuid>& out) {
  collect_message_user_ids(message, parse_message_markdown(message), out);
}

void collect_message_user_ids(const model::Message& message, const common::MarkdownBlocks& blocks,
                              std::vector<common::Uuid>& out) {
  out.push_back(message.author_id);
  auto mentions = common::collect_mentions(blocks);
  out.insert(out.end(), mentions.users.begin(), mentions.users.end());
  for (const auto& r : message.reactions) {
    auto n = std::min(r.users.size(), kReactionUsers);
    out.insert(out.end(), r.users.begin(), r.users.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

common::MarkdownBlocks parse_message_markdown(const model::Message& message) {
  auto blocks = common::parse_markdown(message.body);
  std::vector<std::string> texts;
  for (const auto& a : message.attachments) {
    if (const auto* card = card_of(a)) card_texts(*card, texts);
  }
  for (const auto& t : texts) {
    auto more = common::parse_markdown(t);
    std::move(more.begin(), more.end(), std::back_inserter(blocks));
  }
  return blocks;
}

bool mentions_me(const common::MarkdownBlocks& blocks, const common::Uuid& author,
                 const RenderContext& ctx) {
  if (!ctx.me || *ctx.me == author) return false;
  auto mentions = common::collect_mentions(blocks);
  if (std::find(mentions.users.begin(), mentions.users.end(), *ctx.me) != mentions.users.end()) {
    return true;
  }
  for (const auto& g : mentions.groups) {
    for (const auto& group : ctx.groups) {
      if (group.id == g &&
          std::find(group.members.begin(), group.members.end(), *ctx.me) != group.members.end()) {
        return true;
      }
    }
  }
  if (ctx.keywords.empty()) return false;
  std::string text = common::to_lower(common::markdown_to_plain(blocks));
  for (const auto& k : ctx.keywords) {
    if (blank(k)) continue;
    if (text.find(common::to_lower(k)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace talvenor::views
