/*
 * Reading runs in stages: parse_ics unfolds the whole text, splits it into lines and gives the
 * properties of each VEVENT to read_property, which collects them in an OpenEvent until finish
 * settles the end time and meeting link. Writing goes the other way, from escaped or filtered
 * values to lines folded by fold_ics_line. rewrite_answer_ics joins both halves, copying a stored
 * text line by line while replacing the time stamp and the user's own ATTENDEE line. The views
 * from ics_lines and split_content_line point into the unfolded string, which must outlive them.
 */
#include "features/integrations/ics/ics.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace talvenor::features::integrations {
namespace {

using common::Timestamp;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kDayMicros = 86'400 * kMicrosPerSecond;
// Counts the space that opens a continuation line, but not the closing CR LF.
constexpr std::size_t kFoldOctets = 75;

// Works on single bytes and without the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// True for an empty string as well, so callers have to fix the length themselves;
// parse_ics_datetime passes pieces of exactly 8 and 6 characters.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view first_piece(std::string_view name_and_params) {
  return name_and_params.substr(0, name_and_params.find(';'));
}

// Calls f on every ";" piece after the property name.
template <class F>
void for_each_param(std::string_view name_and_params, F&& f) {
  auto semi = name_and_params.find(';');
  while (semi != std::string_view::npos) {
    // For "X;A=1;B=2" f gets "A=1" and then "B=2". When no further semicolon is found, semi
    // becomes npos, which both takes the whole tail as the last piece and ends the loop.
    auto rest = name_and_params.substr(semi + 1);
    semi = rest.find(';');
    f(rest.substr(0, semi));
    name_and_params = rest;
  }
}

EventAnswer answer_from_partstat(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) c = ascii_upper(c);
  if (upper == "ACCEPTED") return EventAnswer::Accepted;
  if (upper == "DECLINED") return EventAnswer::Declined;
  if (upper == "TENTATIVE") return EventAnswer::Tentative;
  // Values without a counterpart here, such as DELEGATED, count as not answered.
  return EventAnswer::NeedsAction;
}

std::int64_t clamp_timestamp(std::int64_t v) {
  return std::clamp(v, common::kTimestampMin, common::kTimestampMax);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}


// The event being read and the values that only serve to finish it.
struct OpenEvent {
  CalendarEvent event;
  bool has_start = false;
  // The end and the duration wait here because properties may come in any order and DTSTART may
  // follow them; finish chooses between them.
  std::optional<Timestamp> end;
  std::optional<std::int64_t> duration;
  // Kept apart from event.meet_url so that finish can prefer it over a link in the location,
  // whichever line came first.
  std::optional<std::string> conference;
};

// Applies one unfolded line to the open event. A second SUMMARY replaces the first, while ATTENDEE
// lines add up; unknown names and lines without a separator change nothing.
void read_property(OpenEvent& open, std::string_view line) {
  auto content = split_content_line(line);
  if (!content) return;
  auto params = content->name_and_params;
  auto value = content->value;
  auto name = ics_property_name(params);
  auto value_param = ics_param(params, "VALUE");
  bool date_flag = value_param && iequals(*value_param, "DATE");
  auto& e = open.event;
  if (name == "UID") {
    e.uid = std::string(value);
  } else if (name == "SUMMARY") {
    e.summary = unescape_ics_text(value);
  } else if (name == "DTSTART") {
    auto start = parse_ics_datetime(value, date_flag);
    // A later DTSTART that cannot be read clears the flag again, and finish then drops the event.
    open.has_start = start.has_value();
    if (start) e.start = *start;
    // Eight characters can only be a bare date such as 20240131, so the event counts as all-day
    // even without VALUE=DATE.
    e.all_day = date_flag || common::trim_white_space(value).size() == 8;
  } else if (name == "DTEND") {
    open.end = parse_ics_datetime(value, date_flag || common::trim_white_space(value).size() == 8);
  } else if (name == "DURATION") {
    open.duration = parse_ics_duration(value);
  } else if (name == "LOCATION") {
    auto location = unescape_ics_text(value);
    // An empty LOCATION also removes the one an earlier line set.
    if (location.empty()) {
      e.location.reset();
    } else {
      e.location = std::move(location);
    }
  } else if (name == "ORGANIZER") {
    e.organizer = normalize_calendar_address(value);
  } else if (name == "ATTENDEE") {
    Attendee a;
    a.address = normalize_calendar_address(value);
    a.cn = ics_param(params, "CN");
    auto partstat = ics_param(params, "PARTSTAT");
    a.partstat = partstat ? answer_from_partstat(*partstat) : EventAnswer::NeedsAction;
    e.attendees.push_back(std::move(a));
  } else if (name == "CONFERENCE") {
    // The scheme is matched case-sensitively. Other URIs, such as a tel: number, are passed over
    // and leave an earlier link in place.
    if (value.size() >= 8 && value.starts_with("https://")) open.conference = std::string(value);
  } else if (name == "TRANSP") {
    // Any other value, OPAQUE included, means the event blocks time.
    e.transparent = iequals(common::trim_white_space(value), "TRANSPARENT");
  }
}

