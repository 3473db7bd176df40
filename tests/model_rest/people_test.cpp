// People, company and preference records as the service sends them.

#include <functional>
#include <map>

#include "model/rest/people.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// Looks up the parser by the record name of a table row and returns the error text, or "" when the
// input reads. A name that is not in the map makes at() throw, so a misspelt row fails the test
// instead of passing unnoticed.
std::string read(std::string_view record, std::string_view input) {
  // Built on the first call and shared by later ones. The keys are views of string literals, which
  // live as long as the program.
  static const std::map<std::string_view, std::function<std::string(std::string_view)>> readers = {
      {"Me", [](auto in) { return outcome(parse_me_json(in)); }},
      {"User", [](auto in) { return outcome(parse_user_json(in)); }},
      {"UserList", [](auto in) { return outcome(parse_user_list_json(in)); }},
      {"UserGroup", [](auto in) { return outcome(codec::parse_json_record<UserGroup>(in)); }},
      {"UserGroupList", [](auto in) { return outcome(parse_user_group_list_json(in)); }},
      {"CompanySummary",
       [](auto in) { return outcome(codec::parse_json_record<CompanySummary>(in)); }},
      {"Prefs", [](auto in) { return outcome(codec::parse_json_record<Prefs>(in)); }},
      {"UserStatus", [](auto in) { return outcome(codec::parse_json_record<UserStatus>(in)); }},
  };
  return readers.at(record)(input);
}

// The quotes belong to the value, so replacing it can put a bare number or boolean in the place of
// the string.
const std::string kDeadline = R"("2026-12-23T17:20:00Z")";

