// The records the core builds for the user interface.

#include "model/rest/ui.hpp"
#include "model/rest/devices.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// The results are dereferenced unchecked, so these literals must stay valid UUIDs.
const common::Uuid kAlice = *common::parse_uuid("0191d2a4-7000-7a11-8b22-0c33d44e5501");
const common::Uuid kChannel = *common::parse_uuid("0191d2a5-1000-7000-8000-00000000c001");
const common::Uuid kAccount = *common::parse_uuid("0191d2a0-0000-7000-8000-000000000001");

// Turns a value tree into JSON text, so that a test can compare keys, their order and the values
// in one go.
std::string written(const codec::JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}

// The expected keys stand in alphabetical order, not in the order of the struct's members. guest
// is written even when false, whereas avatarUrl is missing until it has a value, and then comes
// first.
TEST(UiRecords, PersonViewKeysSorted) {
  PersonView person{
      .guest = false, .id = kAlice, .name = "Alice", .kind = AuthorKind::User, .is_me = true};
  EXPECT_EQ(
      written(person_view_to_value(person)),
      R"({"guest":false,"id":"0191d2a4-7000-7a11-8b22-0c33d44e5501","isMe":true,"kind":"user","name":"Alice"})");
  person.avatar_url = "https://cdn.example/a.png";
  person.guest = true;
  person.kind = AuthorKind::Webhook;
  EXPECT_EQ(
      written(person_view_to_value(person)),
      R"({"avatarUrl":"https://cdn.example/a.png","guest":true,"id":"0191d2a4-7000-7a11-8b22-0c33d44e5501",)"
      R"("isMe":true,"kind":"webhook","name":"Alice"})");
}

// Unlike guest in a person view, dnd and inMeeting are left out when false, as are the texts and
// times that are not set. A plain presence therefore shrinks to state and user.
TEST(UiRecords, PresenceViewFlagsOnlyWhenTrue) {
  PresenceView presence{.user = kAlice, .state = PresenceState::Away};
  EXPECT_EQ(written(presence_view_to_value(presence)),
            R"({"state":"away","user":"0191d2a4-7000-7a11-8b22-0c33d44e5501"})");
  // Assigning a whole new view resets any member not named here, so nothing carries over from the
  // first check.
  presence = {.user = kAlice,
              .state = PresenceState::Active,
              .status_text = "Lunch",
              .status_emoji = ":pizza:",
              .in_meeting_until = common::Timestamp{1500},
              .dnd_until = common::Timestamp{2000000},
              .dnd = true,
              .in_meeting = true};
  EXPECT_EQ(
      written(presence_view_to_value(presence)),
      R"({"dnd":true,"dndUntil":"1970-01-01T00:00:02Z","inMeeting":true,)"
      R"("inMeetingUntil":"1970-01-01T00:00:00.001500Z","state":"active","statusEmoji":":pizza:",)"
      R"("statusText":"Lunch","user":"0191d2a4-7000-7a11-8b22-0c33d44e5501"})");
}

TEST(UiRecords, MembersAndChannelDetails) {
  // kind and is_me are left at their defaults, which the expected text shows as "user" and false.
  PersonView alice{.id = kAlice, .name = "Alice"};
  std::vector<MemberView> members = {
      {.user = alice,
       .role = ChannelRole::Manager,
       .presence = PresenceView{.user = kAlice, .state = PresenceState::Offline}},
      {.user = alice, .role = ChannelRole::Member},
  };
  const std::string person =
      R"({"guest":false,"id":"0191d2a4-7000-7a11-8b22-0c33d44e5501","isMe":false,"kind":"user","name":"Alice"})";
  // The second member has no presence, so its object lacks the key altogether. The list keeps the
  // order of the vector, while the keys inside each object are sorted.
  EXPECT_EQ(
      written(members_to_value(members)),
      R"([{"presence":{"state":"offline","user":"0191d2a4-7000-7a11-8b22-0c33d44e5501"},"role":"manager","user":)" +
          person + R"(},{"role":"member","user":)" + person + "}]");

  // The three sequence numbers differ on purpose: 10, 9 and 8 would show up under the wrong key if
  // two of them were swapped.
  ChannelDetailsView details{.account_id = kAccount,
                             .channel_id = kChannel,
                             .last_seq = 10,
                             .read_through_seq = 9,
                             .last_read_seq = 8,
                             .kind = ChannelKind::Private,
                             .label = "design",
                             .member_count = 3,
                             .notify = NotifyLevel::Mentions,
                             .role = ChannelRole::Manager,
                             .pinned_count = 2};
  // An empty member list is written as [], but an empty presence list, a missing topic and a
  // missing guest project leave no key behind. Flags such as archived are written even when false.
  EXPECT_EQ(
      written(channel_details_to_value(details)),
      R"({"accountId":"0191d2a0-0000-7000-8000-000000000001","archived":false,"canCreateProject":false,)"
      R"("canManage":false,"canRing":false,"channelId":"0191d2a5-1000-7000-8000-00000000c001",)"
      R"("hasGuests":false,"kind":"private","label":"design","lastReadSeq":8,"lastSeq":10,)"
      R"("memberCount":3,"members":[],"muted":false,"notify":"mentions","pinnedCount":2,)"
      R"("readThroughSeq":9,"role":"manager"})");
  details.topic = "t";
  // The field takes a plain UUID, so a user's identifier serves as well as a project's.
  details.guest_project = kAlice;
  details.members = {alice};
  details.presence = {PresenceView{.user = kAlice, .state = PresenceState::Active}};
  auto text = written(channel_details_to_value(details));
  // The searched text runs on into the next key, so it checks the sorted place of the new entry as
  // well as its value.
  EXPECT_NE(text.find(R"("guestProject":"0191d2a4-7000-7a11-8b22-0c33d44e5501","hasGuests")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("members":[)" + person + "]"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"("presence":[{"state":"active","user":"0191d2a4-7000-7a11-8b22-0c33d44e5501"}],"readThroughSeq")"),
      std::string::npos)
      << text;
  // The closing brace in the searched text shows that topic is the last key of the object.
  EXPECT_NE(text.find(R"("role":"manager","topic":"t"})"), std::string::npos) << text;
}