// Completes an event at its END:VEVENT; false when it has no readable start.
bool finish(OpenEvent& open) {
  if (!open.has_start) return false;
  auto& e = open.event;
  // DTEND wins over DURATION, which wins over the defaults. With neither, an all-day event on
  // 20240131 ends at midnight on 20240201, and a timed event ends at its own start.
  if (open.end) {
    e.end = *open.end;
  } else if (open.duration) {
    // The sum has to saturate before it is clamped: a wrapped sum could land inside the valid
    // range, where the clamp would not notice it.
    e.end.micros = clamp_timestamp(saturating_add(e.start.micros, *open.duration));
  } else if (e.all_day) {
    e.end.micros = clamp_timestamp(saturating_add(e.start.micros, kDayMicros));
  } else {
    e.end = e.start;
  }
  if (open.conference) {
    e.meet_url = std::move(open.conference);
  } else if (e.location && e.location->size() >= 8 && e.location->starts_with("https://") &&
             e.location->find("meet") != std::string::npos) {
    // Copied, not moved, because the event keeps its location too.
    e.meet_url = e.location;
  }
  return true;
}

// Removes each occurrence of from, which must not be empty or the search would never advance.
// Copying the kept stretches into a new string avoids shifting the tail for every match, and text
// joined by a removal is not searched again.
void replace_all(std::string& s, std::string_view from) {
  auto pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  while (pos != std::string::npos) {
    out.append(s, done, pos - done);
    done = pos + from.size();
    pos = s.find(from, done);
  }
  out.append(s, done);
  s = std::move(out);
}

// The quotes keep a ";", ":" or "," in the name from ending the parameter early.
std::string cn_part(std::string_view name) { return ";CN=" + quote_ics_param(name); }

}  // namespace

// Addresses and links come from the meeting server and the service's user records; a line break
// in one would add properties to the stored event, and no valid address or URL holds a control.
std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare as
    // negative and be dropped as controls.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out += c;
  }
  return out;
}

std::string_view partstat_text(EventAnswer answer) {
  switch (answer) {
    case EventAnswer::NeedsAction:
      return "NEEDS-ACTION";
    case EventAnswer::Accepted:
      return "ACCEPTED";
    case EventAnswer::Declined:
      return "DECLINED";
    case EventAnswer::Tentative:
      return "TENTATIVE";
  }
  // Reached only by a value outside the enumerators.
  return "NEEDS-ACTION";
}

std::string unfold_ics(std::string_view text) {
  std::string s(text);
  // The forms with CR go first. Were "\n " removed before "\r\n ", the CR would stay behind in the
  // middle of the joined line. A character that a fold had split is whole again afterwards.
  for (std::string_view fold : {"\r\n ", "\r\n\t", "\n ", "\n\t"}) replace_all(s, fold);
  return s;
}

// Blank lines inside the text are kept as empty views, but a final line feed adds none:
// "A\r\n\r\nB\r\n" gives "A", "" and "B".
std::vector<std::string_view> ics_lines(std::string_view unfolded) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < unfolded.size()) {
    auto nl = unfolded.find('\n', pos);
    auto line =
        unfolded.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::optional<ContentLine> split_content_line(std::string_view line) {
  // Colons inside quotes belong to a parameter: ORGANIZER;CN="A: B":mailto:x splits after the
  // closing quote and leaves "mailto:x" as the value.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == ':' && !quoted) {
      return ContentLine{line.substr(0, i), line.substr(i + 1)};
    }
  }
  return std::nullopt;
}

