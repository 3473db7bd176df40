/*
 * Derives what the views show from plain records, then writes the finished views as JSON text. For
 * a message window, window_anchor decides what the store should load, and window_flags judges the
 * loaded rows with the help of history_complete, window_lowest_seq and missing_count. Seqs are
 * unsigned, so sums saturate and differences are guarded against wrapping. No state is kept
 * between calls.
 */
#include "views/window.hpp"

#include <limits>

#include "codec/json_writer.hpp"
#include "views/detail/record_fields.hpp"

namespace talvenor::views {
namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with kMaxSeq - b avoids the overflow that testing a + b would have: for a = kMaxSeq
  // and b = 1 the result stays kMaxSeq instead of wrapping to 0.
  return a > kMaxSeq - b ? kMaxSeq : a + b;
}

// Seqs the channel's bookkeeping knows to be missing: its gaps and what lies above the applied
// seq. A corrupt gap (to below from) counts as nothing.
std::uint64_t missing_count(const store::ChannelRecord& channel) {
  std::uint64_t missing = 0;
  for (const auto& gap : channel.seqs.gaps) {
    if (gap.second < gap.first) continue;
    // A gap includes both its ends, hence the added 1: {5, 7} counts 3 and {5, 5} counts 1.
    missing = saturating_add(missing, saturating_add(gap.second - gap.first, 1));
  }
  // Without this test the subtraction would wrap to a huge count when applied is ahead of
  // last_seq. With last_seq 50 and applied 47 it adds 3.
  if (channel.last_seq > channel.seqs.applied)
    missing = saturating_add(missing, channel.last_seq - channel.seqs.applied);
  return missing;
}

// Room reserved for an answer's text up front, so that a long window or thread is not copied
// again each time its text outgrows its buffer. A message view with its author and an avatar
// comes to well under this; a larger one grows the text as usual.
constexpr std::size_t kBytesPerMessage = 1024;

}  // namespace

std::uint32_t clamp_window_limit(std::uint32_t limit) {
  return std::clamp<std::uint32_t>(limit, 1, kWindowMaxLimit);
}

store::WindowAnchor window_anchor(AnchorKind kind, std::uint64_t seq,
                                  const store::ChannelRecord& channel) {
  switch (kind) {
    case AnchorKind::Latest:
      return store::WindowAnchor::latest();
    case AnchorKind::FirstUnread:
      // With last_read_seq 40 and last_seq 45 this reads around 41. That is only a position:
      // window_flags looks for the first unread row itself and may settle on a later one.
      if (channel.last_seq > channel.last_read_seq)
        return store::WindowAnchor::around(saturating_add(channel.last_read_seq, 1));
      return store::WindowAnchor::latest();
    case AnchorKind::Around:
      return store::WindowAnchor::around(seq);
    case AnchorKind::Before:
      return store::WindowAnchor::before(seq);
    case AnchorKind::After:
      return store::WindowAnchor::after(seq);
  }
  return store::WindowAnchor::latest();
}

bool history_complete(const store::ChannelRecord& channel) {
  const auto& s = channel.seqs;
  // A floor of 0 is complete only for a channel without messages; floor 0 with last_seq 12 still
  // leaves history to fetch.
  return s.floor == 1 || (s.floor == 0 && s.applied == 0 && channel.last_seq == 0);
}

std::uint64_t window_lowest_seq(std::span<const model::Message> window, store::WindowAnchor anchor,
                                const store::ChannelRecord& channel) {
  if (!window.empty()) return window.front().seq;
  using Kind = store::WindowAnchor::Kind;
  // The result is an exclusive upper bound for a fetch. Latest with last_seq 50 gives 51 and
  // Around 41 gives 42, so that 50 and 41 themselves are covered; Before 41 stays 41, since that
  // message was not asked for.
  switch (anchor.kind) {
    case Kind::Latest:
    case Kind::After:
      return saturating_add(channel.last_seq, 1);
    case Kind::Before:
      return anchor.seq;
    case Kind::Around:
      return saturating_add(anchor.seq, 1);
  }
  return 0;
}

