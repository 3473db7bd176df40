#pragma once
// The lists the page opens beside a conversation: the quick switcher's ranked items, the saved
// messages, the planned messages, and the message links that are copied and pasted. Here are their
// records and the rules that need only values (the switcher's query and order, the link grammar,
// which outbox rows count as planned); the bridge's commands gather the inputs.
//
//   auto link = message_link("https://chat.example", channel, 42);
//   // "https://chat.example/m/1a2b…/42"
//   const LinkBase bases[] = {{account, "https://chat.example"}};
//   auto target = resolve_message_link("  " + link + "?x  ", bases);  // {account, channel, 42}
//
// Thread rules: values only, except scheduled_items and saved_item_view's channel labels, which
// read an account state whose read lock the caller holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "state/account_state.hpp"
#include "store/records.hpp"
#include "views/core_event.hpp"
#include "views/message_views.hpp"
#include "views/records.hpp"

namespace talvenor::views {

// ---- quick switcher ----

enum class QuickSwitchKind { Channel, Conversation, Person };
BOOST_DESCRIBE_ENUM(QuickSwitchKind, Channel, Conversation, Person)

inline constexpr std::size_t kQuickSwitchItems = 30;
inline constexpr std::size_t kQuickSwitchPeople = 10;

struct QuickSwitchItemView {
  common::Uuid account_id;
  std::string company_name;
  std::string company_color;
  QuickSwitchKind kind = QuickSwitchKind::Channel;
  std::optional<common::Uuid> channel_id;  // channels and conversations
  std::optional<common::Uuid> user_id;     // people
  std::string label;
  std::optional<std::string> detail;  // a channel's topic, a person's e-mail
  BadgeCounts badge;
  friend bool operator==(const QuickSwitchItemView&, const QuickSwitchItemView&) = default;
};
BOOST_DESCRIBE_STRUCT(QuickSwitchItemView, (),
                      (account_id, company_name, company_color, kind, channel_id, user_id, label,
                       detail, badge))

struct QuickSwitchView {
  std::string query;  // as typed
  std::vector<QuickSwitchItemView> items;
  friend bool operator==(const QuickSwitchView&, const QuickSwitchView&) = default;
};
BOOST_DESCRIBE_STRUCT(QuickSwitchView, (), (query, items))

// One item with what orders it: rank 0 (label prefix) to 3 (empty query), then the time the
// channel was last opened (people have none).
struct QuickSwitchCandidate {
  QuickSwitchItemView item;
  std::uint8_t rank = 0;
  std::optional<common::Timestamp> recency;
};

// Trimmed, every leading "#" and "@" removed (blanks after them stay), lower-cased.
std::string normalize_switch_query(std::string_view query);

// Stable by rank, then opened before never opened and newer before older, then label by raw
// bytes; the first 30.
std::vector<QuickSwitchItemView> order_quick_switch(std::vector<QuickSwitchCandidate> candidates);

// ---- saved items ----

struct SavedItemView {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string channel_label;
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> thread_root_seq;
  std::optional<PersonView> author;
  std::optional<common::Timestamp> at;
  std::string preview;
  std::optional<common::Timestamp> remind_at;
  common::Timestamp saved_at;
  friend bool operator==(const SavedItemView&, const SavedItemView&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedItemView, (),
                      (account_id, channel_id, channel_label, seq, thread_root_seq, author, at,
                       preview, remind_at, saved_at))

struct SavedItemsView {
  common::Uuid account_id;
  std::vector<SavedItemView> items;
  friend bool operator==(const SavedItemsView&, const SavedItemsView&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedItemsView, (), (account_id, items))

// `message`: the stored message, else the entry's own copy, else null. A deleted message keeps its
// author and time but shows no preview.
SavedItemView saved_item_view(const common::Uuid& account, const store::SavedEntry& entry,
                              std::string channel_label, const model::Message* message,
                              const RenderContext& ctx);

// ---- planned messages ----

struct ScheduledMessagesView {
  common::Uuid account_id;
  std::vector<ScheduledItemView> items;
  friend bool operator==(const ScheduledMessagesView&, const ScheduledMessagesView&) = default;
};
BOOST_DESCRIBE_STRUCT(ScheduledMessagesView, (), (account_id, items))

// The queued new messages planned for later than `now` (read for each row), earliest first, rows
// planned for the same instant in outbox order. The caller holds the state's read lock.
std::vector<ScheduledItemView> scheduled_items(const state::AccountState& state,
                                               std::span<const store::OutboxRow> rows,
                                               const std::function<common::Timestamp()>& now);

// ---- message links ----

struct MessageLinkTarget {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  friend bool operator==(const MessageLinkTarget&, const MessageLinkTarget&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageLinkTarget, (), (account_id, channel_id, seq))

// An account's chat service base text (normalised, no trailing "/").
struct LinkBase {
  common::Uuid account;
  std::string_view base;
};

// base + "/m/" + the channel's hyphenated lower-case id + "/" + seq in decimal.
std::string message_link(std::string_view base, const common::Uuid& channel, std::uint64_t seq);

// The first base whose link the text is, after trimming it: the base matched byte for byte, the
// rest cut at its first "?" or "#", "/m/{channel}/{seq}" with trailing "/" dropped, the seq plain
// digits within 64 bits, the channel in any of the four UUID forms. Anything else: none.
std::optional<MessageLinkTarget> resolve_message_link(std::string_view text,
                                                      std::span<const LinkBase> bases);

}  // namespace talvenor::views

namespace talvenor::codec {
template <>
struct EnumTraits<views::QuickSwitchKind> {
  static constexpr std::string_view name = "QuickSwitchKind";
  static constexpr std::array<std::string_view, 3> names = {"channel", "conversation", "person"};
};
template <>
struct RecordTraits<views::QuickSwitchItemView> {
  static constexpr auto spec = record_spec("QuickSwitchItemView", camel_case_keys);
};
template <>
struct RecordTraits<views::QuickSwitchView> {
  static constexpr auto spec = record_spec("QuickSwitchView", camel_case_keys);
};
template <>
struct RecordTraits<views::SavedItemView> {
  static constexpr auto spec = record_spec("SavedItemView", camel_case_keys);
};
template <>
struct RecordTraits<views::SavedItemsView> {
  static constexpr auto spec = record_spec("SavedItemsView", camel_case_keys);
};
template <>
struct RecordTraits<views::ScheduledMessagesView> {
  static constexpr auto spec = record_spec("ScheduledMessagesView", camel_case_keys);
};
template <>
struct RecordTraits<views::MessageLinkTarget> {
  static constexpr auto spec = record_spec("MessageLinkTarget", camel_case_keys);
};
}  // namespace talvenor::codec