std::string ics_property_name(std::string_view name_and_params) {
  std::string name(first_piece(name_and_params));
  for (auto& c : name) c = ascii_upper(c);
  return name;
}

std::optional<std::string> ics_param(std::string_view name_and_params, std::string_view name) {
  std::optional<std::string> found;
  for_each_param(name_and_params, [&](std::string_view piece) {
    // The walk over the parameters cannot be stopped, so pieces after the first match are ignored
    // here.
    if (found) return;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || !iequals(piece.substr(0, eq), name)) return;
    auto v = piece.substr(eq + 1);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    found = std::string(v);
  });
  return found;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A backslash and its follower are consumed together, so an escaped backslash before an "n"
  // yields a backslash and an "n", not a line feed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the very end has nothing to escape and is dropped.
    if (++i == text.size()) break;
    // The escaped character is copied whole, so a backslash before a multi-byte character keeps it.
    out += (text[i] == 'n' || text[i] == 'N') ? '\n' : text[i];
  }
  return out;
}

std::optional<Timestamp> parse_ics_datetime(std::string_view value, bool date_only) {
  auto v = common::trim_white_space(value);
  std::string_view date;
  std::string_view time = "000000";
  if (date_only) {
    if (v.size() < 8) return std::nullopt;
    // A UTF-8 continuation byte at index 8 means that cutting after eight bytes would split a
    // character.
    if (v.size() > 8 && (static_cast<unsigned char>(v[8]) & 0xC0) == 0x80) return std::nullopt;
    date = v.substr(0, 8);
  } else if (v.size() == 8) {
    date = v;
  } else {
    auto t = v.find('T');
    // The least that fits is eight date digits, the "T" and six time digits. Whatever follows,
    // such as a "Z", is not looked at.
    if (t != 8 || v.size() < 15) return std::nullopt;
    date = v.substr(0, 8);
    time = v.substr(9, 6);
  }
  if (!all_digits(date) || !all_digits(time)) return std::nullopt;
  // 20240131T093000 becomes 2024-01-31T09:30:00Z. Only digits are checked here; whether month, day
  // and time exist is left to the RFC 3339 parser.
  auto text =
      fmt::format("{}-{}-{}T{}:{}:{}Z", date.substr(0, 4), date.substr(4, 2), date.substr(6, 2),
                  time.substr(0, 2), time.substr(2, 2), time.substr(4, 2));
  auto t = common::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// Adds up number and unit pairs: P1DT2H30M is 86,400 + 7,200 + 1,800 = 95,400 seconds, returned as
// 95,400,000,000 microseconds.
std::optional<std::int64_t> parse_ics_duration(std::string_view value) {
  auto v = common::trim_white_space(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (!v.starts_with('P')) return std::nullopt;
  v.remove_prefix(1);
  std::int64_t total = 0;
  std::int64_t number = 0;
  bool have_digits = false;
  bool number_overflow = false;
  bool time = false;
  std::size_t pos = 0;
  while (pos < v.size()) {
    auto c = common::utf8_decode(v, pos);
    if (c.cp == 'T') {
      time = true;
      continue;
    }
    if (c.cp >= '0' && c.cp <= '9') {
      have_digits = true;
      if (__builtin_mul_overflow(number, 10, &number) ||
          __builtin_add_overflow(number, static_cast<std::int64_t>(c.cp - '0'), &number)) {
        // The refusal can wait: have_digits is set, so both the next unit letter and the end of
        // the text return none.
        number_overflow = true;
      }
      continue;
    }
    // Refuses a unit without a number, as in "PD".
    if (!have_digits || number_overflow) return std::nullopt;
    std::int64_t unit;
    switch (c.cp) {
      case 'W':
        unit = 604'800;
        break;
      case 'D':
        unit = 86'400;
        break;
      case 'H':
        unit = 3'600;
        break;
      case 'M':
        unit = 60;
        break;
      case 'S':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    bool time_unit = c.cp == 'H' || c.cp == 'M' || c.cp == 'S';
    // Weeks and days must stand before the "T", hours, minutes and seconds after it. This is also
    // what refuses months: the "M" in P1M comes before any "T".
    if (time_unit != time) return std::nullopt;
    std::int64_t add;
    // The unit in microseconds is at most 604,800,000,000 and cannot overflow by itself; only the
    // product with number and the running total need the check.
    if (__builtin_mul_overflow(number, unit * kMicrosPerSecond, &add) ||
        __builtin_add_overflow(total, add, &total)) {
      return std::nullopt;
    }
    number = 0;
    have_digits = false;
  }
  // Digits left without a unit, as in "PT15", make the value malformed.
  if (have_digits) return std::nullopt;
  return total;
}

std::string normalize_calendar_address(std::string_view value) {
  std::string out(common::trim_white_space(value));
  // Lowering comes before the prefix test, so "MAILTO:" is removed as well.
  for (auto& c : out) c = ascii_lower(c);
  if (out.starts_with("mailto:")) out.erase(0, 7);
  return out;
}

std::string escape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        // A lone CR ends a line for calendar servers as well (Radicale does so): written as it is,
        // the rest of the text would become a property of its own.
        out += "\\n";
        // Skips the LF of a CR LF pair, so that the pair becomes one escaped line break and not
        // two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string quote_ics_param(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = common::utf8_decode(text, pos);
    // A quoted parameter has no escape for a double quote, so quotes are left out together with
    // controls. Ill-formed bytes are copied as they are.
    if (c.valid && (c.cp == '"' || common::is_control(c.cp))) continue;
    out.append(text.substr(at, pos - at));
  }
  out += '"';
  return out;
}

// The line must not hold line breaks of its own. For 100 ASCII characters the first 75 go out,
// then CR LF, a space and the other 25. An empty line yields just CR LF.
void fold_ics_line(std::string& out, std::string_view line) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t at = pos;
    // Past ASCII a character is its whole UTF-8 sequence, or one ill-formed byte.
    if (static_cast<unsigned char>(line[pos]) < 0x80) {
      ++pos;
    } else {
      (void)common::utf8_decode(line, pos);
    }
    std::size_t octets = pos - at;
    // Tested before the character is written: at 74 octets a two-byte character moves whole to the
    // next line.
    if (count + octets > kFoldOctets) {
      out += "\r\n ";
      // The space just written already takes one octet of the new line.
      count = 1;
    }
    out.append(line.substr(at, octets));
    count += octets;
  }
  out += "\r\n";
}