// Reads one input per row and compares the whole error text, position included. That pins down
// both what the reader objects to and how far it had read when it stopped.
TEST(PeopleRecords, ReadingTable) {
  // Most rows vary a valid body with with(), which changes the first match only, while the
  // position is sought from the last match. For the row with two Me bodies, "} {" puts the reader
  // just past the second opening brace, so the first trailing character counts as read. The
  // timestamp rows stand on both sides of the upper limit: 253402300799999999 microseconds is the
  // last moment of year 9999 and reads, one more is refused. Below, -62167219200000001 is one
  // microsecond before year 0.
  const ReadCase cases[] = {
      {"Me", kMe, ""},
      {"Me", R"("x")", R"(invalid type: string "x", expected struct Me)", R"("x")"},
      {"Me", " \t\n ", "EOF while parsing a value", "^"},
      {"Me", kMe + " " + kMe, "trailing characters", "} {"},
      {"Me",
       with(with(kMe, R"("device_id":"0191d2a6-2a00-7b00-9c00-d00000000001",)", ""),
            R"(,"refresh_deadline":"2026-12-23T17:20:00Z")", ""),
       "missing field `device_id`", "$"},
      {"Me", "[" + kUser + "," + kCompany + "," + kPrefs + "]",
       "invalid length 4, expected struct Me with 6 elements", "$"},
      {"Me", with(kMe, R"({"user")", R"({"dnd_until":null,"dnd_until":null,"user")"),
       "duplicate field `dnd_until`", R"(null,"dnd_until")"},
      {"Me", with(kMe, R"(,"refresh)", R"(,"dnd_until":null,"refresh)"), ""},
      {"Me", with(kMe, kDeadline, "253402300799999999"), ""},
      {"Me", with(kMe, kDeadline, "253402300800000000"), "timestamp outside the years 0 to 9999",
       "253402300800000000"},
      {"Me", with(kMe, kDeadline, "-62167219200000001"), "timestamp outside the years 0 to 9999",
       "-62167219200000001"},
      {"Me", with(kMe, kDeadline, "1.5"),
       "invalid type: floating point `1.5`, expected an RFC 3339 timestamp or microseconds since "
       "the Unix epoch",
       "1.5"},
      {"Me", with(kMe, kDeadline, "true"),
       "invalid type: boolean `true`, expected an RFC 3339 timestamp or microseconds since the "
       "Unix epoch",
       ":true"},
      {"Me", with(kMe, kDeadline, R"("2026-13-01T00:00:00Z")"), "timestamp field out of range",
       R"("2026-13-01T00:00:00Z")"},
      {"Me", with(kMe, kDeadline, R"("next tuesday")"), "timestamp is not valid RFC 3339",
       R"("next tuesday")"},
      {"Me", with(kMe, R"("0191d2a6-2a00-7b00-9c00-d00000000001")", "7"),
       "invalid type: integer `7`, expected a formatted UUID string", R"("device_id":7)"},

      {"User", kUser, ""},
      {"User", kUserArray, ""},
      {"User", with(kUser, R"(,"enabled":true)", ""), "missing field `enabled`", "$"},
      {"User", with(kUser, R"("member")", R"("Owner")"),
       "unknown variant `Owner`, expected one of `owner`, `admin`, `member`, `guest`",
       R"("Owner")"},
      {"User", with(kUser, R"("member")", R"("superuser")"),
       "unknown variant `superuser`, expected one of `owner`, `admin`, `member`, `guest`",
       R"("superuser")"},
      {"User", with(kUser, R"("member")", R"({"guest":null})"), ""},
      {"User", with(kUser, R"("member")", R"({"guest":1})"),
       "invalid type: integer `1`, expected unit", R"("guest":1)"},
      {"User", with(kUser, R"("member")", "{}"), "expected value", "{}"},
      {"User", with(kUser, R"("member")", R"({"guest":null,"admin":null})"), "expected value",
       "null,"},
      {"User", with(kUser, R"("member")", "[]"), "expected value", R"("role":[)"},
      {"User", with(kUser, R"("member")", "7"), "expected value", R"("role":7)"},
      {"User", kUser.substr(0, kUser.find(R"("member")")) + R"({"guest":null)",
       "EOF while parsing an object", "^"},
      {"User", with(kUser, R"("A")", "null"), "invalid type: null, expected a string", "null"},
      {"User", with(kUser, "true", R"("yes")"), R"(invalid type: string "yes", expected a boolean)",
       R"("yes")"},
      {"User",
       with(kUser, R"({"id")", R"({"status":{},"timezone":null,"x":{"a":[[{"b":[]}]]},"id")"), ""},
      // A skipped value does not count against the nesting limit.
      {"User",
       with(kUser, R"({"id")",
            R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"id")"),
       ""},
      {"User", with(kUserArray, ",true]", "]"),
       "invalid length 7, expected struct User with 8 elements", "$"},
      {"User", with(kUserArray, "true]", "true,1]"), "trailing characters", ",1"},
      {"User", with(kUserArray, "true]", "true,]"), "trailing comma", ",]"},

      {"UserList", R"({"users":[],"next_cursor":null})", ""},
      {"UserList", R"({"users":[)" + kUser + ",5]}",
       "invalid type: integer `5`, expected struct User", ",5"},
      {"UserList", R"({"next_cursor":"abc"})", "missing field `users`", "$"},

      {"UserGroup",
       R"({"id":"0191d2a7-0000-7000-8000-00000000a001","handle":"d","name":"D","members":[]})", ""},
      {"UserGroup", R"({"id":"0191d2a7-0000-7000-8000-00000000a001","handle":"d","name":"D"})",
       "missing field `members`", "$"},

      {"UserGroupList", R"({"groups":[]} x)", "trailing characters", " x"},
      {"UserGroupList", "[]", "invalid length 0, expected struct UserGroupList with 1 element",
       "$"},
      {"UserGroupList", R"({"groups":null})", "invalid type: null, expected a sequence", "null"},
      {"UserGroupList", R"({"groups":[],})", "trailing comma", ",}"},
      {"UserGroupList", R"({"groups" []})", "expected `:`", R"(" [)"},
      {"UserGroupList", R"({groups:[]})", "key must be a string", "{g"},
      {"UserGroupList", R"({"groups":[] "x":1})", "expected `,` or `}`", R"([] ")"},
      {"UserGroupList", R"({"groups":[)", "EOF while parsing a list", "^"},
      {"UserGroupList", R"({"groups":[nul]})", "expected ident", "nul]"},
      {"UserGroupList", R"({"groups":[@]})", "expected value", "@"},

      {"CompanySummary", kCompany, ""},
      {"CompanySummary", R"("nw")", R"(invalid type: string "nw", expected struct CompanySummary)",
       R"("nw")"},
      {"Prefs", R"({"mail_digest":true})", "missing field `keywords`", "$"},
      {"Prefs", "[[]]", "invalid length 1, expected struct Prefs with 3 elements", "$"},
      {"UserStatus", "[]", ""},
      {"UserStatus", "{}", ""},
      {"UserStatus", "[null,null,null,null]", "trailing characters", "null,null,null,n"},
  };
  for (const auto& c : cases) {
    // The record and input are printed on failure, since the rows share this one check and its
    // line would not tell them apart.
    EXPECT_EQ(read(c.record, c.input), expected_text(c)) << c.record << ": " << c.input;
  }
}

// These two texts are spelt out in full instead of going through expected_text, so a slip in that
// helper's position arithmetic cannot hide here.
TEST(PeopleRecords, DoneWhenTexts) {
  // The input is three characters long with its quotes, and the type is refused once the whole
  // string has been read, hence column 3.
  EXPECT_EQ(outcome(parse_me_json(R"("x")")),
            R"(invalid type: string "x", expected struct Me at line 1 column 3)");
  // The object takes 13 characters and the space is the 14th, so the stray x stands in column 15.
  EXPECT_EQ(outcome(parse_user_group_list_json(R"({"groups":[]} x)")),
            "trailing characters at line 1 column 15");
}

// Checks the values behind a successful read, which the table does not look at, and that a field
// left out stays distinct from one that is present but empty.
TEST(PeopleRecords, MeFieldsAndOptionalPresence) {
  auto me = parse_me_json(kMe);
  ASSERT_TRUE(me) << outcome(me);
  EXPECT_FALSE(me->dnd_until);
  EXPECT_EQ(me->user.role, Role::Member);
  EXPECT_FALSE(me->user.status);
  // The deadline is held as microseconds since the Unix epoch: 1798046400 seconds is
  // 2026-12-23T17:20:00Z.
  EXPECT_EQ(me->refresh_deadline, common::Timestamp{1798046400000000});
  std::string written;
  codec::write_json_record(*me, written);
  // Equality with the input shows that writing keeps the field order and leaves out optional
  // fields without a value, such as dnd_until, instead of writing null for them.
  EXPECT_EQ(written, kMe);

  // An empty array is a valid status whose trailing fields are all missing. The status itself must
  // then be present, unlike in the first half of the test, where the key is absent.
  auto with_status = parse_user_json(with(kUser, R"("enabled")", R"("status":[],"enabled")"));
  ASSERT_TRUE(with_status);
  ASSERT_TRUE(with_status->status);
  EXPECT_FALSE(with_status->status->text || with_status->status->emoji ||
               with_status->status->until);

  auto guest = parse_user_json(with(kUser, R"("member")", R"("guest")"));
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->role, Role::Guest);
}

