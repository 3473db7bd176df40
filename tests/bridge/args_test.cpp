// The argument records: every record reads the same from its object and its array form, and the
// reading rules give their exact texts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/mp11/algorithm.hpp>

#include "bridge/args.hpp"

namespace talvenor::bridge {
namespace {

using codec::parse_ipc_arguments;

// Every field given a value other than its default, optional ones included.
template <class T>
void fill(T& v);

// Picks the sample value from the field's type at compile time and calls itself for the content of
// optionals and lists. Whatever no branch names is taken for a nested record and goes back to
// fill, so a new field type that is not a record needs a branch of its own before the last one.
template <class T>
void fill_value(T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // The largest value shows that no digit is lost on the way: a u64 becomes
    // 18446744073709551615, which a reader going through a double could not keep.
    v = std::numeric_limits<T>::max();
  } else if constexpr (std::is_integral_v<T>) {
    // The smallest value brings a minus sign and has no positive counterpart in its type, so a
    // reader that parses the digits first and negates afterwards would overflow here.
    v = std::numeric_limits<T>::min();
  } else if constexpr (std::is_same_v<T, std::string>) {
    // A quote and a backslash, which JSON must escape, followed by a two-byte UTF-8 letter, so the
    // round trip covers escaping and non-ASCII text at once.
    v = "t\"\\\xc3\xa9";
  } else if constexpr (std::is_same_v<T, common::Uuid>) {
    v = *common::parse_uuid("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
  } else if constexpr (std::is_same_v<T, common::Timestamp>) {
    // A leap day with six fractional digits: writing whole seconds or milliseconds would lose
    // 789012 and make the comparison fail.
    v = *common::parse_rfc3339("2024-02-29T12:34:56.789012Z");
  } else if constexpr (std::is_enum_v<T>) {
    // The last enumerator, found from the length of the name table. This holds as long as the
    // enumerators count up from 0 without gaps and have one name each.
    v = static_cast<T>(codec::EnumTraits<T>::names.size() - 1);
  } else if constexpr (codec::is_optional<T>::value) {
    // emplace makes the optional present and returns the new value, which is then filled by its
    // own type.
    fill_value(v.emplace());
  } else if constexpr (codec::is_vector<T>::value) {
    // Two elements rather than one, so that the separator between list elements is written and
    // read as well.
    fill_value(v.emplace_back());
    fill_value(v.emplace_back());
  } else if constexpr (std::is_same_v<T, Anchor>) {
    // Anchor wraps a choice of alternatives and is set by hand. Before carries a sequence number,
    // so both the tag and its payload have to survive.
    v.value = anchor::Before{{5}};
  } else if constexpr (std::is_same_v<T, DraftCard>) {
    // The event alternative is filled field by field first and then stored as the card's current
    // alternative.
    draft_card::Event e;
    fill(e);
    v.value = e;
  } else {
    fill(v);
  }
}

// Walks the codec's own member list, so a field added to a record's description is filled here
// without a change to the test. fill and fill_value call each other, hence the declaration ahead
// of both.
template <class T>
void fill(T& v) {
  boost::mp11::mp_for_each<codec::members_of<T>>([&](auto D) { fill_value(v.*D.pointer); });
}

// The array form: the fields' values in declared order, an absent optional as null.
template <class T>
std::string array_form(const T& v) {
  // Built from the same member list as the object form, one value per member and no names, so the
  // position alone says which field a value belongs to.
  std::string out;
  codec::JsonWriter w(out);
  w.begin_array();
  boost::mp11::mp_for_each<codec::members_of<T>>(
      [&](auto D) { codec::write_json_value(w, v.*D.pointer); });
  w.end_array();
  return out;
}

using AllArgs = boost::mp11::mp_list<
    AccountArgs, AccountOnlyArgs, EmailArgs, SignInArgs, DeviceArgs, ChannelArgs, WindowArgs,
    ThreadArgs, QueryArgs, AccountQueryArgs, BrowseArgs, CompleteArgs, SeqArgs, KeyArgs, SourceArgs,
    DraftKeyArgs, DraftArgs, SendArgs, EditArgs, ReactArgs, SaveArgs, PinArgs, ThreadReadArgs,
    UrlArgs, OffsetArgs, PreferencesArgs, ServerPrefsArgs, AccountServerPrefs, StatusArgs, DndArgs,
    ArchiveArgs, UpdateChannelArgs, MembershipArgs, MembershipSettings, CreateChannelArgs,
    NewChannel, ConversationArgs, AddMembersArgs, RemoveMemberArgs, CallArgs, RangeArgs,
    MeetingArgs, MeetingDraft, EventArgs, UploadArgs, DownloadArgs, FolderArgs, NodeArgs, GuestArgs,
    AppArgs, CreateAppArgs, ManifestArgs, UpdateAppArgs, AppSettings, AppCommand, WebhookArgs,
    CreateWebhookArgs, RunCommandArgs, CardActionArgs, Draft, FileRef>;

// Runs the round trip for each record in AllArgs. The types are wrapped in std::type_identity
// because mp_for_each hands the lambda a value of each list element, and an empty tag serves for
// that without building the record itself.
TEST(ArgumentRecords, ObjectAndArrayFormsReadTheSame) {
  boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, AllArgs>>([](auto id) {
    using T = typename decltype(id)::type;
    T full{};
    fill(full);
    // The default value covers absent optionals and empty lists, the filled one covers present
    // values. Both must come back equal from either form.
    for (const T& v : {T{}, full}) {
      std::string object;
      codec::write_json_record(v, object);
      const std::string array = array_form(v);
      auto from_object = parse_ipc_arguments<T>(object);
      auto from_array = parse_ipc_arguments<T>(array);
      // A failed ASSERT returns from the lambda only: the rest of this record is skipped, while
      // the records after it are still tested.
      ASSERT_TRUE(from_object) << object << ": " << from_object.error().message;
      ASSERT_TRUE(from_array) << array << ": " << from_array.error().message;
      EXPECT_TRUE(*from_object == v) << object;
      EXPECT_TRUE(*from_array == v) << array;
    }
  });
}

// One input and its outcome. With an empty error the case asks only that the input reads;
// otherwise the message must match to the letter.
struct Case {
  std::string json;
  std::string_view error;  // empty: reads
};

template <class T>
void check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = parse_ipc_arguments<T>(c.json);
    if (c.error.empty()) {
      // The streamed operand is evaluated only when the check fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
      EXPECT_EQ(r.error().line, 0u) << "argument errors carry no position";
    }
  }
}

