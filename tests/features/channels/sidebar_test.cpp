/*
 * Checks how a sidebar view is built from an in-memory account state: which sections appear, which
 * channels land in them, in what order and with which badges. The tests fill a StateBuilder with
 * numbered users and channels, build the view for account id(99), and mostly compare it whole as
 * one line of text, so a wrong section, order or flag shows in one string difference. Channel n
 * has the id 100 + n, which keeps channels apart from users.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/channels/sidebar.hpp"
#include "state_fixture.hpp"

namespace talvenor::features::channels {
namespace {

using model::ChannelKind;
using testing::id;
using testing::kNow;
using testing::StateBuilder;


// One line a view: "kind[title]: label flags, …" per section, sections joined by " | ". Flags:
// u unread, m<n> mentions, M muted, A archived, S selected, D draft, P<state> presence.
std::string describe(const SidebarView& v) {
  std::string out;
  for (const auto& section : v.sections) {
    if (!out.empty()) out += " | ";
    // The enum's value is the index here, so the name table must follow the order of the
    // enumerators.
    out += codec::EnumTraits<SidebarSectionKind>::names[static_cast<std::size_t>(section.kind)];
    if (section.title) out += "[" + *section.title + "]";
    out += ":";
    bool first = true;
    for (const auto& item : section.items) {
      out += first ? " " : ", ";
      first = false;
      out += item.label;
      std::string flags;
      if (item.badge.unread) flags += "u";
      if (item.badge.mentions) flags += "m" + std::to_string(item.badge.mentions);
      if (item.muted) flags += "M";
      if (item.archived) flags += "A";
      if (item.selected) flags += "S";
      if (item.draft) flags += "D";
      // Person and presence come together or not at all. The check sits here so that it covers
      // each row a test describes, not only rows with a flag to print.
      EXPECT_EQ(item.presence.has_value(), item.person.has_value()) << item.label;
      if (item.presence) {
        flags += "P" + std::string(codec::EnumTraits<model::PresenceState>::names
                                       [static_cast<std::size_t>(*item.presence)]);
      }
      if (!flags.empty()) out += " " + flags;
    }
  }
  return out;
}

std::string sidebar_of(const StateBuilder& b) {
  return describe(build_sidebar_from_state(b.s, id(99), kNow));
}

// The saved, channels and directMessages sections stay even when empty, while unread and custom
// sections are absent. Without a profile the company name is empty; saved_count is the number of
// saved entries.
TEST(Sidebar, AnAccountWithoutChannels) {
  StateBuilder b;
  auto v = build_sidebar_from_state(b.s, id(99), kNow);
  EXPECT_EQ(describe(v), "saved: | channels: | directMessages:");
  EXPECT_EQ(v.account_id, id(99));
  EXPECT_EQ(v.company_name, "");
  EXPECT_EQ(v.next_event, std::nullopt);
  EXPECT_EQ(v.saved_count, 0u);
  b.me(model::Role::Member, "Acme");
  b.s.saved.resize(3);
  v = build_sidebar_from_state(b.s, id(99), kNow);
  EXPECT_EQ(v.company_name, "Acme");
  EXPECT_EQ(v.saved_count, 3u);
}

// Rows sort without regard to case: byte order would put Beta before alpha. A filed channel moves
// out of its usual section, so the public channel ops is listed under beta and no longer under
// channels.
TEST(Sidebar, SectionsByNameAndRowsByLowerCasedLabel) {
  StateBuilder b;
  b.me();
  b.channel(1, ChannelKind::Public, "zeta");
  b.channel(2, ChannelKind::Private, "Beta");
  b.channel(3, ChannelKind::Public, "alpha");
  b.channel(4, ChannelKind::Public, "ops").section = "beta";
  b.channel(5, ChannelKind::Private, "infra").section = "Alpha";
  b.channel(6, ChannelKind::Public, "deploys").section = "Alpha";
  b.channel(7, ChannelKind::Group, "crew").section = "beta";  // any kind may be filed
  EXPECT_EQ(sidebar_of(b),
            "saved: | channels: alpha, Beta, zeta | directMessages: | custom[Alpha]: deploys, "
            "infra | custom[beta]: crew, ops");
}

// A hidden channel stays out unless it has mentions (pinged) or is the active one (open). An
// unknown channel stays out even with 5 mentions. Muting suppresses the u flag, but a mention
// still brings the row into the unread section, which repeats rows rather than moving them.
TEST(Sidebar, HiddenUnknownAndMutedChannels) {
  StateBuilder b;
  b.me();
  b.channel(1, ChannelKind::Public, "quiet").hidden = true;
  // Each reference into the state is finished with before the next channel is added, so the test
  // does not rely on earlier ones staying valid.
  auto& mentioned = b.channel(2, ChannelKind::Public, "pinged");
  mentioned.hidden = true;
  mentioned.mention_count = 2;
  b.channel(3, ChannelKind::Public, "open").hidden = true;
  b.s.active_channel = id(103);
  auto& placeholder = b.channel(4, ChannelKind::Public, "ghost");
  placeholder.known = false;
  placeholder.mention_count = 5;
  placeholder.last_seq = 9;
  auto& muted = b.channel(5, ChannelKind::Public, "muted");
  muted.muted = true;
  muted.last_seq = 4;
  auto& muted_mention = b.channel(6, ChannelKind::Public, "muted-pinged");
  muted_mention.muted = true;
  muted_mention.last_seq = 4;
  muted_mention.mention_count = 1;
  auto& unread = b.channel(7, ChannelKind::Public, "news");
  unread.last_seq = 3;
  unread.last_read_seq = 2;
  unread.archived = true;
  EXPECT_EQ(sidebar_of(b),
            "unread: muted-pinged m1M, news uA, pinged m2 | saved: | channels: muted M, "
            "muted-pinged m1M, news uA, open S, pinged m2 | directMessages:");
}

// Later activity comes first (20, then 10); rows without activity follow by label, and a draft
// does not move a row. Cleo and Bert have no presence in the state, hence no P flag. The group
// shows none although anna is away, nor does the lone conversation although user 1 is active.
TEST(Sidebar, DirectMessagesByActivityThenLabelWithPresenceAndDrafts) {
  StateBuilder b;
  b.me().user(2, "anna").user(3, "Bert").user(4, "Cleo").user(5, "Dora");
  b.presence(2, model::PresenceState::Away).presence(1, model::PresenceState::Active);
  b.channel(1, ChannelKind::Dm, std::nullopt, {1, 3}).draft = "later";
  b.channel(2, ChannelKind::Dm, std::nullopt, {1, 2});
  b.channel(3, ChannelKind::Dm, std::nullopt, {1, 4}).last_activity = common::Timestamp{10};
  b.channel(4, ChannelKind::Group, std::nullopt, {1, 2, 5}).last_activity = common::Timestamp{20};
  b.channel(5, ChannelKind::Dm, std::nullopt, {1});  // only the user: no other person
  // The group's label is "Dora, anna"; the user's lone conversation is labelled with the user.
  EXPECT_EQ(sidebar_of(b),
            "saved: | channels: | directMessages: Dora, anna, Cleo, anna Paway, Bert D, Me");
}

// With no profile nothing says which member is the user, so the label names both and the presence
// is that of id(1), first in the member list.
TEST(Sidebar, WithoutAProfileTheFirstMemberIsTheOtherPerson) {
  StateBuilder b;
  b.user(1, "Me").user(2, "Ann");
  b.presence(1, model::PresenceState::Offline).presence(2, model::PresenceState::Active);
  b.channel(1, ChannelKind::Dm, std::nullopt, {1, 2});
  auto v = build_sidebar_from_state(b.s, id(99), kNow);
  // These two stop the test on a mismatch, because the next lines index into the vectors.
  ASSERT_EQ(v.sections.size(), 3u);
  ASSERT_EQ(v.sections[2].items.size(), 1u);
  const auto& row = v.sections[2].items[0];
  EXPECT_EQ(row.label, "Ann, Me");
  EXPECT_EQ(row.presence, model::PresenceState::Offline);
  ASSERT_TRUE(row.person);
  EXPECT_EQ(row.person->user, id(1));
}

}  // namespace
}  // namespace talvenor::features::channels
