// Channel and membership answers, their value-tree readers and the channel creation body.

#include <functional>
#include <map>

#include "model/rest/channels.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// Looks the record name up in a table of readers and runs the match on the input, so one table of
// cases can cover records of different types. A name that is not in the table makes at() throw
// std::out_of_range, so a misspelt row fails the test instead of being passed over.
std::string read(std::string_view record, std::string_view input) {
  // Built once, on the first call, and kept for the later ones. The string_view keys stay valid
  // because they point at string literals; a key made from a temporary string would dangle here.
  // Channel and Membership go through the generic record parser, the rest through their own parse
  // functions.
  static const std::map<std::string_view, std::function<std::string(std::string_view)>> readers = {
      {"Channel", [](auto in) { return outcome(codec::parse_json_record<Channel>(in)); }},
      {"Membership", [](auto in) { return outcome(codec::parse_json_record<Membership>(in)); }},
      {"MyChannel", [](auto in) { return outcome(parse_my_channel_json(in)); }},
      {"MyChannelList", [](auto in) { return outcome(parse_my_channel_list_json(in)); }},
      {"ChannelView", [](auto in) { return outcome(parse_channel_view_json(in)); }},
      {"ChannelList", [](auto in) { return outcome(parse_channel_list_json(in)); }},
      {"ChannelMemberList", [](auto in) { return outcome(parse_channel_member_list_json(in)); }},
  };
  return readers.at(record)(input);
}

// Holds the three fields a member must carry. The tables drop joined_at from this shape to get a
// missing field error.
const std::string kMember =
    R"({"user":"0191d2a4-7000-7a11-8b22-0c33d44e5501","role":"member","joined_at":"2025-06-13T08:00:00Z"})";
// Built from kMember, so it has to stay below it: globals of one file are initialised in the order
// they are defined.
const std::string kMemberList = R"({"members":[)" + kMember + "]}";