// String literals that include their JSON quotes, so they join with the neighbouring literals at
// compile time. AC opens an object with both ids and leaves it open: each use must add its
// remaining fields and the closing brace.
#define A "\"0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70\""
#define C "\"1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d\""
#define AC R"({"accountId":)" A R"(,"channelId":)" C

TEST(ArgumentRecords, ReadingRulesAndTheirTexts) {
  // An array must have exactly the declared number of elements, while an object may carry keys the
  // record does not know: threadRootSeq is passed over. Key names are compared with case, so
  // AccountId counts as unknown and accountId is then reported missing. 18446744073709551615 is
  // 2^64 - 1, the largest sequence number that reads.
  check<SeqArgs>({
      {"[" A "," C ",12]", ""},
      {"[" A "," C ",12,4]", "invalid length 4, expected fewer elements in array"},
      {"[" A "," C "]", "invalid length 2, expected struct SeqArgs with 3 elements"},
      {"[]", "invalid length 0, expected struct SeqArgs with 3 elements"},
      {AC R"(,"seq":5,"threadRootSeq":9})", ""},
      {AC R"(,"seq":5,"seq":6})", "duplicate field `seq`"},
      {R"({"accountId":)" A R"(,"seq":5})", "missing field `channelId`"},
      {R"({"AccountId":)" A R"(,"channelId":)" C R"(,"seq":5})", "missing field `accountId`"},
      {AC R"(,"seq":-1})", "invalid value: integer `-1`, expected u64"},
      {AC R"(,"seq":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {AC R"(,"seq":18446744073709551615})", ""},
      {R"({"accountId":5,"channelId":)" C R"(,"seq":1})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"("x")", R"(invalid type: string "x", expected struct SeqArgs)"},
      {"null", "invalid type: null, expected struct SeqArgs"},
  });
  check<ThreadReadArgs>({
      {"[" A "," C ",1]", "invalid length 3, expected struct ThreadReadArgs with 4 elements"},
  });
  // An optional field still takes up its place in an array: three elements fail, a null in fourth
  // place reads. The times are microseconds since 1970. 253402300799999999 is the last one of the
  // year 9999 and -62167219200000000 the first one of the year 0, and one step beyond either end
  // is refused.
  check<SaveArgs>({
      {"[" A "," C ",1]", "invalid length 3, expected struct SaveArgs with 4 elements"},
      {"[" A "," C ",1,null]", ""},
      {AC R"(,"seq":1,"remindAt":253402300800000000})", "timestamp outside the years 0 to 9999"},
      {AC R"(,"seq":1,"remindAt":253402300799999999})", ""},
      {AC R"(,"seq":1,"remindAt":-62167219200000000})", ""},
      {AC R"(,"seq":1,"remindAt":-62167219200000001})", "timestamp outside the years 0 to 9999"},
  });
  // A list may be left out but not be null, whereas an optional may be either. The card with url
  // ahead of type shows that the tag need not come first.
  check<Draft>({
      {R"({"body":"","files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"body":"","cards":null})",
       "invalid type: null, expected a sequence"},
      {R"({"body":"","threadRootSeq":null,"sendAt":null})", ""},
      {R"({"body":"","cards":[{"url":"u","type":"call"}]})", ""},
      {R"({"body":"","cards":[{"type":"mail"}]})",
       "unknown variant `mail`, expected `call` or `event`"},
      {R"({"body":"","files":[{"drive":"d","nodeId":)" C R"(,"name":"n","size":1,"mime":"m"}]})",
       "missing field `version`"},
      {R"({"body":"","files":[{"drive":"d","nodeId":)" C R"(,"version":)" C
       R"(,"name":"n","size":1,"mime":"m"}]})",
       ""},
  });
  // The array form follows the declared order: cards come before files.
  check<Draft>({
      {R"(["hi",null,[{"type":"call","url":"u"}],[],null])", ""},
      {R"(["hi",null,[],[{"drive":"d","nodeId":)" C R"(,"version":)" C
       R"(,"name":"n","size":1,"mime":"m"}],null])",
       ""},
  });
  check<PinArgs>({
      {AC R"(,"seq":1,"pinned":"true"})", R"(invalid type: string "true", expected a boolean)"},
  });
  // The call commands' reply is the one field an array may leave off.
  check<CallArgs>({
      {"[" A "," C "," C "]", ""},
      {"[" A "," C "," C ",\"ok\"]", ""},
      {"[" A "," C "]", "invalid length 2, expected struct CallArgs with 4 elements"},
  });
  // Duplicates are counted by key, not by value: a first null already uses the name up.
  check<SaveArgs>({
      {AC R"(,"seq":1,"remindAt":null,"remindAt":5})", "duplicate field `remindAt`"},
  });
  // Each byte is checked against 0 to 255, so 256 fails the whole record. An empty mime is a
  // value, a missing one is an error.
  check<UploadArgs>({
      {AC R"(,"name":"a","mime":"","data":[0,255,256]})",
       "invalid value: integer `256`, expected u8"},
      {AC R"(,"name":"a","data":[]})", "missing field `mime`"},
  });
  check<GuestArgs>({{R"({"accountId":null,"action":"startLogin","request":"{}"})", ""}});
  // The anchor is read by its type tag: an unknown tag lists the allowed names, and around without
  // its seq fails although the tag is right.
  check<WindowArgs>({
      {AC R"(,"anchor":{"type":"sideways"},"limit":5})",
       "unknown variant `sideways`, expected one of `latest`, `firstUnread`, `around`, `before`, "
       "`after`"},
      {AC R"(,"anchor":{"seq":3},"limit":5})", "missing field `type`"},
      {AC R"(,"anchor":{"type":"around"},"limit":5})", "missing field `seq`"},
  });
}

