#pragma once
// The rules of the message window, the thread view and the activity list that need only values:
// which stored window an anchor asks for, what the loaded rows say about history still missing
// (and so whether the runtime is asked to fetch), which pending sends are shown, and the order
// and cut of the cross-account lists. The bridge's view commands load the rows and apply these,
// so each rule is tested on plain records.
//
//   const auto anchor = window_anchor(AnchorKind::FirstUnread, 0, channel);  // around 41
//   auto rows = store.load_message_window(channel.id, anchor, clamp_window_limit(limit));
//   const WindowFlags f = window_flags(channel, {rows, anchor, limit, older, newer, me, trimmed});
//
// Thread rules: pure functions of values; callable from any thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "store/query.hpp"
#include "store/records.hpp"
#include "views/core_event.hpp"
#include "views/records.hpp"

namespace talvenor::views {

inline constexpr std::uint32_t kWindowMaxLimit = 200;
inline constexpr std::uint64_t kThreadReplyLimit = 200;
inline constexpr std::size_t kEverythingItems = 100;

// ---- the message window ----

enum class AnchorKind : std::uint8_t { Latest, FirstUnread, Around, Before, After };

// 0 reads one message; more than 200 read 200.
std::uint32_t clamp_window_limit(std::uint32_t limit);

// The store's window for the page's anchor. `seq` is the anchor's own (unused for latest and
// first unread); a first unread anchor reads around the first unread seq while the channel has
// unread messages, else the newest.
store::WindowAnchor window_anchor(AnchorKind kind, std::uint64_t seq,
                                  const store::ChannelRecord& channel);

// Every message down to seq 1 has been fetched once (or the channel never had any).
bool history_complete(const store::ChannelRecord& channel);

// The seq below which a fetch would look: the window's first message, else where the window would
// have started (saturating at the largest seq).
std::uint64_t window_lowest_seq(std::span<const model::Message> window, store::WindowAnchor anchor,
                                const store::ChannelRecord& channel);

// What the command loaded, beside the channel's own record.
struct WindowRows {
  std::span<const model::Message> window;  // ascending by seq
  store::WindowAnchor anchor;
  std::uint32_t limit = 1;  // clamped
  bool older_stored = false;
  bool newer_stored = false;
  common::Uuid own_user_id;
  // The account keeps messages for a limited time and the channel was created before that
  // period began.
  bool created_before_retention = false;
};

struct WindowFlags {
  bool has_more_before = false;
  bool has_more_after = false;
  bool history_trimmed = false;
  bool loading = false;
  // Ask the runtime for the history below `fetch_seq`.
  bool fetch = false;
  std::uint64_t fetch_seq = 0;
  std::optional<std::uint64_t> first_unread_seq;
  friend bool operator==(const WindowFlags&, const WindowFlags&) = default;
};

WindowFlags window_flags(const store::ChannelRecord& channel, const WindowRows& rows);

// An outbox row shown as a pending message of the channel's main timeline (no `thread_root`) or
// of the thread under `thread_root`: a Send not yet acknowledged, unless it is queued for later.
bool shows_pending_send(const store::OutboxRow& row, const common::Uuid& channel,
                        std::optional<std::uint64_t> thread_root, common::Timestamp now);

// The answer of core_messages.
struct MessageWindowView {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::vector<MessageView> messages;
  bool has_more_before = false;
  bool has_more_after = false;
  bool history_trimmed = false;
  std::uint64_t last_read_seq = 0;
  std::optional<std::uint64_t> first_unread_seq;
  bool loading = false;
  friend bool operator==(const MessageWindowView&, const MessageWindowView&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageWindowView, (),
                      (account_id, channel_id, messages, has_more_before, has_more_after,
                       history_trimmed, last_read_seq, first_unread_seq, loading))

// ---- the thread view ----

struct ThreadFlags {
  bool has_more = false;  // the service holds replies the store lacks
  bool loading = false;   // the newest replies are not all stored: fetch the thread
  friend bool operator==(const ThreadFlags&, const ThreadFlags&) = default;
};
// A root without a reply count counts as one without replies.
ThreadFlags thread_flags(std::optional<std::uint32_t> reply_count, std::size_t stored_replies);

// The answer of core_thread while its root is stored (null otherwise).
struct ThreadView {
  common::Uuid account_id;
  common::Uuid channel_id;
  MessageView root;
  std::vector<MessageView> replies;
  bool has_more = false;
  bool loading = false;
  friend bool operator==(const ThreadView&, const ThreadView&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadView, (),
                      (account_id, channel_id, root, replies, has_more, loading))

// ---- the activity list of every account ----

enum class EverythingKind : std::uint8_t { Direct, Mention, Thread };

struct EverythingItemView {
  common::Uuid account_id;
  std::string company_name;
  std::string company_color;
  EverythingKind kind = EverythingKind::Direct;
  common::Uuid channel_id;
  std::string channel_label;
  model::ChannelKind channel_kind{};
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> thread_root_seq;
  PersonView author;
  std::string preview;
  common::Timestamp at;
  BadgeCounts badge;
  friend bool operator==(const EverythingItemView&, const EverythingItemView&) = default;
};
BOOST_DESCRIBE_STRUCT(EverythingItemView, (),
                      (account_id, company_name, company_color, kind, channel_id, channel_label,
                       channel_kind, seq, thread_root_seq, author, preview, at, badge))

struct EverythingView {
  std::vector<EverythingItemView> items;
  BadgeCounts total;
  friend bool operator==(const EverythingView&, const EverythingView&) = default;
};
BOOST_DESCRIBE_STRUCT(EverythingView, (), (items, total))

// Which kind of item a channel gives, if any: a dm or group always, a public or private channel
// only with mentions; a hidden channel only with mentions.
std::optional<EverythingKind> everything_channel_kind(const store::ChannelRecord& channel);
// The channel's badge as an item shows it: its mentions, unread while unread and not muted.
BadgeCounts everything_badge(const store::ChannelRecord& channel);

// Newest `at` first, equal times in the order given; then at most `keep` of them. True when more
// than `keep` were given.
template <class T>
bool keep_newest(std::vector<T>& items, std::size_t keep) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return b.at.micros < a.at.micros; });
  const bool more = items.size() > keep;
  if (more) items.resize(keep);
  return more;
}

