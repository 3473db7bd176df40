// The calendar readers beside well-known libraries, on what a CalDAV server really sends (Radicale
// 3.1.8's answers, committed under data/): parse_xml with the walk the CalDAV code makes (each
// response's href, getetag and calendar-data) beside libxml2 with the same walk, over a 500-event
// REPORT answer and a 50-calendar listing; parse_ics over those 500 texts and over one text of
// 2,000 events beside libical reading the same properties.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/bench_common.hpp"
#include "features/integrations/ics/ics.hpp"
#include "features/integrations/xml/xml.hpp"

namespace {

using namespace talvenor::features::integrations;

// Binary mode and raw stream iterators keep the bytes exactly as committed, line ends and
// whitespace included. A file that cannot be opened gives an empty string, not an error.
std::string data_file(const char* name) {
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/bench/calendar/data/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read from disk once, at the first call. main's check reaches this through texts(), so the report
// is already in memory when the timed loops ask for it.
const std::string& report() {
  static const std::string text = data_file("report-500-events.xml");
  return text;
}
const std::string& listing() {
  static const std::string text = data_file("listing-50-calendars.xml");
  return text;
}

// The calendar data of the 500 events.
const std::vector<std::string>& texts() {
  // Each text is copied out of the tree, because root is destroyed when the lambda returns and
  // pointers into it would dangle.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    auto root = parse_xml(report());
    for (const auto* data : find_elements(*root, "calendar-data")) out.push_back(data->text);
    return out;
  }();
  return all;
}

// One calendar of 2,000 events: the 500 events four times over, each copy with its own UID.
const std::string& big_text() {
  static const std::string text = [] {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (int copy = 0; copy < 4; ++copy) {
      for (const auto& t : texts()) {
        auto begin = t.find("BEGIN:VEVENT");
        auto end = t.find("END:VEVENT");
        // The 10 is the length of "END:VEVENT", so the slice ends right after that word and leaves
        // its line break behind; the loop adds one back. With begin 40 and end 300 the length is
        // 270, covering positions 40 to 309.
        std::string event = t.substr(begin, end + 10 - begin);
        auto uid = event.find("UID:");
        // The 4 skips past "UID:", so the copy number lands at the front of the value: in copy 2,
        // "UID:abc" becomes "UID:2-abc".
        event.insert(uid + 4, std::to_string(copy) + "-");
        out += event + "\r\n";
      }
    }
    return out + "END:VCALENDAR\r\n";
  }();
  return text;
}

// Returns the summed lengths of the fields found, which makes the walk touch each one and gives
// the benchmark a result to keep. A missing field adds nothing. The document must parse, since
// root is dereferenced directly.
std::size_t ours_walk(const std::string& doc) {
  std::size_t n = 0;
  auto root = parse_xml(doc);
  for (const auto* response : find_elements(*root, "response")) {
    if (auto href = element_href(*response, "response")) n += href->size();
    if (const auto* etag = find_element(*response, "getetag")) n += etag->text.size();
    if (const auto* data = find_element(*response, "calendar-data")) n += data->text.size();
  }
  return n;
}

// Depth-first search through node, its later siblings and their descendants, so the first match in
// document order wins. libxml2 keeps the namespace prefix apart from node->name, so "href" also
// matches an element written with a prefix. A null node, as for an element without children, gives
// nullptr.
xmlNode* first_named(xmlNode* node, const char* name) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) return node;
    if (auto* found = first_named(node->children, name)) return found;
  }
  return nullptr;
}

std::size_t content_size(xmlNode* node) {
  if (!node) return 0;
  // xmlNodeGetContent allocates a new string that the caller owns, hence the xmlFree once it is
  // measured.
  xmlChar* text = xmlNodeGetContent(node);
  std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return n;
}

// Descends until it meets a response and then stops recursing there, leaving the inside to
// first_named. The total is carried through the recursion by reference.
void libxml2_responses(xmlNode* node, std::size_t& n) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(node->name), "response") == 0) {
      n += content_size(first_named(node->children, "href"));
      n += content_size(first_named(node->children, "getetag"));
      n += content_size(first_named(node->children, "calendar-data"));
    } else {
      libxml2_responses(node->children, n);
    }
  }
}

std::size_t libxml2_walk(const std::string& doc) {
  // The name is only a label for the in-memory document, and XML_PARSE_NONET forbids network
  // access. Freeing the tree falls inside the measured time, as does the destruction of root in
  // ours_walk.
  xmlDoc* parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr,
                                 XML_PARSE_NONET);
  std::size_t n = 0;
  libxml2_responses(xmlDocGetRootElement(parsed), n);
  xmlFreeDoc(parsed);
  return n;
}