WindowFlags window_flags(const store::ChannelRecord& channel, const WindowRows& rows) {
  WindowFlags f;
  const bool complete = history_complete(channel);
  const std::uint64_t lowest = window_lowest_seq(rows.window, rows.anchor, channel);
  const bool older_on_server = lowest >= 2 && !complete;
  // Rows absent below the window count as trimmed only when no fetch could bring them back, so
  // this and fetch are never both set.
  f.history_trimmed = !rows.window.empty() && rows.window.front().seq >= 2 && !rows.older_stored &&
                      complete && rows.created_before_retention;
  // A full window does not fetch, even if the service has older messages; has_more_before still
  // reports them. With limit 50, 20 rows starting at seq 31, nothing older stored and incomplete
  // history, it fetches below 31.
  f.fetch = !rows.older_stored && older_on_server && rows.window.size() < rows.limit;
  f.fetch_seq = lowest;
  // Rows ascend, so the first match is the lowest. With last_read_seq 40, an own message at 41 and
  // another's at 42, the result is 42.
  for (const auto& m : rows.window) {
    if (m.seq > channel.last_read_seq && m.author_id != rows.own_user_id) {
      f.first_unread_seq = m.seq;
      break;
    }
  }
  // missing_count covers the whole channel, so a gap far from the window also sets loading,
  // provided the window reaches the newest stored row.
  f.loading = f.fetch || (missing_count(channel) > 0 && !rows.newer_stored);
  f.has_more_before = rows.older_stored || older_on_server;
  f.has_more_after = rows.newer_stored;
  return f;
}

bool shows_pending_send(const store::OutboxRow& row, const common::Uuid& channel,
                        std::optional<std::uint64_t> thread_root, common::Timestamp now) {
  if (row.channel != channel || row.status == store::OutboxStatus::Acked) return false;
  const auto* send = std::get_if<store::OutboxSend>(&row.payload);
  // A main timeline asks with no root and so skips thread replies; a thread asks with its root's
  // seq.
  if (!send || send->thread_root_seq != thread_root) return false;
  return !(row.status == store::OutboxStatus::Queued && row.send_at && *row.send_at > now);
}

ThreadFlags thread_flags(std::optional<std::uint32_t> reply_count, std::size_t stored_replies) {
  const std::uint64_t count = reply_count.value_or(0);
  // Of 350 replies with 200 stored, has_more is set but loading is not, because the cap is 200.
  // With 120 stored both are set, with 5 of 5 neither.
  const std::uint64_t cap = std::min<std::uint64_t>(count, kThreadReplyLimit);
  return {stored_replies < count, stored_replies < cap};
}

std::optional<EverythingKind> everything_channel_kind(const store::ChannelRecord& channel) {
  const bool mentioned = channel.mention_count > 0;
  // A mention overrides hidden, but a hidden dm with a mention still becomes Direct below, not
  // Mention.
  if (channel.hidden && !mentioned) return std::nullopt;
  switch (channel.kind) {
    case model::ChannelKind::Dm:
    case model::ChannelKind::Group:
      return EverythingKind::Direct;
    case model::ChannelKind::Public:
    case model::ChannelKind::Private:
      if (mentioned) return EverythingKind::Mention;
      return std::nullopt;
  }
  return std::nullopt;
}

BadgeCounts everything_badge(const store::ChannelRecord& channel) {
  return {channel.mention_count, channel.last_seq > channel.last_read_seq && !channel.muted};
}

namespace {

template <class View, class M>
std::string json_with_messages(const View& view, std::vector<M> View::*list, std::size_t count,
                               const WriteMessageViews& write_messages) {
  std::string out;
  out.reserve((count + 2) * kBytesPerMessage);
  codec::JsonWriter w(out);
  w.begin_object();
  detail::write_record_fields_with(w, view, list, [&](codec::JsonWriter& w) {
    // The brackets are written here, so write_messages adds just the elements; if it writes none,
    // the array is empty.
    w.begin_array();
    write_messages(w);
    w.end_array();
  });
  w.end_object();
  return out;
}

}  // namespace

std::string message_window_json(const MessageWindowView& view, std::size_t count,
                                const WriteMessageViews& write_messages) {
  return json_with_messages(view, &MessageWindowView::messages, count, write_messages);
}

std::string thread_view_json(const ThreadView& view, std::size_t count,
                             const WriteMessageViews& write_replies) {
  return json_with_messages(view, &ThreadView::replies, count, write_replies);
}

std::string everything_view_json(const EverythingView& view) {
  std::string out;
  out.reserve((view.items.size() + 1) * kBytesPerMessage);
  codec::write_json_record(view, out);
  return out;
}

}  // namespace talvenor::views
