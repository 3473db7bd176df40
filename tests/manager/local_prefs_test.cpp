/*
 * Pins down the JSON text of the local preferences and what the reader accepts. Two fixed texts
 * are parsed and formatted again and must come back byte for byte, so layout, key order and the
 * handling of absent values all count. A table then feeds small inputs through a helper that turns
 * the result, or the error, into one line to compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "manager/local_prefs.hpp"

namespace talvenor::manager {
namespace {

common::Uuid uuid(std::string_view text) { return *codec::parse_uuid_text(text); }

// Empty maps and lists stay on one line, and the text ends without a newline. A change in either
// would break the comparison.
constexpr std::string_view kDefaults = R"({
  "guest_leases": {},
  "guest_signed_out": [],
  "theme": "system",
  "density": "comfortable",
  "start_at_login": false,
  "notifications": []
})";

// Absent values are written in two ways: a lease's until and a project's end appear as null, while
// workHours and mutedUntil are left out, as in the first notification entry. A fraction of a
// second appears only where there is one, and the hours 1320 to 360 run past midnight.
constexpr std::string_view kFilled = R"({
  "guest_leases": {
    "0190f0e0-7a1b-7c2d-8e3f-0000000000a1": {
      "identity_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000e1",
      "until": null,
      "projects": {}
    },
    "0190f0e0-7a1b-7c2d-8e3f-0000000000a2": {
      "identity_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000e2",
      "until": "2026-01-02T03:04:05Z",
      "projects": {
        "0190f0e0-7a1b-7c2d-8e3f-0000000000f1": null,
        "0190f0e0-7a1b-7c2d-8e3f-0000000000f2": "2026-02-01T00:00:00.500Z"
      }
    }
  },
  "guest_signed_out": [
    "https://chat.example|0190f0e0-7a1b-7c2d-8e3f-0000000000b1"
  ],
  "theme": "dark",
  "density": "compact",
  "start_at_login": true,
  "notifications": [
    {
      "accountId": "0190f0e0-7a1b-7c2d-8e3f-0000000000a1",
      "enabled": true,
      "sound": false,
      "level": "mentions",
      "calendarStatus": true,
      "dndSchedule": false
    },
    {
      "accountId": "0190f0e0-7a1b-7c2d-8e3f-0000000000a3",
      "enabled": false,
      "sound": true,
      "level": "none",
      "workHours": {
        "days": [
          1,
          5
        ],
        "startMinute": 1320,
        "endMinute": 360
      },
      "mutedUntil": "2026-03-01T12:00:00Z",
      "calendarStatus": false,
      "dndSchedule": true
    }
  ]
})";

// Comparing the text after a round trip shows that no field is lost or reordered, but not that it
// landed in the right member; the checks on filled cover some of that.
TEST(PrefsJson, ExactFileTextAndReadBack) {
  EXPECT_EQ(format_prefs_json(LocalPrefs{}), kDefaults);
  for (std::string_view text : {kDefaults, kFilled}) {
    auto prefs = parse_prefs_json(text);
    ASSERT_TRUE(prefs) << codec::fmt_decode_error(prefs.error());
    EXPECT_EQ(format_prefs_json(*prefs), text);
  }
  auto filled = *parse_prefs_json(kFilled);
  EXPECT_EQ(filled.theme, Theme::Dark);
  const auto& lease = filled.guest_leases.at(uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a2"));
  // 2026-01-02T03:04:05Z is 1767323045 seconds after 1970, held in microseconds.
  EXPECT_EQ(lease.until, common::Timestamp{1767323045000000});
  EXPECT_EQ(lease.projects.size(), 2u);
  // This has to stop the test when the hours are absent, because the next line dereferences them.
  ASSERT_TRUE(filled.notifications[1].work_hours);
  EXPECT_EQ(filled.notifications[1].work_hours->days, (std::vector<std::uint8_t>{1, 5}));
}

// A short summary of what was read, or the reader's error.
std::string read(std::string_view text) {
  auto p = parse_prefs_json(text);
  if (!p) return codec::fmt_decode_error(p.error());
  // The enum value is used as an index into its name table, so the names must stand in the order
  // of the enumerators.
  std::string out = std::string(codec::EnumTraits<Theme>::names[static_cast<int>(p->theme)]) +
                    " leases=" + std::to_string(p->guest_leases.size()) +
                    " out=" + std::to_string(p->guest_signed_out.size());
  for (const auto& n : p->notifications) {
    out += " [" + std::string(codec::EnumTraits<NotifyLevel>::names[static_cast<int>(n.level)]) +
           (n.dnd_schedule ? " dnd" : "") + (n.work_hours ? " hours" : "") +
           (n.muted_until ? " muted" : "") + "]";
  }
  // Lease marks come after the notification brackets, so one open lease and no entries read as
  // "system leases=1 out=0 open".
  for (const auto& [id, lease] : p->guest_leases)
    out += lease.until ? " until" : " open";
  return out;
}

TEST(PrefsJson, ReadingRules) {
  // The fragment leaves out calendarStatus, which is required, so each case either adds it or
  // tests for the error. Its level is absent too and reads as "all".
  const std::string entry =
      R"("accountId":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","enabled":true,"sound":true)";
  const std::string lease = R"("identity_id":"0190f0e0-7a1b-7c2d-8e3f-0000000000e1")";
  const std::string key = R"("0190f0e0-7a1b-7c2d-8e3f-0000000000a1")";
  struct Case {
    std::string in, want;
  };
  // Top-level fields may be missing and unknown ones are skipped, but a repeated field is an
  // error. Names match by exact case, a null workHours or mutedUntil counts as absent, and 256 is
  // one more than a u8 holds. Repeated sign-outs collapse: three strings with two alike give
  // out=2. A record may also be an array in field order, with the last fields left out.
  const Case cases[] = {
      {"{}", "system leases=0 out=0"},
      {" {\"theme\":\"light\"} \n", "light leases=0 out=0"},
      {R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
      {R"({"x":{"y":[1]},"notifications":[{)" + entry + R"(,"calendarStatus":true,"z":1}]})",
       "system leases=0 out=0 [all]"},
      {R"({"notifications":[{)" + entry + "}]}", "missing field `calendarStatus`"},
      {R"({"notifications":[{)" + entry +
           R"(,"calendarStatus":true,"dndSchedule":true,"workHours":null,"mutedUntil":null}]})",
       "system leases=0 out=0 [all dnd]"},
      {R"({"notifications":[{)" + entry + R"(,"calendarStatus":true,"level":"loud"}]})",
       "unknown variant `loud`"},
      {R"({"notifications":[{)" + entry +
           R"(,"calendarStatus":true,"workHours":{"days":[256],"startMinute":0,"endMinute":0}}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"notifications":[{)" + entry +
           R"(,"calendarStatus":true,"workHours":{"days":[],"startMinute":0}}]})",
       "missing field `endMinute`"},
      {R"({"guest_leases":{)" + key + ":{" + lease + R"(,"projects":{}}}})",
       "system leases=1 out=0 open"},
      {R"({"guest_leases":{)" + key + ":{" + lease + R"(,"until":null,"projects":{},"q":0}}})",
       "system leases=1 out=0 open"},
      {R"({"guest_leases":{)" + key + ":{" + lease + "}}}", "missing field `projects`"},
      {R"({"guest_leases":{"a1":{}}})", "UUID parsing failed"},
      {R"({"guest_leases":[]})", "invalid type: sequence, expected a map"},
      {R"({"guest_signed_out":["a|1","b|2","a|1"]})", "system leases=0 out=2"},
      {R"({"guest_signed_out":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([{},["x|y"],"light","compact"])", "light leases=0 out=1"},
      {"{} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, because an error's text may go on after the words given here.
    EXPECT_TRUE(read(c.in).starts_with(c.want)) << c.in << "\n -> " << read(c.in);
  }
}

}  // namespace
}  // namespace talvenor::manager
