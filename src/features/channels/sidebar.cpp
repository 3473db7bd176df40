/*
 * Turns an account's channel records into the sidebar's sections. build_sidebar checks the
 * account, builds the view under the locks and adds the next event after releasing them.
 * build_sidebar_from_state first collects the visible rows, then sorts pointers to them into
 * groups, and last fills the sections: unread, saved, channels, direct messages and the custom
 * groups by name. The unread section, present only when it has rows, must be filled first, since
 * it copies items that the later sections move out.
 */
#include "features/channels/sidebar.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/unicode.hpp"
#include "engine/user_events.hpp"
#include "manager/guest_access.hpp"
#include "views/message_views.hpp"

namespace talvenor::features::channels {

namespace {

// A row with what its sorts read, so that no key is computed twice.
struct Row {
  SidebarItemView item;
  std::string key;  // lower-cased label
  // Points into the account state, so a row may be used only while the caller keeps that state
  // locked.
  const store::ChannelRecord* record = nullptr;
};

Row make_row(const store::ChannelRecord& r, const state::AccountState& s, common::Timestamp now) {
  Row row{build_sidebar_item(r, s, now), {}, &r};
  row.key = common::to_lower(row.item.label);
  return row;
}

void sort_by_label(std::vector<Row*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->key < b->key; });
}

// The unread section copies its rows; every row then moves into the one group it belongs to.
SidebarSectionView section_of(SidebarSectionKind kind, std::optional<std::string> title,
                              const std::vector<Row*>& rows, bool copy) {
  SidebarSectionView section{kind, std::move(title), {}};
  section.items.reserve(rows.size());
  for (Row* r : rows) section.items.push_back(copy ? r->item : std::move(r->item));
  return section;
}

}  // namespace

SidebarItemView build_sidebar_item(const store::ChannelRecord& r, const state::AccountState& s,
                                   common::Timestamp now) {
  SidebarItemView item;
  item.channel_id = r.id;
  item.kind = r.kind;
  item.label = views::channel_label(r, s);
  // A muted channel shows no unread flag but keeps its mention count.
  item.badge.unread = r.last_seq > r.last_read_seq && !r.muted;
  item.badge.mentions = r.mention_count;
  item.muted = r.muted;
  item.archived = r.archived;
  item.selected = s.active_channel == r.id;
  item.draft = r.draft.has_value();
  if (r.kind == model::ChannelKind::Dm) {
    // Finds the first member who is not the user. Before the profile is known the first member is
    // taken; when the user is the only member, this stays null and the item has no presence.
    const common::Uuid* other = nullptr;
    for (const auto& id : r.members) {
      if (!s.me || id != s.me->user.id) {
        other = &id;
        break;
      }
    }
    if (other) {
      if (auto p = s.presence.find(*other); p != s.presence.end()) {
        item.presence = p->second.state;
        item.person = engine::presence_view_of(p->second, now);
      }
    }
  }
  return item;
}

SidebarView build_sidebar_from_state(const state::AccountState& s, const Uuid& account,
                                     common::Timestamp now) {
  SidebarView view;
  view.account_id = account;
  view.saved_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(s.saved.size(), std::numeric_limits<std::uint32_t>::max()));
  if (s.me) view.company_name = s.me->company.name;

  std::vector<Row> rows;
  rows.reserve(s.channels.size());
  for (const auto& [id, r] : s.channels) {
    if (!r.known) continue;
    // A hidden channel still appears while it has a mention or is the active one.
    if (r.hidden && r.mention_count == 0 && s.active_channel != id) continue;
    rows.push_back(make_row(r, s, now));
  }

  // These hold pointers into `rows`, which is complete by now; growing it later could move the
  // rows and leave the pointers dangling.
  std::vector<Row*> unread, channels, direct;
  // Custom groups in the order their names first appear, found by the records' own texts.
  std::vector<std::pair<std::string_view, std::vector<Row*>>> custom;
  // Maps a section name to its place in `custom`. The keys are views of the records' own texts,
  // valid because the state does not change during the build.
  std::unordered_map<std::string_view, std::size_t> custom_index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const store::ChannelRecord& r = *row.record;
    // Mentions count even when muted: with last_seq 12, last_read_seq 9 and one mention a muted
    // channel is listed here, and without the mention it is not.
    if ((r.last_seq > r.last_read_seq && !r.muted) || r.mention_count > 0) unread.push_back(&row);
    if (r.section) {
      auto [it, added] = custom_index.try_emplace(*r.section, custom.size());
      if (added) custom.emplace_back(*r.section, std::vector<Row*>{});
      custom[it->second].second.push_back(&row);
    } else if (r.kind == model::ChannelKind::Public || r.kind == model::ChannelKind::Private) {
      channels.push_back(&row);
    } else {
      direct.push_back(&row);
    }
  }

  if (!unread.empty()) {
    sort_by_label(unread);
    view.sections.push_back(section_of(SidebarSectionKind::Unread, std::nullopt, unread, true));
  }
  // Present in every sidebar and without items; view.saved_count carries the number.
  view.sections.push_back({SidebarSectionKind::Saved, std::nullopt, {}});
  sort_by_label(channels);
  view.sections.push_back(section_of(SidebarSectionKind::Channels, std::nullopt, channels, false));
  // Latest activity first, rows without a time last, ties by label. Times of 10:00, none and 11:00
  // come out as 11:00, 10:00, none.
  std::stable_sort(direct.begin(), direct.end(), [](const Row* a, const Row* b) {
    const auto& x = a->record->last_activity;
    const auto& y = b->record->last_activity;
    if (x.has_value() != y.has_value()) return x.has_value();
    if (x && *x != *y) return *x > *y;
    return a->key < b->key;
  });
  view.sections.push_back(section_of(SidebarSectionKind::DirectMessages, std::nullopt, direct, false));

  struct Group {
    std::string key;
    std::size_t index;
  };
  std::vector<Group> groups;
  groups.reserve(custom.size());
  // Lower-casing serves the order only: "Work" and "work" stay two groups, side by side in the
  // order they first appeared.
  for (std::size_t i = 0; i < custom.size(); ++i) groups.push_back({common::to_lower(custom[i].first), i});
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.key < b.key; });
  for (const Group& g : groups) {
    auto& [name, members] = custom[g.index];
    sort_by_label(members);
    view.sections.push_back(section_of(SidebarSectionKind::Custom, std::string(name), members, false));
  }
  return view;
}

Result<SidebarView> build_sidebar(const manager::ClientCore& core, const Uuid& account) {
  // Comes before the lookup, so the state of an account that fails this check is not read.
  if (auto ok = manager::ensure_account_usable(core, account); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  SidebarView view;
  const common::Timestamp now = core.now();
  auto found = detail::with_account_state(
      core, account, [&](const manager::AccountEntry&, const state::AccountState& s) {
        view = build_sidebar_from_state(s, account, now);
      });
  if (!found) return std::unexpected(std::move(found).error());
  if (auto record = core.integrations().find(account)) {
    // Works on a copy, so its strings can be moved out without touching the stored event.
    if (auto event = record->next_event_copy()) {
      view.next_event = NextEventView{std::move(event->title), event->starts_at,
                                      std::move(event->meet_url)};
    }
  }
  return view;
}

}  // namespace talvenor::features::channels