// Braces, the urn:uuid: prefix, upper case and missing hyphens are accepted on input. Writing the
// user again must give the hyphenated lower-case form, so comparing with kUser checks the
// identifier and the rest of the record at once.
TEST(PeopleRecords, UuidFormsAreReadAndWrittenLowerCase) {
  for (std::string_view form :
       {"{0191D2A4-7000-7A11-8B22-0C33D44E5501}", "urn:uuid:0191d2a4-7000-7a11-8b22-0c33d44e5501",
        "0191D2A470007A118B220C33D44E5501"}) {
    auto user = parse_user_json(with(kUser, kUserId, form));
    ASSERT_TRUE(user) << form << ": " << outcome(user);
    std::string out;
    codec::write_json_record(*user, out);
    EXPECT_EQ(out, kUser) << form;
  }
  // The g near the end is not a hex digit, while length and hyphens are right, so the digit check
  // is what refuses it.
  auto bad = parse_user_json(with(kUser, kUserId, "0191d2a4-7000-7a11-8b22-0c33d44e55g1"));
  ASSERT_FALSE(bad);
  // rfind with start position 0 can match at the beginning only, which makes this a prefix test.
  // The detail after the prefix is left open.
  EXPECT_EQ(bad.error().message.rfind("UUID parsing failed: ", 0), 0u) << bad.error().message;
}

// Covers the second way to a user list, from an already parsed tree instead of from text. The user
// inside is in array form, so positional records must work on this path too.
TEST(PeopleRecords, UserListFromValueTree) {
  auto tree = codec::parse_json_value(R"({"users":[)" + kUserArray + "]}");
  ASSERT_TRUE(tree);
  auto list = user_list_from_value(std::move(*tree));
  ASSERT_TRUE(list) << outcome(list);
  ASSERT_EQ(list->users.size(), 1u);
  // The tree has no next_cursor key, and a missing cursor reads as none.
  EXPECT_FALSE(list->next_cursor);

  // One element too many gives another message here than in the table. The text reader stops at
  // the ninth element and reports trailing characters, while the tree reader reports the array's
  // full length, 9. No position follows, because a tree no longer has a place in the text.
  auto nine =
      codec::parse_json_value(R"({"users":[)" + with(kUserArray, "true]", "true,1]") + "]}");
  ASSERT_TRUE(nine);
  EXPECT_EQ(outcome(user_list_from_value(std::move(*nine))),
            "invalid length 9, expected fewer elements in array");
}

TEST(PeopleRecords, RequestBodies) {
  // 1500 microseconds are 1.5 milliseconds, written as a six-digit fraction. The whole second
  // below is written without any fraction.
  EXPECT_EQ(encode_until_body(common::Timestamp{1500}),
            R"({"until":"1970-01-01T00:00:00.001500Z"})");
  EXPECT_EQ(encode_until_body(common::Timestamp{1798046400000000}),
            R"({"until":"2026-12-23T17:20:00Z"})");

  // With no time zone the key must be missing from the body, not null. The keyword with a quote in
  // it checks that strings are escaped on the way out.
  Prefs prefs{.keywords = {"release", "a\"b"}, .mail_digest = true, .timezone = std::nullopt};
  EXPECT_EQ(encode_prefs_body(prefs), R"({"keywords":["release","a\"b"],"mail_digest":true})");
  prefs.timezone = "Europe/Budapest";
  EXPECT_EQ(encode_prefs_body(prefs),
            R"({"keywords":["release","a\"b"],"mail_digest":true,"timezone":"Europe/Budapest"})");
}

}  // namespace
}  // namespace talvenor::model::rest
