#pragma once
// Our own iCalendar layer: the reader that turns a CalDAV resource's calendar data into events,
// the value functions the free/busy reader shares, the event document we store when scheduling a
// meeting, and the rewrite of a stored event that records the user's answer.
//
// The reader understands VEVENT components only, reads every date-time as UTC wall time (a TZID
// is never consulted, a floating time not converted) and never fails: what it cannot read it
// skips. The writers always end lines in CR LF and fold them at 75 octets, never inside a
// character.
//
//   auto events = parse_ics(calendar_data);
//   std::string body = write_event_ics(event, "Ann", now_micros());
//   auto [text, found] = rewrite_answer_ics(stored, "bob@acme.test", EventAnswer::Tentative, now);
//
// Plain functions without state: safe from any task or thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "common/time.hpp"

namespace talvenor::features::integrations {

// An attendee's participation status. In JSON the bare name ("accepted") or a one-key map whose
// value is null ({"accepted": null}).
enum class EventAnswer { NeedsAction, Accepted, Declined, Tentative };

// "NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE".
std::string_view partstat_text(EventAnswer answer);

struct Attendee {
  std::string address;            // normalized: trimmed, ASCII lower case, without "mailto:"
  std::optional<std::string> cn;  // the CN parameter without its surrounding quotes
  EventAnswer partstat = EventAnswer::NeedsAction;
  friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct CalendarEvent {
  std::string uid;      // verbatim
  std::string summary;  // unescaped
  common::Timestamp start;
  common::Timestamp end;  // DTEND, or computed from DURATION or the start
  bool all_day = false;
  std::optional<std::string> location;   // unescaped, absent when empty
  std::optional<std::string> meet_url;   // a CONFERENCE URI, else a LOCATION that is a meeting link
  std::optional<std::string> organizer;  // normalized
  std::vector<Attendee> attendees;
  bool transparent = false;  // does not block time
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

std::vector<CalendarEvent> parse_ics(std::string_view text);

// Line handling shared with the free/busy reader: folds removed, lines split at line feeds, each
// line's trailing carriage returns dropped.
std::string unfold_ics(std::string_view text);
std::vector<std::string_view> ics_lines(std::string_view unfolded);

struct ContentLine {
  std::string_view name_and_params;
  std::string_view value;
};
// Splits at the first ":" outside double quotes; none without one.
std::optional<ContentLine> split_content_line(std::string_view line);
// The property name of a content line's first part, ASCII upper case.
std::string ics_property_name(std::string_view name_and_params);
std::optional<std::string> ics_param(std::string_view name_and_params, std::string_view name);

std::string unescape_ics_text(std::string_view text);
std::optional<common::Timestamp> parse_ics_datetime(std::string_view value, bool date_only);
// Microseconds; none for negative, month or year durations and anything malformed.
std::optional<std::int64_t> parse_ics_duration(std::string_view value);
std::string normalize_calendar_address(std::string_view value);

std::string escape_ics_text(std::string_view text);
std::string quote_ics_param(std::string_view text);
// Appends the line folded at 75 octets, followed by CR LF.
void fold_ics_line(std::string& out, std::string_view line);
// The text without U+0000 to U+001F and U+007F: what an address or link from outside may hold
// before it goes into a written line.
std::string without_controls(std::string_view s);
// YYYYMMDDTHHMMSSZ, the fraction dropped.
std::string format_ics_utc(common::Timestamp t);

std::string write_event_ics(const CalendarEvent& event,
                            std::optional<std::string_view> organizer_name, common::Timestamp now);

struct AnswerRewrite {
  std::string text;
  bool found = false;  // an ATTENDEE line of the own address was rewritten
};
AnswerRewrite rewrite_answer_ics(std::string_view stored, std::string_view own_address,
                                 EventAnswer answer, common::Timestamp now);

}  // namespace talvenor::features::integrations

template <>
struct talvenor::codec::EnumTraits<talvenor::features::integrations::EventAnswer> {
  static constexpr std::string_view name = "EventAnswer";
  static constexpr std::array<std::string_view, 4> names = {"needsAction", "accepted", "declined",
                                                            "tentative"};
};
