#pragma once
// An account's sidebar: every conversation the user should see, grouped into the unread, saved,
// channels, direct-message and the user's own sections, each row with its label, badge, flags,
// draft mark and, for a direct message, the other person's presence; around them the company
// name, the next calendar event and the number of saved items. Built on request from the
// account's in-memory state; it reads no store, sends nothing and changes nothing.
//
//   auto view = build_sidebar(core, account);
//   for (const auto& section : view->sections) …
//
// Thread rules: runs on the invoking thread and never waits on I/O. It takes the account list's
// lock, then the account state's read lock, and releases both before it reads the linked
// services' record under that record's own lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "features/channels/lookups.hpp"
#include "views/core_event.hpp"

namespace talvenor::features::channels {

enum class SidebarSectionKind { Unread, Saved, Channels, DirectMessages, Shared, Custom };
BOOST_DESCRIBE_ENUM(SidebarSectionKind, Unread, Saved, Channels, DirectMessages, Shared, Custom)

struct NextEventView {
  std::string title;
  common::Timestamp starts_at;
  std::optional<std::string> meet_url;
  friend bool operator==(const NextEventView&, const NextEventView&) = default;
};
BOOST_DESCRIBE_STRUCT(NextEventView, (), (title, starts_at, meet_url))

struct SidebarItemView {
  Uuid channel_id;
  model::ChannelKind kind = model::ChannelKind::Public;
  std::string label;
  views::BadgeCounts badge;
  bool muted = false;
  bool archived = false;
  bool selected = false;
  std::optional<model::PresenceState> presence;     // dm rows whose other person has an entry
  std::optional<model::rest::PresenceView> person;  // with presence
  bool draft = false;
  friend bool operator==(const SidebarItemView&, const SidebarItemView&) = default;
};
BOOST_DESCRIBE_STRUCT(SidebarItemView, (),
                      (channel_id, kind, label, badge, muted, archived, selected, presence, person,
                       draft))

struct SidebarSectionView {
  SidebarSectionKind kind = SidebarSectionKind::Channels;
  std::optional<std::string> title;  // custom sections only
  std::vector<SidebarItemView> items;
  friend bool operator==(const SidebarSectionView&, const SidebarSectionView&) = default;
};
BOOST_DESCRIBE_STRUCT(SidebarSectionView, (), (kind, title, items))

struct SidebarView {
  Uuid account_id;
  std::string company_name;
  std::optional<NextEventView> next_event;
  std::uint32_t saved_count = 0;
  std::vector<SidebarSectionView> sections;
  friend bool operator==(const SidebarView&, const SidebarView&) = default;
};
BOOST_DESCRIBE_STRUCT(SidebarView, (),
                      (account_id, company_name, next_event, saved_count, sections))

// UnknownAccount or SignInRequired as ensure_account_usable gives them; nothing else fails.
Result<SidebarView> build_sidebar(const manager::ClientCore& core, const Uuid& account);

// The sections and counters of the state, which the caller holds read-locked; the next event
// is not the state's.
SidebarView build_sidebar_from_state(const state::AccountState& state, const Uuid& account,
                                     common::Timestamp now);

// One row; the caller holds the state's read lock.
SidebarItemView build_sidebar_item(const store::ChannelRecord& record,
                                   const state::AccountState& state, common::Timestamp now);

}  // namespace talvenor::features::channels

namespace talvenor::codec {
template <>
struct EnumTraits<features::channels::SidebarSectionKind> {
  static constexpr std::string_view name = "SidebarSectionKind";
  static constexpr std::array<std::string_view, 6> names = {
      "unread", "saved", "channels", "directMessages", "shared", "custom"};
};
template <>
struct RecordTraits<features::channels::NextEventView> {
  static constexpr auto spec = record_spec("NextEventView", camel_case_keys);
};
template <>
struct RecordTraits<features::channels::SidebarItemView> {
  static constexpr auto spec =
      record_spec("SidebarItemView", camel_case_keys,
                  defaulted(&features::channels::SidebarItemView::draft).omit_when_false());
};
template <>
struct RecordTraits<features::channels::SidebarSectionView> {
  static constexpr auto spec = record_spec("SidebarSectionView", camel_case_keys);
};
template <>
struct RecordTraits<features::channels::SidebarView> {
  static constexpr auto spec = record_spec("SidebarView", camel_case_keys);
};
}  // namespace talvenor::codec