// Writes an answer's message views into its open array, each made and written before the next is
// made, so that a long list is never held whole.
using WriteMessageViews = std::function<void(codec::JsonWriter&)>;

// The answers' JSON, their lists of messages (`messages`, `replies`, left empty in `view`) written
// by `write_messages`; `count`: about how many it writes, for the room reserved.
std::string message_window_json(const MessageWindowView& view, std::size_t count,
                                const WriteMessageViews& write_messages);
std::string thread_view_json(const ThreadView& view, std::size_t count,
                             const WriteMessageViews& write_replies);
std::string everything_view_json(const EverythingView& view);

}  // namespace talvenor::views

namespace talvenor::codec {
template <>
struct EnumTraits<views::EverythingKind> {
  static constexpr std::string_view name = "EverythingKind";
  static constexpr std::array<std::string_view, 3> names = {"direct", "mention", "thread"};
};
template <>
struct RecordTraits<views::MessageWindowView> {
  static constexpr auto spec = record_spec("MessageWindowView", camel_case_keys);
};
template <>
struct RecordTraits<views::ThreadView> {
  static constexpr auto spec = record_spec("ThreadView", camel_case_keys);
};
template <>
struct RecordTraits<views::EverythingItemView> {
  static constexpr auto spec = record_spec("EverythingItemView", camel_case_keys);
};
template <>
struct RecordTraits<views::EverythingView> {
  static constexpr auto spec = record_spec("EverythingView", camel_case_keys);
};
}  // namespace talvenor::codec
