/*
 * Prepares data for several lists and for message links. Quick-switch candidates are sorted and
 * cut to a limit, saved entries are joined with their message where there is one, and outbox rows
 * are filtered down to those still waiting for their time. Links are written and read by a
 * matching pair of functions that agree on the form base, "/m/", channel, "/", sequence number.
 * Each function works on its arguments alone and keeps no state between calls.
 */
#include "views/list_views.hpp"

#include <algorithm>
#include <charconv>

#include "common/unicode.hpp"

namespace talvenor::views {

// Leading "#" and "@" signs are dropped in any number and mix, so " ##Dev" becomes "dev".
std::string normalize_switch_query(std::string_view query) {
  std::string_view q = common::trim_white_space(query);
  const std::size_t start = q.find_first_not_of("#@");
  // A query made of signs alone finds no other character; npos must not reach remove_prefix, so
  // the whole length is removed and the result is empty.
  q.remove_prefix(start == std::string_view::npos ? q.size() : start);
  return common::to_lower(q);
}

// Sorts by lower rank, then entries with a recency before those without, then the larger recency,
// then the label. Full ties keep the order they came in.
std::vector<QuickSwitchItemView> order_quick_switch(std::vector<QuickSwitchCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const QuickSwitchCandidate& a, const QuickSwitchCandidate& b) {
                     if (a.rank != b.rank) return a.rank < b.rank;
                     if (a.recency.has_value() != b.recency.has_value())
                       return a.recency.has_value();
                     // The check above has settled that both or neither have a recency, so testing
                     // a alone is enough to read both.
                     if (a.recency && *a.recency != *b.recency) return *a.recency > *b.recency;
                     // std::string compares as unsigned bytes.
                     return a.item.label < b.item.label;
                   });
  std::vector<QuickSwitchItemView> items;
  // Cut only after sorting, so the best entries are the ones kept.
  const std::size_t kept = std::min(candidates.size(), kQuickSwitchItems);
  items.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) items.push_back(std::move(candidates[i].item));
  return items;
}

SavedItemView saved_item_view(const common::Uuid& account, const store::SavedEntry& entry,
                              std::string channel_label, const model::Message* message,
                              const RenderContext& ctx) {
  SavedItemView item;
  item.account_id = account;
  item.channel_id = entry.channel;
  item.channel_label = std::move(channel_label);
  item.seq = entry.seq;
  item.remind_at = entry.remind_at;
  item.saved_at = entry.created_at;
  // Without a message, the thread root, author, time and preview keep their defaults, and the item
  // still shows what the entry itself holds.
  if (message) {
    item.thread_root_seq = message->thread_root_seq;
    item.author = person_view(ctx, message->author_id, message->author_kind, message->author_name);
    item.at = message->created_at;
    // A deleted message keeps its author and time but gets no preview, so its text doesn't show up
    // here.
    if (!message->deleted_at)
      item.preview = message_preview_text(message_summary_text(*message), ctx);
  }
  return item;
}

std::vector<ScheduledItemView> scheduled_items(const state::AccountState& state,
                                               std::span<const store::OutboxRow> rows,
                                               const std::function<common::Timestamp()>& now) {
  std::vector<ScheduledItemView> items;
  for (const store::OutboxRow& row : rows) {
    // A row due exactly now is already left out. The clock is read anew for each queued row with a
    // send time, so it may advance during the loop.
    if (row.status != store::OutboxStatus::Queued || !row.send_at || *row.send_at <= now())
      continue;
    // A row for which no preview can be made is skipped.
    if (auto item = scheduled_preview(state, row)) items.push_back(std::move(*item));
  }
  std::stable_sort(
      items.begin(), items.end(),
      [](const ScheduledItemView& a, const ScheduledItemView& b) { return a.send_at < b.send_at; });
  return items;
}

std::string message_link(std::string_view base, const common::Uuid& channel, std::uint64_t seq) {
  std::string out;
  // Room for "/m/", a UUID's 36 characters, the slash and the 20 digits of the largest 64-bit
  // number.
  out.reserve(base.size() + 3 + 36 + 1 + 20);
  out += base;
  out += "/m/";
  common::push_uuid(channel, out);
  out += '/';
  out += std::to_string(seq);
  return out;
}

namespace {

// Leaves the account unset, since a base alone doesn't tell it; resolve_message_link fills it in.
std::optional<MessageLinkTarget> link_under(std::string_view text, std::string_view base) {
  if (!text.starts_with(base)) return std::nullopt;
  std::string_view rest = text.substr(base.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Also makes the base end at a path border: with base "host", the text "hostile/m/..." leaves
  // "ile/m/..." and is refused.
  if (!rest.starts_with("/m/")) return std::nullopt;
  rest.remove_prefix(3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view channel_text = rest.substr(0, slash);
  std::string_view seq_text = rest.substr(slash + 1);
  while (!seq_text.empty() && seq_text.back() == '/') seq_text.remove_suffix(1);
  // Only digits may be left, so a further path part such as "12/x" is refused, while "12/" has
  // already lost its slash.
  if (seq_text.empty() ||
      !std::all_of(seq_text.begin(), seq_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  MessageLinkTarget target;
  const auto [end, ec] =
      std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), target.seq);
  // Digits alone can still be too large for the number, which from_chars reports as an error.
  if (ec != std::errc{} || end != seq_text.data() + seq_text.size()) return std::nullopt;
  auto channel = common::parse_uuid(channel_text);
  if (!channel) return std::nullopt;
  target.channel_id = *channel;
  return target;
}

}  // namespace

std::optional<MessageLinkTarget> resolve_message_link(std::string_view text,
                                                      std::span<const LinkBase> bases) {
  const std::string_view trimmed = common::trim_white_space(text);
  // The first base that yields a full target wins. A base that matches but leaves a malformed rest
  // doesn't end the search, so a later, longer base can still fit.
  for (const LinkBase& b : bases) {
    if (auto target = link_under(trimmed, b.base)) {
      target->account_id = b.account;
      return target;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::views