// Keeps three inputs apart: absent and null both leave the optional empty, while 0 is a real time,
// the start of 1970.
TEST(ArgumentRecords, OptionalsAbsentOrNullAndTheirDefaults) {
  const std::string base = AC R"(,"seq":1)";
  auto absent = parse_ipc_arguments<SaveArgs>(base + "}");
  auto null = parse_ipc_arguments<SaveArgs>(base + R"(,"remindAt":null})");
  auto zero = parse_ipc_arguments<SaveArgs>(base + R"(,"remindAt":0})");
  ASSERT_TRUE(absent && null && zero);
  EXPECT_FALSE(absent->remind_at);
  EXPECT_FALSE(null->remind_at);
  ASSERT_TRUE(zero->remind_at);
  EXPECT_EQ(*zero->remind_at, *common::parse_rfc3339("1970-01-01T00:00:00Z"));

  // The payload stands ahead of the tag here, so the reader cannot choose the alternative from the
  // first key it meets.
  auto window =
      parse_ipc_arguments<WindowArgs>(AC R"(,"anchor":{"seq":7,"type":"after"},"limit":5})");
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_TRUE(window->anchor == Anchor{anchor::After{{7}}});

  // level and dndSchedule are left out and take their defaults, All and false, while the three
  // flags given as false must not fall back to anything else.
  auto notify = parse_ipc_arguments<AccountNotifyPrefs>(
      R"({"accountId":)" A R"(,"enabled":false,"sound":false,"calendarStatus":false})");
  ASSERT_TRUE(notify) << notify.error().message;
  EXPECT_EQ(notify->level, model::NotifyLevel::All);
  EXPECT_FALSE(notify->dnd_schedule);
}

