/*
 * Pins down how calendar events are turned into iCalendar text and back, from single values up to
 * whole documents. The writer tests compare exact output, the value and folding tests check the
 * building blocks that writer and reader share, and the reader tests show what is tolerated,
 * repaired or dropped. The rewrite test changes one attendee's answer inside a stored text. Two
 * tests use random input from fixed seeds, so a failure repeats: one checks the folding limits,
 * the other sends whole events through the writer and the reader and expects them unchanged. A
 * last test covers the JSON forms of an answer.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/codec.hpp"
#include "common/unicode.hpp"
#include "features/integrations/ics/ics.hpp"

namespace talvenor::features::integrations {
namespace {

using common::Timestamp;

// Dereferences without a check, so a mistyped literal is undefined behaviour and not a test
// failure.
Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }

// The last line gets its CR LF too, as the writer ends its documents that way.
std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) (out += l) += "\r\n";
  return out;
}

// n counts repetitions, not octets: forty times "é" is eighty octets, which matters for the
// folding sums below.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The common starting event; tests change their own copy.
CalendarEvent meeting() {
  CalendarEvent e;
  e.uid = "u1";
  e.summary = "Hi";
  e.start = at("2024-03-05T09:00:00Z");
  e.end = at("2024-03-05T10:00:00Z");
  e.organizer = "a@x.io";
  e.attendees = {{"a@x.io", "Ann", EventAnswer::Accepted},
                 {"b@x.io", "Bob", EventAnswer::NeedsAction}};
  return e;
}

// Compares whole documents, so the order of the properties is fixed as well. Bob's line reaches
// exactly 75 octets at ":mail" and continues after a single space. RSVP=TRUE goes with the
// attendee who has not answered yet and is absent for the other answers.
TEST(IcsWriter, EventDocument) {
  EXPECT_EQ(
      write_event_ics(meeting(), "Ann", at("2024-03-01T00:00:00Z")),
      crlf_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//morquel//Talvenor//EN",
                  "BEGIN:VEVENT", "UID:u1", "DTSTAMP:20240301T000000Z", "DTSTART:20240305T090000Z",
                  "DTEND:20240305T100000Z", "SUMMARY:Hi", "ORGANIZER;CN=\"Ann\":mailto:a@x.io",
                  "ATTENDEE;CN=\"Ann\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:a@x.io",
                  "ATTENDEE;CN=\"Bob\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mail",
                  " to:b@x.io", "END:VEVENT", "END:VCALENDAR"}));

  // An all-day event loses its time of day: the start at 13:00 is written as the bare date
  // 20240305. An empty name still gives CN="", while a missing one leaves the parameter out. The
  // fraction .789 of the stamp is cut off.
  auto e = meeting();
  e.uid = "a;b";
  e.summary = "x,y";
  e.all_day = true;
  e.start = at("2024-03-05T13:00:00Z");
  e.end = at("2024-03-06T00:00:00Z");
  e.location = "Room 1";
  e.meet_url = "https://meet.x.io/r";
  e.transparent = true;
  e.organizer = "a@x.io";
  e.attendees = {{"c@x.io", std::nullopt, EventAnswer::Tentative},
                 {"d@x.io", "", EventAnswer::Declined}};
  EXPECT_EQ(write_event_ics(e, "", at("2024-03-01T00:00:00.789Z")),
            crlf_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//morquel//Talvenor//EN",
                        "BEGIN:VEVENT", "UID:a\\;b", "DTSTAMP:20240301T000000Z",
                        "DTSTART;VALUE=DATE:20240305", "DTEND;VALUE=DATE:20240306", "SUMMARY:x\\,y",
                        "LOCATION:Room 1",
                        "CONFERENCE;VALUE=URI;FEATURE=VIDEO;LABEL=Morquel Meet:https://meet.x.io/r",
                        "TRANSP:TRANSPARENT", "ORGANIZER;CN=\"\":mailto:a@x.io",
                        "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:c@x.io",
                        "ATTENDEE;CN=\"\";ROLE=REQ-PARTICIPANT;PARTSTAT=DECLINED:mailto:d@x.io",
                        "END:VEVENT", "END:VCALENDAR"}));

  // Fields that are not set must leave no line at all, not an empty property.
  e.organizer.reset();
  e.attendees.clear();
  e.location.reset();
  e.meet_url.reset();
  auto doc = write_event_ics(e, std::nullopt, at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(doc.find("ORGANIZER"), std::string::npos);
  EXPECT_EQ(doc.find("LOCATION"), std::string::npos);
  EXPECT_EQ(doc.find("CONFERENCE"), std::string::npos);
}

// The link and the addresses come from the meeting server and the service's records: a line break
// in one must not add a property to the stored event.
TEST(IcsWriter, ControlsLeaveLinkAndAddresses) {
  auto e = meeting();
  e.meet_url = "https://m.io/r\r\nATTENDEE:mailto:eve@x.io";
  // The length is given because the text ends in a NUL: 6 for the address, 1 for the line feed, 5
  // for "X-A:1", 1 for DEL and 1 for the NUL make 14. A plain literal would stop before the NUL.
  e.organizer = std::string("a@x.io\nX-A:1\x7f\0", 14);
  e.attendees = {{"b@x.io\r\nX-B:2\t", "B\r\nX-C:3\"", EventAnswer::NeedsAction}};
  auto doc = write_event_ics(e, "A\nX-D:4", at("2024-03-01T00:00:00Z"));
  // The views in middle point into text owned by these variables, so both have to live until the
  // comparison.
  auto unfolded = unfold_ics(doc);
  auto lines = ics_lines(unfolded);
  // The nine lines skipped at the front run from BEGIN:VCALENDAR to SUMMARY; the two at the back
  // are the END lines. What is left are the lines built from the values with controls.
  std::vector<std::string_view> middle(lines.begin() + 9, lines.end() - 2);
  EXPECT_EQ(middle, (std::vector<std::string_view>{
                        "CONFERENCE;VALUE=URI;FEATURE=VIDEO;LABEL=Morquel "
                        "Meet:https://m.io/rATTENDEE:mailto:eve@x.io",
                        "ORGANIZER;CN=\"AX-D:4\":mailto:a@x.ioX-A:1",
                        "ATTENDEE;CN=\"BX-C:3\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP="
                        "TRUE:mailto:b@x.ioX-B:2",
                    }));
  // Read back, the event still has one attendee, although the link contains the text of an
  // ATTENDEE property.
  auto read = parse_ics(doc);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].attendees.size(), 1u);
}

// Results are in microseconds: P2DT3H is 51 hours or 183600 seconds. Weeks may be combined with
// days, and a duration without parts is zero.
TEST(IcsValues, Durations) {
  struct C {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // Refused are negative values, months and years, whose length is not fixed, units on the wrong
  // side of the T, lower case and digits without a unit. Overflow is caught in the multiplication
  // and in the sum: 9223372036854 seconds still fit into 64 bits as microseconds, and one second
  // more does not.
  for (const auto& c : std::initializer_list<C>{
           {"P2DT3H", 183600000000},
           {"PT90S", 90000000},
           {"P1W2D", 777600000000},
           {"PT1H30M", 5400000000},
           {" +PT15M\t", 900000000},
           {"P", 0},
           {"PT", 0},
           {"PT1H30", std::nullopt},
           {"P1DT2H3", std::nullopt},
           {"-PT15M", std::nullopt},
           {"P1M", std::nullopt},
           {"P1Y", std::nullopt},
           {"PT1D", std::nullopt},
           {"P1H", std::nullopt},
           {"PTH", std::nullopt},
           {"pt1h", std::nullopt},
           {"PT1\u00e9", std::nullopt},
           {"PT9223372036854775807S", std::nullopt},
           {"PT9223372036854775808S", std::nullopt},
           {"PT9223372036854S", 9223372036854000000},
           {"PT9223372036854S1S", std::nullopt},
       }) {
    EXPECT_EQ(parse_ics_duration(c.in), c.want) << c.in;
  }
}

// The date and time are taken as written: a missing Z or an offset such as +0200 changes nothing,
// so 09:00 stays 09:00 UTC. A bare date means midnight.
TEST(IcsValues, DateTimes) {
  struct C {
    std::string in;
    bool date_only;
    std::optional<std::string> want;
  };
  // With date_only, the first eight octets decide and the rest is ignored, so "20240305x" is
  // accepted. In "2024030é" the eighth octet is the first half of a character, and the value must
  // be refused without being cut badly. Impossible dates such as 29 February 2023 are refused too.
  for (const auto& c : std::initializer_list<C>{
           {"20240229T235959Z", false, "2024-02-29T23:59:59Z"},
           {"20240305T090000", false, "2024-03-05T09:00:00Z"},
           {"20240305T090000+0200", false, "2024-03-05T09:00:00Z"},
           {" 20240305T090000Z ", false, "2024-03-05T09:00:00Z"},
           {"20240305", false, "2024-03-05T00:00:00Z"},
           {"20240305", true, "2024-03-05T00:00:00Z"},
           {"20240305T090000Z", true, "2024-03-05T00:00:00Z"},
           {"20240305x", true, "2024-03-05T00:00:00Z"},
           {"00000101T000000Z", false, "0000-01-01T00:00:00Z"},
           {"20240305\u00e9", true, "2024-03-05T00:00:00Z"},
           {"2024030\u00e9", true, std::nullopt},
           {"20230229T000000", false, std::nullopt},
           {"20240305T0900", false, std::nullopt},
           {"2024-03-05T09:00:00Z", false, std::nullopt},
           {"20240305 090000", false, std::nullopt},
           {"20241305T090000Z", false, std::nullopt},
           {"20240305T250000Z", false, std::nullopt},
           {"2024030", true, std::nullopt},
           {"2024030a", false, std::nullopt},
       }) {
    auto got = parse_ics_datetime(c.in, c.date_only);
    std::optional<std::string> text;
    if (got) text = common::to_string(*got);
    EXPECT_EQ(text, c.want) << c.in;
  }
  // Fractions are cut, not rounded; rounding would move this time into the next year.
  EXPECT_EQ(format_ics_utc(at("2025-12-31T23:59:59.999999Z")), "20251231T235959Z");
  EXPECT_EQ(format_ics_utc(at("2024-03-05T09:00:00.789Z")), "20240305T090000Z");
  EXPECT_EQ(format_ics_utc(Timestamp{common::kTimestampMin}), "00000101T000000Z");
}

TEST(IcsValues, TextAddressesAndParameters) {
  // White space is trimmed first, including the no-break and the ideographic space, then one
  // "mailto:" prefix is removed in any case. A space after the prefix stays, "mailto" without a
  // colon is an ordinary address, and only ASCII letters are lowered.
  EXPECT_EQ(normalize_calendar_address("\tMailTo:Carol@Acme.TEST"), "carol@acme.test");
  EXPECT_EQ(normalize_calendar_address("mailto:"), "");
  EXPECT_EQ(normalize_calendar_address("\u00a0mailto: a@b\u3000"), " a@b");
  EXPECT_EQ(normalize_calendar_address("MAILTO"), "mailto");
  EXPECT_EQ(normalize_calendar_address("\u00c9@X"), "\u00c9@x");

  EXPECT_EQ(escape_ics_text("a;b,c\n"), "a\\;b\\,c\\n");
  // CR LF, a lone CR and a lone LF each become one escaped line break. The run CR CR LF after "z"
  // therefore gives two.
  EXPECT_EQ(escape_ics_text("\\ x\r\ny\rz\r\r\n"), "\\\\ x\\ny\\nz\\n\\n");
  // Both \n and \N become a line feed, an unknown escape keeps its character, and a lone backslash
  // at the end is dropped.
  EXPECT_EQ(unescape_ics_text("a\\, b\\; c\\\\d\\ne\\Nf\\x\\"), "a, b; c\\d\ne\nfx");
  // Quotes cannot be escaped inside a quoted parameter, so they are removed, together with the
  // control characters, U+0085 among them. The no-break space and the accented letter stay.
  EXPECT_EQ(quote_ics_param("A \"B\"\x01\x7f\u0085\u00a0\u00e9"), "\"A B\u00a0\u00e9\"");

  // The colon inside the quotes does not end the parameters; the line is split at the first colon
  // outside quotes.
  auto line = split_content_line("attendee;cn=\"Doe: J\";partstat=accepted:MAILTO:J@X.io");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name_and_params, "attendee;cn=\"Doe: J\";partstat=accepted");
  EXPECT_EQ(line->value, "MAILTO:J@X.io");
  EXPECT_EQ(ics_property_name(line->name_and_params), "ATTENDEE");
  EXPECT_EQ(ics_param(line->name_and_params, "CN"), "Doe: J");
  EXPECT_EQ(ics_param(line->name_and_params, "PARTSTAT"), "accepted");
  EXPECT_EQ(ics_param(line->name_and_params, "ROLE"), std::nullopt);
  // Names match in any case, a parameter without a value is passed over, repeated quotes are
  // stripped, and the first of two equal names wins.
  EXPECT_EQ(ics_param("X;RSVP;A=\"\"1\"\";A=2", "a"), "1");
  EXPECT_EQ(ics_param("CN=x;Y=1", "CN"), std::nullopt);  // the first piece is the name
  EXPECT_EQ(split_content_line("NOCOLON"), std::nullopt);
  // The quote is never closed, so the colon counts as part of the parameter and there is no value.
  EXPECT_EQ(split_content_line("X;P=\"a:b"), std::nullopt);
}

TEST(IcsFolding, ExactOctets) {
  std::string out;
  // "SUMMARY:" is 8 octets and 33 letters of two octets make 74. The next letter would end at 76,
  // over the limit of 75, so the line breaks one octet early.
  fold_ics_line(out, "SUMMARY:" + repeat("\u00e9", 40));
  EXPECT_EQ(out, "SUMMARY:" + repeat("\u00e9", 33) + "\r\n " + repeat("\u00e9", 7) + "\r\n");

  out.clear();
  // The first line holds 8 + 67 = 75 octets. The space that opens a continuation counts too, so
  // the next one holds 74 of the text, and 192 - 67 - 74 leaves 51.
  fold_ics_line(out, "SUMMARY:" + repeat("x", 192));
  EXPECT_EQ(out, "SUMMARY:" + repeat("x", 67) + "\r\n " + repeat("x", 74) + "\r\n " +
                     repeat("x", 51) + "\r\n");

  out.clear();
  fold_ics_line(out, "");
  EXPECT_EQ(out, "\r\n");
  out.clear();
  // Exactly 75 octets are not folded, otherwise an empty continuation line would follow.
  fold_ics_line(out, repeat("x", 75));
  EXPECT_EQ(out, repeat("x", 75) + "\r\n");
  out.clear();
  // The emoji needs four octets and only one is left, so it moves to the next line as a whole.
  fold_ics_line(out, repeat("x", 74) + "\U0001F600");
  EXPECT_EQ(out, repeat("x", 74) + "\r\n \U0001F600\r\n");
}

// Random valid UTF-8 (no line breaks) of one to four octets a character.
std::string random_text(std::mt19937& rng, std::size_t max_chars) {
  // The third range stops before the surrogates at D800, which have no valid UTF-8 form. The first
  // leaves out the ASCII controls, so no line break can appear in the text.
  static constexpr char32_t kRanges[][2] = {
      {0x20, 0x7E}, {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x10FFFF}};
  std::string s;
  // Both bounds are inclusive, so the text may be empty.
  auto n = std::uniform_int_distribution<std::size_t>(0, max_chars)(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = kRanges[std::uniform_int_distribution<int>(0, 3)(rng)];
    common::append_utf8(s, std::uniform_int_distribution<char32_t>(r[0], r[1])(rng));
  }
  return s;
}

// Checks three promises for each physical line: at most 75 octets including the leading space,
// valid UTF-8 by itself, and a space at the start of a continuation.
TEST(IcsFolding, RandomTextNeverOverlongNorSplit) {
  std::mt19937 rng(4117);
  for (int round = 0; round < 2000; ++round) {
    auto line = random_text(rng, 200);
    std::string out;
    fold_ics_line(out, line);
    ASSERT_TRUE(out.ends_with("\r\n"));
    std::string_view rest(out);
    // The final CR LF is taken off first; otherwise the loop would see an empty line after it and
    // miss the leading space.
    rest.remove_suffix(2);
    std::size_t start = 0;
    bool first = true;
    while (true) {
      auto brk = rest.find("\r\n", start);
      auto physical =
          rest.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start);
      ASSERT_LE(physical.size(), 75u) << line;
      ASSERT_TRUE(common::is_valid_utf8(physical)) << line;
      if (!first) {
        ASSERT_TRUE(physical.starts_with(' ')) << line;
      }
      first = false;
      if (brk == std::string_view::npos) break;
      start = brk + 2;
    }
    // Unfolding must give back the input and the one line end that belongs to it.
    ASSERT_EQ(unfold_ics(out), line + "\r\n");
  }
}

TEST(IcsReader, DatesDurationsAndNesting) {
  // Several events must vanish: "extended" has a date in the wrong format, "restarted" is
  // discarded when a second BEGIN:VEVENT arrives, "replaced" loses its good start to a later bad
  // one, and "open" is never closed. The UID outside any event and the start inside the time zone
  // belong to no event either.
  auto events = parse_ics(
      "BEGIN:VCALENDAR\nUID:outside\nBEGIN:VTIMEZONE\nDTSTART:19700101T000000\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:all-day\nDTSTART;VALUE=DATE:20240305\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:bare-date\nDTSTART:20240305\nDURATION:-PT15M\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:tz\nDTSTART;TZID=Europe/"
      "Berlin:20240305T090000\nDURATION:PT1H30M\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:floating\nDTSTART:20240305T090000\nDURATION:P1M\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:extended\nDTSTART:2024-03-05T09:00:00Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:alarm\nDTSTART:20240305T090000Z\nDTEND:20240305T100000Z\nBEGIN:VALARM\n"
      "DTSTART:20990101T000000Z\nDESCRIPTION:x\nTRIGGER:-PT5M\nSUMMARY:no\nEND:VALARM\nSUMMARY:"
      "yes\n"
      "END:VEVENT\n"
      "BEGIN:VEVENT\nUID:restarted\nDTSTART:20240305T090000Z\nBEGIN:VEVENT\nUID:second\n"
      "DTSTART:20240306T090000Z\nDTEND:20240301T000000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:end-max\nDTSTART:99991231T120000Z\nDURATION:P2D\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:replaced\nDTSTART:20240305T090000Z\nDTSTART:bad\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:open\nDTSTART:20240305T090000Z\n");
  struct Want {
    std::string uid, start, end;
    bool all_day;
  };
  // A date without a usable end lasts one day, and a time without one ends where it starts;
  // "bare-date" and "floating" show that an unusable duration counts as none. Time zone names are
  // ignored. An end before the start is kept as it is, and an end past the year 9999 is held at
  // the largest timestamp.
  std::vector<Want> want = {
      {"all-day", "2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z", true},
      {"bare-date", "2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z", true},
      {"tz", "2024-03-05T09:00:00Z", "2024-03-05T10:30:00Z", false},
      {"floating", "2024-03-05T09:00:00Z", "2024-03-05T09:00:00Z", false},
      {"alarm", "2024-03-05T09:00:00Z", "2024-03-05T10:00:00Z", false},
      {"second", "2024-03-06T09:00:00Z", "2024-03-01T00:00:00Z", false},
      {"end-max", "9999-12-31T12:00:00Z", "9999-12-31T23:59:59.999999Z", false},
  };
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].uid, want[i].uid);
    EXPECT_EQ(common::to_string(events[i].start), want[i].start) << want[i].uid;
    EXPECT_EQ(common::to_string(events[i].end), want[i].end) << want[i].uid;
    EXPECT_EQ(events[i].all_day, want[i].all_day) << want[i].uid;
  }
  // The alarm's own SUMMARY and DTSTART are skipped, and reading goes on with the event after
  // END:VALARM.
  EXPECT_EQ(events[4].summary, "yes");
}

TEST(IcsReader, PropertiesAndAttendees) {
  // Property names are accepted in any case, and lines without a colon, unknown properties and an
  // unreadable DTSTAMP do no harm.
  auto events = parse_ics(
      "begin:vevent\r\n"
      "uid: Spaced\\,UID \r\n"
      "dtstart:20240305T090000Z\r\n"
      "summary:a\\, b\\; c\\\\d\\ne\r\n"
      "LOCATION:https://meet.x.io/\r\n"
      "  room\r\n"
      "attendee;cn=\"Doe: J\";partstat=accepted:MAILTO:J.Doe@X.io\r\n"
      "ATTENDEE:mailto:nobody@x.io\r\n"
      "ATTENDEE;CN=;PARTSTAT=DELEGATED:mailto:d@x.io\r\n"
      "ATTENDEE;PARTSTAT=\"Tentative\";CN=\"A;B\":mailto:t@x.io\r\n"
      "ORGANIZER;CN=O:\tMAILTO:Org@X.io \r\n"
      "CONFERENCE;VALUE=URI:http://insecure.x.io/\r\n"
      "TRANSP: transparent\r\n"
      "DTSTAMP:garbage\r\n"
      "X-UNKNOWN;P=1:whatever\r\n"
      "no colon here\r\n"
      "end:vevent\r\n"
      "BEGIN:VEVENT\r\nDTSTART:20240305T090000Z\r\nLOCATION:https://meet.x.io/a\r\n"
      "CONFERENCE:https://conf.x.io/b\r\nCONFERENCE:http://ignored/\r\nTRANSP:OPAQUE\r\n"
      "LOCATION:\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTART:20240305T090000Z\r\nLOCATION:https://x.io/\\, no\r\nEND:VEVENT\r\n");
  ASSERT_EQ(events.size(), 3u);
  const auto& e = events[0];
  // The UID is the exception among the texts: it is neither trimmed nor unescaped.
  EXPECT_EQ(e.uid, " Spaced\\,UID ");
  EXPECT_EQ(e.summary, "a, b; c\\d\ne");
  EXPECT_EQ(e.location, "https://meet.x.io/ room");
  // The http CONFERENCE is not accepted, so the link falls back to the location, which begins with
  // https. In the location, unfolding removed one of the two spaces before "room".
  EXPECT_EQ(e.meet_url, "https://meet.x.io/ room");
  EXPECT_EQ(e.organizer, "org@x.io");
  EXPECT_TRUE(e.transparent);
  // An unknown answer such as DELEGATED is read as needing action, and so is a missing one. "CN="
  // gives an empty name, not an absent one.
  std::vector<Attendee> attendees = {
      {"j.doe@x.io", "Doe: J", EventAnswer::Accepted},
      {"nobody@x.io", std::nullopt, EventAnswer::NeedsAction},
      {"d@x.io", "", EventAnswer::NeedsAction},
      {"t@x.io", "A", EventAnswer::Tentative},  // a quoted ";" still splits the parameters
  };
  EXPECT_EQ(e.attendees, attendees);

  // An https CONFERENCE goes before a link in the location, and the http one after it does not
  // clear it.
  EXPECT_EQ(events[1].meet_url, "https://conf.x.io/b");
  // A later empty LOCATION removes the earlier value.
  EXPECT_EQ(events[1].location, std::nullopt);
  EXPECT_FALSE(events[1].transparent);
  EXPECT_EQ(events[1].uid, "");
  EXPECT_EQ(events[2].location, "https://x.io/, no");
  EXPECT_EQ(events[2].meet_url, std::nullopt);
}

// None of these inputs holds a complete event with a readable start, so the result is an empty
// list and never an error. Stray END lines and bytes that are not UTF-8 are included.
TEST(IcsReader, NeverFails) {
  for (std::string_view text :
       {"", "BEGIN:VEVENT", "END:VEVENT\nEND:VEVENT", "BEGIN:VEVENT\nEND:X\nEND:X\n", "\r\n\r\n \t",
        "BEGIN:VEVENT\nDTSTART;VALUE=DATE:\xff\xff\xff\nEND:VEVENT"}) {
    EXPECT_TRUE(parse_ics(text).empty()) << text;
  }
}

TEST(IcsRewrite, OwnAnswer) {
  // The text mixes LF and CR LF, leaves the last line unended and has an overlong line, so the
  // result shows the normalizing: CR LF throughout, and "X-LONG:" folded after 7 + 68 = 75 octets.
  auto stored =
      "BEGIN:VCALENDAR\n"
      "BEGIN:VEVENT\n"
      "DTSTAMP;X=1:20200101T000000Z\n"
      "ATTENDEE;RSVP=TRUE;CN=\"Bob: "
      "B\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT:MAILTO:Bob@X.io\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@x.io\n"
      "ORGANIZER:mailto:bob@x.io\n"
      "BEGIN:VALARM\n"
      "attendee;rsvp;partstat:mailto:bob@x.io\n"
      "END:VALARM\n"
      "\n"
      "X-LONG:" +
      repeat("y", 80) +
      "\n"
      "END:VEVENT\n"
      "BEGIN:VEVENT\r\n"
      "dtstamp:20200101T000000Z\r\n"
      "END:VEVENT\r\n"
      "END:VCALENDAR";
  auto r =
      rewrite_answer_ics(stored, "bob@x.io", EventAnswer::Accepted, at("2024-03-01T12:00:00.5Z"));
  EXPECT_TRUE(r.found);
  // On Bob's lines RSVP and the former PARTSTAT are removed and the new PARTSTAT goes last; the
  // other parameters and the spelling of the address stay. This also happens to the attendee
  // inside the alarm. Ann's line and the ORGANIZER are left alone although the organizer has Bob's
  // address. DTSTAMP is renewed in both events and loses its parameter.
  EXPECT_EQ(
      r.text,
      crlf_lines({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "DTSTAMP:20240301T120000Z",
                  "ATTENDEE;CN=\"Bob: B\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:MAILTO:Bob@X.io",
                  "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@x.io", "ORGANIZER:mailto:bob@x.io",
                  "BEGIN:VALARM", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@x.io", "END:VALARM", "",
                  "X-LONG:" + repeat("y", 68), " " + repeat("y", 12), "END:VEVENT", "BEGIN:VEVENT",
                  "DTSTAMP:20240301T120000Z", "END:VEVENT", "END:VCALENDAR"}));

  auto organizer_only =
      rewrite_answer_ics("ORGANIZER:mailto:bob@x.io\nATTENDEE:mailto:bob@x.io.evil\n", "bob@x.io",
                         EventAnswer::Declined, at("2024-03-01T00:00:00Z"));
  EXPECT_FALSE(organizer_only.found);
  EXPECT_EQ(organizer_only.text, "ORGANIZER:mailto:bob@x.io\r\nATTENDEE:mailto:bob@x.io.evil\r\n");
}

// Every field the writer puts down reads back as it was: UIDs of the characters our own UIDs use,
// texts without carriage returns (a CR LF is written as a line break and reads back as LF alone),
// CNs without ";" (the reader splits parameters at every ";") or quotes (the writer drops them),
// links and locations that the reader does not take for one another, whole seconds, all-day events
// at midnight.
TEST(IcsRoundTrip, WrittenFieldsReadBack) {
  std::mt19937 rng(20240305);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Random text with some of the given ASCII characters mixed in.
  auto text_from = [&](std::string_view extra, std::size_t max) {
    // extra has to be ASCII and not empty, because single bytes are picked from it.
    // random_text(rng, 1) may add nothing, so the result can be shorter than the number drawn.
    std::string s;
    for (auto n = static_cast<std::size_t>(pick(static_cast<int>(max) + 1)); n > 0; --n) {
      if (pick(5) == 0) {
        s += extra[static_cast<std::size_t>(pick(static_cast<int>(extra.size())))];
      } else {
        s += random_text(rng, 1);
      }
    }
    return s;
  };
  // The limits are divided down to whole seconds, as the written form has no fractions.
  std::uniform_int_distribution<std::int64_t> seconds(common::kTimestampMin / 1'000'000,
                                                      common::kTimestampMax / 1'000'000);
  for (int round = 0; round < 500; ++round) {
    CalendarEvent e;
    e.uid = std::to_string(round) + "-" + std::to_string(rng()) + "@talvenor";
    e.summary = text_from("\\;,\n\"", 120);
    e.all_day = pick(2) == 0;
    auto s = seconds(rng), t = seconds(rng);
    if (e.all_day) {
      // Rounds down to midnight for times before 1970 as well: for s = -1 the remainder is 86399,
      // which gives -86400, the start of the day before. A plain % would round such a time up to
      // 0. The end may lie before the start, which the reader keeps.
      s -= ((s % 86400) + 86400) % 86400;
      t -= ((t % 86400) + 86400) % 86400;
    }
    e.start.micros = s * 1'000'000;
    e.end.micros = t * 1'000'000;
    if (pick(2)) e.location = "at " + text_from("\\;,\n", 40);
    if (pick(2)) e.meet_url = "https://meet.x.io/" + text_from(":;\"", 100);
    if (pick(2)) e.organizer = "org" + std::to_string(pick(100)) + "@x.io";
    e.transparent = pick(2) == 0;
    for (int i = pick(5); i > 0; --i) {
      Attendee a;
      a.address = "p" + std::to_string(pick(1000)) + "@acme.test";
      if (pick(2)) {
        a.cn = random_text(rng, 30);
        // Erasing single bytes is fine here, because the ASCII values of these two characters
        // never occur inside a longer UTF-8 sequence.
        std::erase_if(*a.cn, [](char c) { return c == ';' || c == '"'; });
      }
      a.partstat = static_cast<EventAnswer>(pick(4));
      e.attendees.push_back(std::move(a));
    }
    // The organizer's name is not part of CalendarEvent, so the event must read back equal with or
    // without it.
    auto doc = write_event_ics(
        e, pick(2) ? std::optional<std::string_view>("Org \"O\"") : std::nullopt, Timestamp{0});
    auto read = parse_ics(doc);
    ASSERT_EQ(read.size(), 1u) << doc;
    ASSERT_EQ(read[0], e) << doc;
  }
}

// An answer is accepted as a string or as an object with that one name and the value null. Another
// value, two names, none, different case, a number and an array are refused. Writing uses the
// plain string.
TEST(EventAnswerJson, BothForms) {
  EXPECT_EQ(codec::parse_ipc_arguments<EventAnswer>(R"("accepted")").value(),
            EventAnswer::Accepted);
  EXPECT_EQ(codec::parse_ipc_arguments<EventAnswer>(R"({"tentative":null})").value(),
            EventAnswer::Tentative);
  EXPECT_EQ(codec::parse_ipc_arguments<EventAnswer>(R"({"needsAction":null})").value(),
            EventAnswer::NeedsAction);
  for (std::string_view bad : {R"({"tentative":true})", R"({"accepted":null,"declined":null})",
                               R"({})", R"("Accepted")", R"(1)", R"(["accepted"])"}) {
    EXPECT_FALSE(codec::parse_ipc_arguments<EventAnswer>(bad).has_value()) << bad;
  }
  std::string out;
  codec::JsonWriter w(out);
  codec::write_json_value(w, EventAnswer::Declined);
  EXPECT_EQ(out, "\"declined\"");
}

}  // namespace
}  // namespace talvenor::features::integrations
