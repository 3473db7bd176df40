/*
 * Builds an in-memory state, has channel_details_of turn one channel of it into a view, and checks
 * that view. One test walks a table of company role, channel kind, channel role and guest project
 * to pin down what the user may do. The other writes the view as JSON and compares the text,
 * including key order and which keys are left out. The time is passed in as a constant, and
 * neither a core nor a service takes part.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/channels/details.hpp"
#include "state_fixture.hpp"

namespace talvenor::features::channels {
namespace {

using model::ChannelKind;
using model::ChannelRole;
using model::Role;
using testing::id;
using testing::kNow;
using testing::StateBuilder;


TEST(ChannelDetails, Rights) {
  struct Case {
    // Without a profile the channel role alone decides: a manager can still manage, a plain member
    // cannot, and a group can still be rung.
    std::optional<Role> company;  // none: the profile is not known yet
    ChannelKind kind;
    ChannelRole role;
    bool guest_project;
    // canCreateProject, canManage, canRing
    bool create, manage, ring;
  };
  // Creating a project needs a group and a company admin or owner. Managing needs a public or
  // private channel and either its manager role or a company admin or owner. Ringing needs a dm or
  // group outside a guest project. A company guest gets none of the three, even as channel
  // manager.
  const Case cases[] = {
      {Role::Member, ChannelKind::Dm, ChannelRole::Member, false, false, false, true},
      {Role::Member, ChannelKind::Dm, ChannelRole::Member, true, false, false, false},
      {Role::Admin, ChannelKind::Group, ChannelRole::Member, false, true, false, true},
      {Role::Owner, ChannelKind::Group, ChannelRole::Member, true, true, false, false},
      {Role::Member, ChannelKind::Group, ChannelRole::Member, false, false, false, true},
      {Role::Member, ChannelKind::Public, ChannelRole::Manager, false, false, true, false},
      {Role::Admin, ChannelKind::Public, ChannelRole::Member, false, false, true, false},
      {Role::Member, ChannelKind::Public, ChannelRole::Member, false, false, false, false},
      {Role::Member, ChannelKind::Private, ChannelRole::Manager, false, false, true, false},
      {Role::Owner, ChannelKind::Private, ChannelRole::Member, false, false, true, false},
      {Role::Guest, ChannelKind::Public, ChannelRole::Manager, false, false, false, false},
      {Role::Guest, ChannelKind::Dm, ChannelRole::Member, false, false, false, false},
      {Role::Guest, ChannelKind::Group, ChannelRole::Manager, false, false, false, false},
      {std::nullopt, ChannelKind::Public, ChannelRole::Manager, false, false, true, false},
      {std::nullopt, ChannelKind::Private, ChannelRole::Member, false, false, false, false},
      {std::nullopt, ChannelKind::Group, ChannelRole::Member, false, false, false, true},
  };
  for (const Case& c : cases) {
    StateBuilder b;
    // Leaving this call out is what makes the profile unknown; there is no role value for it.
    if (c.company) b.me(*c.company);
    // The builder returns a reference into its state, so the changes below reach the channel that
    // is looked up as id 101. Users 1 and 2 are members; a known profile is user 1, who is then
    // left out of the list, leaving one.
    auto& r = b.channel(1, c.kind, std::nullopt, {1, 2});
    r.role = c.role;
    if (c.guest_project) r.guest_project = id(50);
    auto d = channel_details_of(b.s, id(99), id(101), kNow);
    ASSERT_TRUE(d);
    // Names the failing row by its numbers, with -1 for an unknown profile.
    const std::string at = fmt::format("{} {} {} {}", c.company ? static_cast<int>(*c.company) : -1,
                                       static_cast<int>(c.kind), static_cast<int>(c.role),
                                       c.guest_project);
    EXPECT_EQ(d->can_create_project, c.create) << at;
    EXPECT_EQ(d->can_manage, c.manage) << at;
    EXPECT_EQ(d->can_ring, c.ring) << at;
    // Without a profile nobody is left out of the members.
    EXPECT_EQ(d->members.size(), c.company ? 1u : 2u) << at;
  }
}

TEST(ChannelDetails, JsonKeysOmissionsAndSeqs) {
  StateBuilder b;
  b.me().user(2, "Ann").user(3, "Bo");
  // Only Bo has a presence, so the JSON lists him alone there, while Ann appears just among the
  // members.
  b.presence(3, model::PresenceState::Away);
  // User 1 is the account's own user and is dropped from the member list; Ann and Bo keep the
  // order given here.
  auto& r = b.channel(1, ChannelKind::Private, "ops", {2, 1, 3});
  r.last_seq = 7;
  r.seqs.local = 12;  // ahead of the latest message: the read-through point stops at it
  r.last_read_seq = 5;
  r.notify = model::NotifyLevel::Mentions;
  r.pinned_count = 2;
  // The count is passed on as stored: the JSON says 9 although only two members are listed.
  r.member_count = 9;
  auto d = channel_details_of(b.s, id(99), id(101), kNow);
  ASSERT_TRUE(d);
  const std::string ann = common::to_string(id(2)), bo = common::to_string(id(3));
  // The whole text is compared, so key order counts. There is no topic and no guest project here,
  // and their keys are missing instead of being null.
  EXPECT_EQ(write_channel_details_view(*d),
            R"({"accountId":")" + common::to_string(id(99)) + R"(","channelId":")" +
                common::to_string(id(101)) +
                R"(","lastSeq":7,"readThroughSeq":7,"lastReadSeq":5,"kind":"private",)"
                R"("label":"ops","memberCount":9,"hasGuests":false,"canCreateProject":false,)"
                R"("members":[{"guest":false,"id":")" + ann +
                R"(","name":"Ann","kind":"user","isMe":false},{"guest":false,"id":")" + bo +
                R"(","name":"Bo","kind":"user","isMe":false}],"notify":"mentions","muted":false,)"
                R"("archived":false,"role":"member","canManage":false,"canRing":false,)"
                R"("pinnedCount":2,"presence":[{"user":")" + bo + R"(","state":"away"}]})");

  // A dm without any presence: "members" stays, "presence" goes; the topic and project appear.
  auto& dm = b.channel(2, ChannelKind::Dm, std::nullopt, {1, 2});
  dm.topic = "hi";
  dm.guest_project = id(50);
  // The local point is now behind the last message: of 3 and 4 the lower one is reported, just as
  // 12 and 7 gave 7 above.
  dm.seqs.local = 3;
  dm.last_seq = 4;
  d = channel_details_of(b.s, id(99), id(102), kNow);
  ASSERT_TRUE(d);
  const std::string json = write_channel_details_view(*d);
  EXPECT_NE(json.find(R"("readThroughSeq":3,)"), std::string::npos) << json;
  // A dm has no name of its own, so its label is the name of the other member.
  EXPECT_NE(json.find(R"("label":"Ann","topic":"hi",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("guestProject":")" + common::to_string(id(50)) + R"(","canCreate)"),
            std::string::npos)
      << json;
  // Matching the end of the text proves that no presence key follows the pinned count. Ringing is
  // off because this dm belongs to a guest project.
  EXPECT_TRUE(json.ends_with(R"("canRing":false,"pinnedCount":0})")) << json;

  // Channel 3 was never added, so there is no view at all instead of an empty one.
  d = channel_details_of(b.s, id(99), id(103), kNow);
  EXPECT_EQ(d, std::nullopt);
}

}  // namespace
}  // namespace talvenor::features::channels