std::size_t ours_events(const std::string& text) {
  std::size_t n = 0;
  for (const auto& e : parse_ics(text)) {
    // The sum only has to depend on each field; it is not meant to equal libical's. A one-hour
    // event adds 3,600,000,000 here, in microseconds, but 3,600 in libical_events, in seconds.
    n += e.uid.size() + e.summary.size() + static_cast<std::size_t>(e.end.micros - e.start.micros);
    n += e.location.value_or("").size() + e.organizer.value_or("").size() +
         e.meet_url.value_or("").size();
    for (const auto& a : e.attendees)
      n += a.address.size() + a.cn.value_or("").size() + static_cast<int>(a.partstat);
    n += e.transparent;
  }
  return n;
}

// libical's getters return null for a property the event does not have, which counts as zero here.
std::size_t text_size(const char* s) { return s ? std::strlen(s) : 0; }

// libical reading the properties parse_ics reads.
std::size_t libical_events(const std::string& text) {
  std::size_t n = 0;
  // The caller owns the parsed component. The strings the getters return below belong to it, so
  // they are measured but not freed, and the component is released only after the last read.
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  for (icalcomponent* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
       e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    n += text_size(icalcomponent_get_uid(e)) + text_size(icalcomponent_get_summary(e));
    n += static_cast<std::size_t>(icaltime_as_timet(icalcomponent_get_dtend(e)) -
                                  icaltime_as_timet(icalcomponent_get_dtstart(e)));
    n += text_size(icalcomponent_get_location(e));
    if (auto* org = icalcomponent_get_first_property(e, ICAL_ORGANIZER_PROPERTY))
      n += text_size(icalproperty_get_organizer(org));
    // The first/next calls move a cursor stored inside the event itself, so no other property
    // lookup on e may be put in this loop. The parameter lookups are fine because they work on p.
    for (icalproperty* p = icalcomponent_get_first_property(e, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(e, ICAL_ATTENDEE_PROPERTY)) {
      n += text_size(icalproperty_get_attendee(p));
      if (auto* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER))
        n += text_size(icalparameter_get_cn(cn));
      if (auto* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER))
        n += icalparameter_get_partstat(ps);
    }
    if (auto* transp = icalcomponent_get_first_property(e, ICAL_TRANSP_PROPERTY))
      n += icalproperty_get_transp(transp);
  }
  icalcomponent_free(cal);
  return n;
}

void BM_xml_report_ours(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(ours_walk(report()));
}
void BM_xml_report_libxml2(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(libxml2_walk(report()));
}
void BM_xml_listing_ours(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(ours_walk(listing()));
}
void BM_xml_listing_libxml2(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(libxml2_walk(listing()));
}
// One iteration parses the whole set, so the reported time is for 500 texts, not for one.
void BM_ics_500_texts_ours(benchmark::State& s) {
  for (auto _ : s)
    for (const auto& t : texts()) benchmark::DoNotOptimize(ours_events(t));
}
void BM_ics_500_texts_libical(benchmark::State& s) {
  for (auto _ : s)
    for (const auto& t : texts()) benchmark::DoNotOptimize(libical_events(t));
}
void BM_ics_2000_events_ours(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(ours_events(big_text()));
}
void BM_ics_2000_events_libical(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(libical_events(big_text()));
}

// These names are the strings that main pairs up, so a renamed benchmark has to be renamed there
// too.
BENCHMARK(BM_xml_report_ours);
BENCHMARK(BM_xml_report_libxml2);
BENCHMARK(BM_xml_listing_ours);
BENCHMARK(BM_xml_listing_libxml2);
BENCHMARK(BM_ics_500_texts_ours);
BENCHMARK(BM_ics_500_texts_libical);
BENCHMARK(BM_ics_2000_events_ours);
BENCHMARK(BM_ics_2000_events_libical);

}  // namespace

int main(int argc, char** argv) {
  // Besides guarding the input, this fills the cached report, texts and big text before anything
  // is timed. The second test, 4 copies of 500 events, is reached only when the first count is
  // right.
  if (texts().size() != 500 || parse_ics(big_text()).size() != 2000) {
    std::fprintf(stderr, "calendar bench: the committed answers do not hold 500 events\n");
    return 1;
  }
  // Goals: ours at most 0.5 times libxml2's CPU time, at most 0.35 times libical's.
  return talvenor::bench::run_with_ratios(
      argc, argv,
      {{"BM_xml_report_ours", {"BM_xml_report_libxml2", 2.0}},
       {"BM_xml_listing_ours", {"BM_xml_listing_libxml2", 2.0}},
       {"BM_ics_500_texts_ours", {"BM_ics_500_texts_libical", 1 / 0.35}},
       {"BM_ics_2000_events_ours", {"BM_ics_2000_events_libical", 1 / 0.35}}});
}