// These items go straight to a JsonWriter instead of through a value tree, so keys appear in the
// order they are written: target, label, detail, insert, guest. Sorting would put detail first.
TEST(UiRecords, CompletionItemsKeepTheirKeyOrder) {
  std::vector<CompletionItem> items = {
      {.target = {.kind = MentionTarget::Kind::User, .id = kAlice},
       .label = "Alice \"A\"",
       .insert = "@<x>"},
      {.target = {.kind = MentionTarget::Kind::Here},
       .label = "here",
       .detail = "Notify everyone online",
       .insert = "@here",
       .guest = true},
  };
  std::string out;
  {
    codec::JsonWriter w(out);
    write_completion_items(w, items);
  }
  // The first item has no detail and is not a guest, so both keys are missing. The second target,
  // here, has a type but no id.
  EXPECT_EQ(
      out,
      R"([{"target":{"type":"user","id":"0191d2a4-7000-7a11-8b22-0c33d44e5501"},"label":"Alice \"A\"","insert":"@<x>"},)"
      R"({"target":{"type":"here"},"label":"here","detail":"Notify everyone online","insert":"@here","guest":true}])");
  // Emptied so that the next comparison sees the second list alone.
  out.clear();
  {
    codec::JsonWriter w(out);
    write_completion_items(w, {});
  }
  EXPECT_EQ(out, "[]");

  const std::pair<MentionTarget::Kind, std::string> kinds[] = {
      {MentionTarget::Kind::Bot, R"({"type":"bot","id":"0191d2a4-7000-7a11-8b22-0c33d44e5501"})"},
      {MentionTarget::Kind::Channel,
       R"({"type":"channel","id":"0191d2a4-7000-7a11-8b22-0c33d44e5501"})"},
      {MentionTarget::Kind::Group,
       R"({"type":"group","id":"0191d2a4-7000-7a11-8b22-0c33d44e5501"})"},
      {MentionTarget::Kind::Everyone, R"({"type":"everyone"})"},
  };
  // Every kind is given an id below, yet the expected text for everyone has none: the kind decides
  // whether the id is written, not its presence in the struct.
  for (const auto& [kind, text] : kinds) {
    std::string entry;
    codec::JsonWriter w(entry);
    // The entry writer emits a key with its value, which is valid only inside an open object.
    w.begin_object();
    write_mention_target_entry(w, {.kind = kind, .id = kAlice});
    w.end_object();
    EXPECT_EQ(entry, R"({"target":)" + text + "}");
  }
}

TEST(UiRecords, EntryWritersOfTheValueTree) {
  auto object = codec::JsonValue::object({});
  // The size has no value here but is still written, as null, and so is the optional UUID after
  // it. This differs from the view records, which drop such keys.
  value_entry_page_size(object, std::nullopt);
  value_entry_opt_uuid(object, "source", std::nullopt);
  value_entry_uuid_list(object, "ids", std::vector{kAlice});
  // Zero is a real time, the epoch itself, and must not be taken for a missing one.
  value_entry_opt_timestamp(object, "at", common::Timestamp{0});
  value_entry_u32(object, "n", 1);
  // A second entry under the same key replaces the first, so the object ends up with a single n of
  // 2.
  value_entry_u32(object, "n", 2);
  value_entry_channel_kind(object, ChannelKind::Dm);
  EXPECT_EQ(
      written(object),
      R"({"at":"1970-01-01T00:00:00Z","ids":["0191d2a4-7000-7a11-8b22-0c33d44e5501"],"kind":"dm","n":2,)"
      R"("page_size":null,"source":null})");
  // A bare enum value becomes a JSON string, so its quotes are part of the expected text.
  EXPECT_EQ(written(channel_role_to_value(ChannelRole::Manager)), R"("manager")");
  EXPECT_EQ(written(device_platform_to_value(DevicePlatform::Macos)), R"("macos")");
}

}  // namespace
}  // namespace talvenor::model::rest
