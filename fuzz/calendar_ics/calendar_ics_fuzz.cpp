// parse_ics on arbitrary bytes never crashes; every event it reads that our writer can express
// reads back equal after writing; the answer rewrite of valid UTF-8 never writes a physical line
// over 75 octets.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.hpp"
#include "features/integrations/ics/ics.hpp"

namespace {

using namespace talvenor::features::integrations;

bool has_control(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool is_midnight(talvenor::common::Timestamp t) {
  constexpr std::int64_t kDay = 86'400'000'000;
  return ((t.micros % kDay) + kDay) % kDay == 0;
}

// Events whose every field the writer puts down as it stands: the UID is written escaped but read
// verbatim, a carriage return in a text is not kept (a CR LF is written as a line break, a final CR
// is taken for the line end), controls leave links and addresses, quotes and C1 controls leave
// names, an all-day event is written as dates.
bool writable(const CalendarEvent& e) {
  if (e.uid.find_first_of("\\;,") != std::string::npos || has_control(e.uid)) return false;
  if (e.summary.find('\r') != std::string::npos) return false;
  if (e.location && e.location->find('\r') != std::string::npos) return false;
  if (e.meet_url && has_control(*e.meet_url)) return false;
  if (e.organizer && has_control(*e.organizer)) return false;
  if (e.all_day && (!is_midnight(e.start) || !is_midnight(e.end))) return false;
  if ((e.start.micros | e.end.micros) % 1'000'000 != 0) return false;
  if (!talvenor::common::is_valid_utf8(e.uid + e.summary + e.location.value_or("") +
                                       e.meet_url.value_or(""))) {
    return false;
  }
  for (const auto& a : e.attendees) {
    if (has_control(a.address) || !talvenor::common::is_valid_utf8(a.address)) return false;
    if (a.cn && (quote_ics_param(*a.cn) != "\"" + *a.cn + "\"" ||
                 !talvenor::common::is_valid_utf8(*a.cn))) {
      return false;
    }
  }
  return true;
}

void check_line_lengths(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) std::abort();  // every line ends in CR LF
    if (end - start > 75) std::abort();
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = parse_ics(text);
  talvenor::common::Timestamp now{1'709'251'200'000'000};
  for (const auto& e : events) {
    if (!writable(e)) continue;
    auto again = parse_ics(write_event_ics(e, "Name", now));
    if (again.size() != 1 || again[0] != e) std::abort();
  }
  if (talvenor::common::is_valid_utf8(text)) {
    std::string own = "a@x.io";
    if (!events.empty() && !events[0].attendees.empty()) own = events[0].attendees[0].address;
    auto r = rewrite_answer_ics(text, own, EventAnswer::Tentative, now);
    check_line_lengths(r.text);
  }
  return 0;
}