TEST(ArgumentRecords, PreferencesThemeIsReadFromItsExactText) {
  // The theme is spliced in as raw JSON, so a case can pass a string or an object. Doubled braces
  // are literal braces to fmt.
  auto prefs = [](std::string_view theme) {
    return parse_ipc_arguments<PreferencesArgs>(
        fmt::format(R"({{"preferences":{{"theme":{},"density":"compact","startAtLogin":true,)"
                    R"("notifications":[],"server":[]}}}})",
                    theme));
  };
  auto dark = prefs(R"("dark")");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->preferences.theme, Theme::Dark);
  EXPECT_EQ(dark->preferences.density, Density::Compact);
  // A variant without content may also be written as an object with its name as the one key and
  // null as the value.
  auto unit_map = prefs(R"({"light":null})");
  ASSERT_TRUE(unit_map) << unit_map.error().message;
  EXPECT_EQ(unit_map->preferences.theme, Theme::Light);
  auto capital = prefs(R"("Dark")");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message,
            "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  // Unlike the lists of a draft, the server list has no default and must be present, even if
  // empty.
  auto no_server = parse_ipc_arguments<PreferencesArgs>(
      R"({"preferences":{"theme":"dark","density":"compact","startAtLogin":true,)"
      R"("notifications":[]}})");
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().message, "missing field `server`");
}

}  // namespace
}  // namespace talvenor::bridge

// Compiled in one unit with its neighbours: the short names end here.
#undef AC
#undef C
#undef A
