// The C++ side of the iCalendar oracle (tests/vectors/ics_oracle.mjs): it prints, as JSON, what our
// writers make of a table of events and stored texts, and what our reader makes of fixture files,
// so that ical.js can read the one and be compared with the other.
//
//   ics_peer write           {"events": [{event, organizerName, now, text}], "rewrites": [...]}
//   ics_peer read FILE...    {"FILE": [event, ...], ...}

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/json_writer.hpp"
#include "features/integrations/ics/ics.hpp"

namespace {

using namespace talvenor;
using features::integrations::Attendee;
using features::integrations::CalendarEvent;
using features::integrations::EventAnswer;

// The result is dereferenced unchecked; the literals in this program have to be valid RFC 3339.
common::Timestamp at(std::string_view text) { return *common::parse_rfc3339(text); }

// Keeps an absent value (null) apart from an empty one (""), a difference the attendee names in
// write_cases rely on.
void optional_string(codec::JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// Both modes print events through this function, so the comparing side sees the same keys whether
// an event was written or read.
void write_event(codec::JsonWriter& w, const CalendarEvent& e) {
  w.begin_object();
  w.key("uid");
  w.string(e.uid);
  w.key("summary");
  w.string(e.summary);
  w.key("start");
  w.timestamp(e.start);
  w.key("end");
  w.timestamp(e.end);
  w.key("allDay");
  w.boolean(e.all_day);
  w.key("location");
  optional_string(w, e.location);
  w.key("meetUrl");
  optional_string(w, e.meet_url);
  w.key("organizer");
  optional_string(w, e.organizer);
  w.key("attendees");
  w.begin_array();
  for (const auto& a : e.attendees) {
    w.begin_object();
    w.key("address");
    w.string(a.address);
    w.key("cn");
    optional_string(w, a.cn);
    w.key("partstat");
    // The enum value is used as an index into the table of JSON names, so the order of the names
    // has to follow the values of EventAnswer.
    w.string(codec::EnumTraits<EventAnswer>::names[static_cast<std::size_t>(a.partstat)]);
    w.end_object();
  }
  w.end_array();
  w.key("transparent");
  w.boolean(e.transparent);
  w.end_object();
}

// The organizer's display name is kept beside the event because CalendarEvent holds only the
// address.
struct WriteCase {
  CalendarEvent event;
  std::optional<std::string> organizer_name;
};

// The order matters: rewrite_cases picks writes[3] and writes[4] by position, so add new cases
// after those two.
std::vector<WriteCase> write_cases() {
  std::vector<WriteCase> cases;
  CalendarEvent base;
  base.uid = "u1";
  base.summary = "Hi";
  base.start = at("2024-03-05T09:00:00Z");
  base.end = at("2024-03-05T10:00:00Z");
  base.organizer = "a@x.io";
  base.attendees = {{"a@x.io", "Ann", EventAnswer::Accepted},
                    {"b@x.io", "Bob", EventAnswer::NeedsAction}};
  cases.push_back({base, "Ann"});

  // Puts semicolon, comma, backslash, quotes and both kinds of line break into the text values.
  // The UID is included, as it is escaped like other text.
  auto escapes = base;
  escapes.uid = "u;2,x\\y";
  escapes.summary = "a;b,c\\d\nline two\r\nthree";
  escapes.location = "Room 1, \"B\"; floor\\2";
  escapes.organizer.reset();
  cases.push_back({escapes, std::nullopt});

  auto long_summary = base;
  long_summary.uid = "long";
  long_summary.summary.clear();
  // Each round adds characters of two, four and three octets and a comma, ten octets before
  // escaping. Sixty rounds give 600, so the line is folded many times and the breaks meet
  // characters of different widths.
  for (int i = 0; i < 60; ++i) long_summary.summary += "\u00e9\U0001F600\u4e2d,";
  cases.push_back({long_summary, "\u00c5sa \u00d6berg"});

  // Covers names with quotes, colons and semicolons, an empty name and a missing one.
  auto names = base;
  names.uid = "names";
  names.attendees = {{"c@x.io", "Doe \"JD\": Smith; Jr", EventAnswer::Declined},
                     {"d@x.io", "", EventAnswer::Tentative},
                     {"e@x.io", std::nullopt, EventAnswer::NeedsAction}};
  cases.push_back({names, "Ann: \"A\"; B"});

  auto many = base;
  many.uid = "sixty";
  many.attendees.clear();
  // Every third person has no name, and i = 7, for example, gets a long one with a non-ASCII
  // letter, so the folds fall at varying places. The answers cycle through the values 0 to 3.
  for (int i = 0; i < 60; ++i) {
    Attendee a;
    a.address = "person" + std::to_string(i) + "@acme.test";
    if (i % 3 != 0)
      a.cn = "Person " + std::to_string(i) + (i % 7 == 0 ? " \u00c9mile Zola-Longname" : "");
    a.partstat = static_cast<EventAnswer>(i % 4);
    many.attendees.push_back(std::move(a));
  }
  cases.push_back({many, "Org"});

  // The end of an all-day event is exclusive, so this one covers 5 and 6 March. The link contains
  // a comma and a semicolon, and the location holds the same address without its query.
  auto all_day = base;
  all_day.uid = "all-day";
  all_day.all_day = true;
  all_day.start = at("2024-03-05T00:00:00Z");
  all_day.end = at("2024-03-07T00:00:00Z");
  all_day.meet_url = "https://meet.acme.test/room-42?pwd=a,b;c";
  all_day.transparent = true;
  all_day.location = "https://meet.acme.test/room-42";
  cases.push_back({all_day, std::nullopt});

  // Controls in the link and the addresses are dropped, so nothing is injected.
  auto injected = base;
  injected.uid = "injected";
  injected.meet_url = "https://meet.acme.test/r\r\nATTENDEE:mailto:eve@x.io";
  injected.organizer = "a@x.io\r\nX-INJECTED:1";
  injected.attendees = {{"b@x.io\nX-INJECTED:2", "Bob\r\nX-INJECTED:3", EventAnswer::NeedsAction}};
  cases.push_back({injected, "Ann\nX-INJECTED:4"});
  return cases;
}

// own is the address whose attendee line gets the answer. It need not occur in stored; the result
// then says it was not found.
struct RewriteCase {
  std::string stored;
  std::string own;
  EventAnswer answer;
};

// Bob's address in the first text is folded as "acme." and "test", so it can match only after
// unfolding.
std::vector<RewriteCase> rewrite_cases(const std::vector<WriteCase>& writes) {
  std::vector<RewriteCase> cases;
  // The shape a CalDAV server gives back: properties reordered, parameters sorted and unquoted,
  // LF line ends, a time zone and an alarm.
  cases.push_back(
      {"BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Radicale//NONSGML Radicale Server//EN\n"
       "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
       "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
       "END:STANDARD\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:abc\nDTSTART;TZID=Europe/"
       "Berlin:20240305T090000\n"
       "DTEND;TZID=Europe/Berlin:20240305T100000\nDTSTAMP:20240301T000000Z\n"
       "ATTENDEE;CN=Alice;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT:mailto:alice@acme.test\n"
       "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:mailto:bob@acme.\n"
       " test\nORGANIZER;CN=Alice:mailto:alice@acme.test\nSUMMARY:Plan\\, review\n"
       "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Soon\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\n"
       "END:VCALENDAR\n",
       "bob@acme.test", EventAnswer::Tentative});
  // Differs from the time write_mode passes to the rewrite, 12:34:56, so a renewed DTSTAMP can be
  // told from the stored one.
  auto now = at("2024-03-01T00:00:00Z");
  // The case with sixty attendees, where one line in the middle changes and its neighbours must
  // stay.
  const auto& many = writes[4];
  cases.push_back({features::integrations::write_event_ics(many.event, many.organizer_name, now),
                   "person13@acme.test", EventAnswer::Accepted});
  const auto& names = writes[3];
  cases.push_back({features::integrations::write_event_ics(names.event, names.organizer_name, now),
                   "C@X.IO", EventAnswer::NeedsAction});
  // This address is not among the attendees, which exercises the result with found set to false.
  cases.push_back({features::integrations::write_event_ics(names.event, names.organizer_name, now),
                   "nobody@x.io", EventAnswer::Accepted});
  return cases;
}

// Prints every input next to the text made from it, including the time used, so the comparing side
// needs no table of its own.
int write_mode() {
  auto now = at("2024-03-01T12:34:56Z");
  auto writes = write_cases();
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("events");
  w.begin_array();
  for (const auto& c : writes) {
    w.begin_object();
    w.key("event");
    write_event(w, c.event);
    w.key("organizerName");
    optional_string(w, c.organizer_name);
    w.key("now");
    w.timestamp(now);
    w.key("text");
    w.string(features::integrations::write_event_ics(c.event, c.organizer_name, now));
    w.end_object();
  }
  w.end_array();
  w.key("rewrites");
  w.begin_array();
  for (const auto& c : rewrite_cases(writes)) {
    // The rewrite gets the same time as the events above, and it is repeated in the output for
    // checking DTSTAMP.
    auto r = features::integrations::rewrite_answer_ics(c.stored, c.own, c.answer, now);
    w.begin_object();
    w.key("stored");
    w.string(c.stored);
    w.key("own");
    w.string(c.own);
    w.key("answer");
    // Here the answer is written by partstat_text, while write_event uses the JSON names.
    w.string(features::integrations::partstat_text(c.answer));
    w.key("now");
    w.timestamp(now);
    w.key("text");
    w.string(r.text);
    w.key("found");
    w.boolean(r.found);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::cout << out << "\n";
  return 0;
}

// Files start at argv[2], after the mode. The JSON is printed only at the end, so an unreadable
// file gives exit code 1 and no partial output. With no files the result is an empty object.
int read_mode(int argc, char** argv) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  for (int i = 2; i < argc; ++i) {
    // Binary mode keeps the line ends as they are in the file, which matters for a format based on
    // CR LF.
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path as given is the key, so the caller should name each file once.
    w.key(argv[i]);
    w.begin_array();
    for (const auto& e : features::integrations::parse_ics(text)) write_event(w, e);
    w.end_array();
  }
  w.end_object();
  std::cout << out << "\n";
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for an unreadable file, 2 for a missing or unknown mode.
int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write") return write_mode();
  if (mode == "read") return read_mode(argc, argv);
  std::fprintf(stderr, "usage: ics_peer write | ics_peer read FILE...\n");
  return 2;
}