std::string format_ics_utc(Timestamp t) {
  auto text = common::format_rfc3339(t);
  // The first 19 characters reach up to the seconds: 2024-01-31T09:30:00 turns into
  // 20240131T093000 once the dashes and colons are dropped.
  auto full = common::rfc3339_text_as_str(text).substr(0, 19);
  std::string out;
  out.reserve(16);
  for (char c : full) {
    if ((c >= '0' && c <= '9') || c == 'T') out += c;
  }
  out += 'Z';
  return out;
}

std::vector<CalendarEvent> parse_ics(std::string_view text) {
  auto unfolded = unfold_ics(text);
  std::vector<CalendarEvent> events;
  std::optional<OpenEvent> open;
  // Counts components nested in the event. Properties are read only at depth 0; otherwise the
  // DURATION or ATTENDEE of a VALARM would be taken for the event's own.
  std::size_t depth = 0;
  for (auto line : ics_lines(unfolded)) {
    if (iequals(line, "BEGIN:VEVENT")) {
      // An event still open at this point is discarded, as is one whose END:VEVENT never comes.
      open.emplace();
      depth = 0;
      continue;
    }
    // Skips what lies outside events, such as the DTSTART lines of a VTIMEZONE.
    if (!open) continue;
    if (istarts_with(line, "BEGIN:")) {
      ++depth;
    } else if (iequals(line, "END:VEVENT")) {
      if (finish(*open)) events.push_back(std::move(open->event));
      open.reset();
    } else if (istarts_with(line, "END:")) {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      read_property(*open, line);
    }
  }
  return events;
}