// The rows pin where absent and null part ways. has_guests may be left out but not be null, and
// the same goes for users in a member list, while topic and members take null. MyChannel insists
// on a membership; ChannelView reads with null there or with no such key. Variant names are
// matched by case, unknown keys are skipped however deep their values go, and anything but space
// after the record is an error.
TEST(ChannelRecords, ReadingTable) {
  // A row gives the record, the input, the expected message and a mark for its place; an empty
  // message means the input reads. A record may also come as an array in field order, where
  // elements cut off the end count as absent. Channel with two elements gets through indexes 2, 3
  // and 4, which may be absent, and stops at index 5, hence "invalid length 5". Eleven of the
  // thirteen elements are enough, as the last two are optional. Membership with four elements
  // passes index 4 and likewise stops at 5.
  const ReadCase cases[] = {
      {"Channel", kChannel, ""},
      {"Channel", with(kChannel, R"("last_seq")", R"("has_guests":null,"last_seq")"),
       "invalid type: null, expected a boolean", "null"},
      {"Channel", with(kChannel, R"("last_seq")", R"("topic":null,"members":null,"last_seq")"), ""},
      {"Channel", with(kChannel, R"(,"member_count":4,"last_seq":9)", ""),
       "missing field `member_count`", "$"},
      {"Channel", with(kChannel, R"("member_count":4)", R"("member_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"Channel", with(kChannel, R"("member_count":4)", R"("member_count":4294967295)"), ""},
      {"Channel", with(kChannel, R"("last_seq":9)", R"("last_seq":-1)"),
       "invalid value: integer `-1`, expected u64", "-1"},
      {"Channel", with(kChannel, R"("public")", R"("Public")"),
       "unknown variant `Public`, expected one of `public`, `private`, `dm`, `group`",
       R"("Public")"},
      {"Channel", R"(["0191d2a5-1000-7000-8000-00000000c001","dm"])",
       "invalid length 5, expected struct Channel with 13 elements", "$"},
      {"Channel",
       R"(["0191d2a5-1000-7000-8000-00000000c001","dm",null,null,null,"2025-01-20T08:15:00Z",null,2,false,null,77])",
       ""},
      {"Channel", with(kChannel, R"("id")", R"("extra":{"deep":[{"a":[]}]},"more":[1,[2]],"id")"),
       ""},

      {"Membership", kMembership, ""},
      {"Membership", with(kMembership, R"("notify":"all",)", ""), "missing field `notify`", "$"},
      {"Membership", R"(["member","all",false,false])",
       "invalid length 5, expected struct Membership with 9 elements", "$"},
      {"Membership", with(kMembership, R"("all")", R"({"mentions":null})"), ""},
      {"Membership", with(kMembership, R"("all")", R"({"mentions":1})"),
       "invalid type: integer `1`, expected unit", R"("mentions":1)"},
      {"Membership", with(kMembership, R"("all")", R"("Mentions")"),
       "unknown variant `Mentions`, expected one of `all`, `mentions`, `none`", R"("Mentions")"},
      {"Membership", with(kMembership, R"("member")", R"("owner")"),
       "unknown variant `owner`, expected `member` or `manager`", R"("owner")"},
      {"Membership", with(kMembership, R"("member")", R"({"owner":null})"),
       "unknown variant `owner`, expected `member` or `manager`", R"("owner")"},
      {"Membership", with(kMembership, R"("member")", R"({5:null})"), "key must be a string", "{5"},

      {"MyChannel", R"({"channel":)" + kChannel + R"(,"membership":)" + kMembership + "}", ""},
      {"MyChannel", R"({"channel":)" + kChannel + R"(,"membership":null})",
       "invalid type: null, expected struct Membership", "null"},
      {"MyChannel", R"({"channel":)" + kChannel + "}", "missing field `membership`", "$"},
      {"MyChannelList", R"({"channels":[[)" + kChannel + "," + kMembership + "]]}", ""},
      {"MyChannelList", "[]", "invalid length 0, expected struct MyChannelList with 1 element",
       "$"},
      {"ChannelView", R"({"channel":)" + kChannel + R"(,"membership":null})", ""},
      {"ChannelView", R"({"channel":)" + kChannel + "}", ""},
      {"ChannelView", R"({"membership":null})", "missing field `channel`", "$"},
      {"ChannelList", R"({"channels":[)" + kChannel + R"(],"next_cursor":"abc"})", ""},
      {"ChannelList", R"({"channels":[)" + kChannel + "]} []", "trailing characters", "} ["},

      {"ChannelMemberList", kMemberList, ""},
      {"ChannelMemberList", R"({"members":[],"users":null})",
       "invalid type: null, expected a sequence", "null"},
      {"ChannelMemberList", R"({"members":[],"users":[)" + kUser + "]}", ""},
      {"ChannelMemberList",
       R"({"members":[{"user":"0191d2a4-7000-7a11-8b22-0c33d44e5501","role":"member"}]})",
       "missing field `joined_at`", R"("member")"},
      {"ChannelMemberList", R"({"members":[["0191d2a4-7000-7a11-8b22-0c33d44e5501"]]})",
       "invalid length 1, expected struct ChannelMember with 3 elements", R"(5501")"},
  };
  for (const auto& c : cases) {
    // EXPECT keeps the loop going after a mismatch, so one run shows all the failing rows, and the
    // record and input printed with each tell them apart.
    EXPECT_EQ(read(c.record, c.input), expected_text(c)) << c.record << ": " << c.input;
  }
}

TEST(ChannelRecords, DefaultsAndOptionalsOfAMinimalChannel) {
  auto channel = codec::parse_json_record<Channel>(kChannel);
  // ASSERT ends the test here on a failed read, before the lines below dereference the result.
  ASSERT_TRUE(channel) << outcome(channel);
  EXPECT_FALSE(channel->has_guests);
  // These fields are optionals, so absence stays distinct from an empty value; has_guests is a
  // plain bool that falls back to false. The check is joined, so a failure does not say which
  // field was set.
  EXPECT_FALSE(channel->name || channel->topic || channel->created_by || channel->archived_at ||
               channel->guest_project || channel->retention_days || channel->members);

  auto list = parse_channel_member_list_json(kMemberList);
  ASSERT_TRUE(list) << outcome(list);
  // users is a plain list, so a missing key gives an empty one, whereas next_cursor stays unset.
  EXPECT_TRUE(list->users.empty());
  EXPECT_FALSE(list->next_cursor);
  EXPECT_EQ(list->members.at(0).role, ChannelRole::Member);
}

TEST(ChannelRecords, ValueTreeReaders) {
  // Parses the text into a value tree first, since the readers under test take a parsed value and
  // not text. The value is moved out of the result into the caller's hands.
  auto tree = [](std::string_view text) {
    auto v = codec::parse_json_value(text);
    EXPECT_TRUE(v) << text;
    return std::move(*v);
  };
  // A role is either a string or a map with exactly one key whose value is null. Both the empty
  // map and the map with two keys therefore give the same error, and true in place of null fails
  // as "expected unit". An empty second string means the value reads.
  const std::pair<std::string, std::string> roles[] = {
      {R"("manager")", ""},
      {R"({"member":null})", ""},
      {R"({"member":null,"manager":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"member":true})", "invalid type: boolean `true`, expected unit"},
      {R"("owner")", "unknown variant `owner`, expected `member` or `manager`"},
  };
  for (const auto& [text, error] : roles) {
    EXPECT_EQ(outcome(channel_role_from_value(tree(text))), error) << text;
  }
  // The table only shows that "manager" is accepted; this shows that it becomes the right
  // enumerator.
  auto manager = channel_role_from_value(tree(R"("manager")"));
  ASSERT_TRUE(manager);
  EXPECT_EQ(*manager, ChannelRole::Manager);

  auto my = my_channel_from_value(
      tree(R"({"channel":)" + kChannel + R"(,"membership":)" + kMembership + "}"));
  ASSERT_TRUE(my) << outcome(my);
  EXPECT_EQ(my->channel.last_seq, 9u);
  // The wording is the same as in the reading table for text.
  EXPECT_EQ(
      outcome(my_channel_from_value(tree(R"({"channel":)" + kChannel + R"(,"membership":null})"))),
      "invalid type: null, expected struct Membership");

  auto members = channel_member_list_from_value(tree(kMemberList));
  ASSERT_TRUE(members) << outcome(members);
  EXPECT_EQ(members->members.size(), 1u);
  // One element too many: a member has three fields and the array has four. The tree reader knows
  // the whole length and reports 4, where the short array in the reading table stops at the first
  // element it lacks.
  EXPECT_EQ(
      outcome(channel_member_list_from_value(tree(
          R"({"members":[["0191d2a4-7000-7a11-8b22-0c33d44e5501","member","2025-06-13T08:00:00Z",1]]})"))),
      "invalid length 4, expected fewer elements in array");
}

TEST(ChannelRecords, NewChannelBody) {
  common::Uuid a = *common::parse_uuid("0191d2a4-7000-7a11-8b22-0c33d44e5501");
  // Given in upper case on purpose. The expected body below has it in lower case, so the writer,
  // not the input, settles the letter case.
  common::Uuid b = *common::parse_uuid("0191D2A4-7000-7A11-8B22-0C33D44E5502");
  // Only kind and members are set, and the body holds no key for the unset fields, not even a
  // null.
  EXPECT_EQ(encode_new_channel_body({.kind = ChannelKind::Dm, .members = std::vector{a, b}}),
            R"({"kind":"dm","members":["0191d2a4-7000-7a11-8b22-0c33d44e5501",)"
            R"("0191d2a4-7000-7a11-8b22-0c33d44e5502"]})");
  EXPECT_EQ(encode_new_channel_body({.kind = ChannelKind::Private, .name = "design\"review"}),
            R"({"kind":"private","name":"design\"review"})");
  EXPECT_EQ(encode_new_channel_body({.kind = ChannelKind::Public, .name = "a\tb/c\x1f\u00e9"}),
            "{\"kind\":\"public\",\"name\":\"a\\tb/c\\u001f\u00e9\"}");
  // With every field of this call set, the text fixes the key order: kind, source_group, name,
  // topic, members. The empty vector is still a set value, so it is written as [] and not left out
  // like an unset one.
  EXPECT_EQ(encode_new_channel_body({.kind = ChannelKind::Group,
                                     .source_group = a,
                                     .name = "n",
                                     .topic = "t",
                                     .members = std::vector<common::Uuid>{}}),
            R"({"kind":"group","source_group":"0191d2a4-7000-7a11-8b22-0c33d44e5501",)"
            R"("name":"n","topic":"t","members":[]})");
}

TEST(ChannelRecords, EnumerationEntryWriters) {
  std::string out;
  // The writer works on out, so out must be declared first and outlive it.
  codec::JsonWriter w(out);
  w.begin_object();
  // Each call writes a key and its value, so it needs an open object around it. The comma between
  // the two entries appears in the result without any call for it here.
  write_channel_kind_entry(w, "kind", ChannelKind::Group);
  write_notify_level_entry(w, "level", NotifyLevel::Mentions);
  w.end_object();
  EXPECT_EQ(out, R"({"kind":"group","level":"mentions"})");

  EXPECT_EQ(*notify_level_from_str("none"), NotifyLevel::None);
  // Matching is by exact case, so "All" is refused although "all" is a variant.
  EXPECT_EQ(notify_level_from_str("All").error().message,
            "unknown variant `All`, expected one of `all`, `mentions`, `none`");
}

}  // namespace
}  // namespace talvenor::model::rest