std::string write_event_ics(const CalendarEvent& event,
                            std::optional<std::string_view> organizer_name, Timestamp now) {
  std::string out;
  out.reserve(512 + 128 * event.attendees.size());
  out += "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//morquel//Talvenor//EN\r\nBEGIN:VEVENT\r\n";
  fold_ics_line(out, "UID:" + escape_ics_text(event.uid));
  out += "DTSTAMP:" + format_ics_utc(now) + "\r\n";
  if (event.all_day) {
    // The first eight characters of the UTC form are the date, so the time of day is lost for
    // all-day events.
    out += "DTSTART;VALUE=DATE:" + format_ics_utc(event.start).substr(0, 8) + "\r\n";
    out += "DTEND;VALUE=DATE:" + format_ics_utc(event.end).substr(0, 8) + "\r\n";
  } else {
    out += "DTSTART:" + format_ics_utc(event.start) + "\r\n";
    out += "DTEND:" + format_ics_utc(event.end) + "\r\n";
  }
  fold_ics_line(out, "SUMMARY:" + escape_ics_text(event.summary));
  if (event.location) fold_ics_line(out, "LOCATION:" + escape_ics_text(*event.location));
  if (event.meet_url) {
    // A URI is not a text value, so its commas and semicolons stay unescaped; only controls are
    // taken out.
    fold_ics_line(out, "CONFERENCE;VALUE=URI;FEATURE=VIDEO;LABEL=Morquel Meet:" +
                           without_controls(*event.meet_url));
  }
  if (event.transparent) out += "TRANSP:TRANSPARENT\r\n";
  if (event.organizer) {
    std::string line = "ORGANIZER";
    if (organizer_name) line += cn_part(*organizer_name);
    line += ":mailto:" + without_controls(*event.organizer);
    fold_ics_line(out, line);
  }
  for (const auto& a : event.attendees) {
    std::string line = "ATTENDEE";
    if (a.cn) line += cn_part(*a.cn);
    line += ";ROLE=REQ-PARTICIPANT;PARTSTAT=";
    line += partstat_text(a.partstat);
    // A reply is requested only from attendees who have not answered yet.
    if (a.partstat == EventAnswer::NeedsAction) line += ";RSVP=TRUE";
    line += ":mailto:" + without_controls(a.address);
    fold_ics_line(out, line);
  }
  out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return out;
}

// Expects own_address without "mailto:" or surrounding white space; case does not matter. Every
// matching ATTENDEE line is changed, also across several VEVENTs. With no match found stays false,
// though the text still gets the new DTSTAMP.
AnswerRewrite rewrite_answer_ics(std::string_view stored, std::string_view own_address,
                                 EventAnswer answer, Timestamp now) {
  auto unfolded = unfold_ics(stored);
  AnswerRewrite result;
  result.text.reserve(unfolded.size() + 64);
  for (auto line : ics_lines(unfolded)) {
    auto content = split_content_line(line);
    // Lines without a separator, blank ones included, are passed on and not dropped.
    if (!content) {
      fold_ics_line(result.text, line);
      continue;
    }
    auto name = first_piece(content->name_and_params);
    if (iequals(name, "DTSTAMP")) {
      fold_ics_line(result.text, "DTSTAMP:" + format_ics_utc(now));
      continue;
    }
    if (iequals(name, "ATTENDEE") &&
        iequals(normalize_calendar_address(content->value), own_address)) {
      std::string out = "ATTENDEE";
      for_each_param(content->name_and_params, [&](std::string_view piece) {
        auto key = piece.substr(0, piece.find('='));
        // The old status and the reply request go, and the other parameters keep their order:
        // ";CN=X;PARTSTAT=NEEDS-ACTION;RSVP=TRUE" becomes ";CN=X;PARTSTAT=ACCEPTED" for an
        // accepted answer.
        if (iequals(key, "PARTSTAT") || iequals(key, "RSVP")) return;
        out += ';';
        out += piece;
      });
      out += ";PARTSTAT=";
      out += partstat_text(answer);
      out += ':';
      // The stored value is written back, not the normalized form used for the comparison, so its
      // spelling survives.
      out += content->value;
      fold_ics_line(result.text, out);
      result.found = true;
      continue;
    }
    fold_ics_line(result.text, line);
  }
  return result;
}

}  // namespace talvenor::features::integrations
