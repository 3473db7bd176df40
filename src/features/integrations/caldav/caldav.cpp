/*
 * Reads and changes a user's calendar over CalDAV and asks the server when other people are busy.
 * Each operation first gets the calendar and outbox URLs from caldav_discover, which finds them
 * with a chain of PROPFIND requests and keeps them in the server object under its lock. The
 * operation then sends its own REPORT, PUT or POST through caldav_send, which settles redirects,
 * sign-in failures and text encoding, so callers only judge the remaining statuses. URLs that the
 * server hands back pass through resolve_caldav_href before they are used. XML answers are parsed
 * into elements, and the iCalendar text inside them into events or busy periods.
 */
#include "features/integrations/caldav/caldav.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "common/uuid.hpp"

namespace talvenor::features::integrations {

using common::Timestamp;
using state::CoreError;

namespace {

constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kCalendarType = "text/calendar; charset=utf-8";

// Works on the ASCII range alone, independent of the locale, so the octets of multi-byte UTF-8
// characters pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The sizes are compared first because std::equal is given no end for b and would otherwise read
// past it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Tab is accepted besides the printable range, and an empty string passes. caldav_send uses this
// to refuse a Location value with control or non-ASCII octets.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The octets a UTF-8 lead byte announces, or 0 for a byte that leads no sequence.
std::size_t sequence_length(unsigned char b) {
  // 0xC0, 0xC1 and everything above 0xF4 never occur in well-formed UTF-8, so they announce
  // nothing. ASCII also gives 0, since a single octet cannot be split by a fold.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the iCalendar line fold (a line break, then a space or a tab) at pos, or 0.
std::size_t fold_at(std::string_view s, std::size_t pos) {
  // "\r\n" and a space give 3, "\n" and a tab give 2. A lone "\r" is not taken as a line break.
  std::size_t n = 0;
  if (s.substr(pos).starts_with("\r\n")) {
    n = 2;
  } else if (pos < s.size() && s[pos] == '\n') {
    n = 1;
  }
  // A line break at the very end of the text, or one followed by any other character, ends a
  // content line and must not be joined over.
  if (n == 0 || pos + n >= s.size() || (s[pos + n] != ' ' && s[pos + n] != '\t')) return 0;
  return n + 1;
}

// The character that starts at `at` when line folds split it: its octets joined, and the end of
// its last octet. Writers that fold at 75 octets without regard to characters leave such splits,
// which unfolding mends, but only while the octets are still there.
std::optional<std::pair<std::string, std::size_t>> character_across_folds(std::string_view s,
                                                                          std::size_t at) {
  // The caller must pass an index inside s. For example, with the octets C3, CR, LF, space, A9 and
  // `at` 0, two octets are wanted; the fold of 3 moves pos from 1 to 4, A9 is added, and the
  // result is the character C3 A9 with the end 5.
  const std::size_t want = sequence_length(static_cast<unsigned char>(s[at]));
  if (want == 0) return std::nullopt;
  std::string joined(1, s[at]);
  std::size_t pos = at + 1;
  bool folded = false;
  while (joined.size() < want) {
    // At most one fold is skipped before each octet; a second one directly after it fails the
    // continuation test below.
    if (std::size_t fold = fold_at(s, pos)) {
      pos += fold;
      folded = true;
    }
    if (pos >= s.size() || !is_continuation(static_cast<unsigned char>(s[pos])))
      return std::nullopt;
    joined += s[pos++];
  }
  // Without a fold there was nothing to mend, so the sequence is left to the caller as ill-formed.
  // The check of the joined octets also refuses overlong forms and surrogates, which the lead byte
  // and continuation tests alone let through.
  if (!folded || !common::is_valid_utf8(joined)) return std::nullopt;
  return std::pair(std::move(joined), pos);
}

// Returns well-formed text unchanged. Otherwise it copies valid characters, joins those split by a
// fold and puts one replacement character for each other failed decode. This has to happen before
// the text is unfolded, because a half character replaced on each side of a fold could no longer
// be joined.
std::string lossy_utf8(std::string body) {
  if (common::is_valid_utf8(body)) return body;
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t at = pos;
    // Moves pos past what it consumed, also on failure, which is what keeps the loop going
    // forward; `at` remembers where the character began.
    auto c = common::utf8_decode(body, pos);
    if (c.valid) {
      out.append(body, at, pos - at);
    } else if (auto split = character_across_folds(body, at)) {
      out += split->first;
      // Replaces the position the failed decode left, so the rest of the split character is not
      // read again. The fold itself is dropped from the output, and the line simply runs on.
      pos = split->second;
    } else {
      common::append_utf8(out, common::kReplacementChar);
    }
  }
  return out;
}

// Other 3xx statuses, such as 304, are not followed and reach the caller as ordinary answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimmed(std::string_view s) { return common::trim_white_space(s); }

CoreError xml_failure(const XmlError& e) { return CoreError::protocol("caldav: " + xml_error_text(e)); }

// Adds without wrapping round. Overflow needs both operands to have the same sign, so the sign of
// micros tells which limit was passed; the result is then brought into the range a Timestamp may
// hold.
Timestamp clamp_add(Timestamp t, std::int64_t micros) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(t.micros, micros, &sum))
    sum = micros > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  return {std::clamp(sum, common::kTimestampMin, common::kTimestampMax)};
}

// A calendar's supported components name VEVENT, or are not listed at all.
bool takes_events(const XmlElement& response) {
  // A missing list means the server made no restriction, while a list that is present but has no
  // VEVENT entry, even an empty one, rules the calendar out.
  const XmlElement* set = find_element(response, "supported-calendar-component-set");
  if (!set) return true;
  for (const XmlElement* comp : find_elements(*set, "comp")) {
    auto name = std::find_if(comp->attributes.begin(), comp->attributes.end(),
                             [](const XmlAttribute& a) { return a.name == "name"; });
    if (name != comp->attributes.end() && iequals(name->value, "VEVENT")) return true;
  }
  return false;
}

// Ordinary collections also have a resourcetype, so the calendar element inside it is what counts.
bool is_calendar(const XmlElement& response) {
  const XmlElement* type = find_element(response, "resourcetype");
  return type && find_element(*type, "calendar");
}

// Serves only the comparison in discover_uncached, so that "/cal/default" and "/cal/default/" are
// treated alike. A text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Asks the discovery URL first and the root of the origin second, and returns the principal's URL
// from the first that names one. An empty optional means that both answered but neither did.
CalDavTask<std::optional<std::string>> find_principal(const CalDavServer& server,
                                                      const std::string& token) {
  const std::array<std::string, 2> candidates = {server.discovery_url, server.server_origin + "/"};
  for (const std::string& candidate : candidates) {
    auto found = co_await caldav_propfind(server, candidate, token, "0",
                                          "<d:current-user-principal/>");
    // A failed request ends the search, and so does a 401 or 403, which caldav_send reports as an
    // error. Another status, such as 404, or an answer without the property only moves on to the
    // next candidate.
    if (!found) co_return std::unexpected(std::move(found).error());
    if (found->first != 207 || !found->second) continue;
    auto href = element_href(*found->second, "current-user-principal");
    if (!href) continue;
    auto url = resolve_caldav_href(server.server_origin, *href);
    // A principal outside the origin is an error, not a reason to try the next candidate.
    if (!url) co_return std::unexpected(std::move(url).error());
    co_return std::move(*url);
  }
  co_return std::optional<std::string>{};
}

// Follows the chain from principal to calendar home to the calendars in it, each step using the
// URL the one before it found. Nothing is stored here; caldav_discover keeps the result only if
// the whole chain succeeds.
CalDavTask<CalDavDiscovery> discover_uncached(const CalDavServer& server,
                                              const std::string& token) {
  auto principal = co_await find_principal(server, token);
  if (!principal) co_return std::unexpected(std::move(principal).error());
  if (!*principal) co_return std::unexpected(CoreError::protocol("caldav: no current-user-principal"));

  // Depth 0 asks about the principal alone, and one request fetches both the home and the outbox.
  auto props = co_await caldav_propfind(server, **principal, token, "0",
                                        "<c:calendar-home-set/><c:schedule-outbox-URL/>");
  if (!props) co_return std::unexpected(std::move(props).error());
  if (props->first != 207 || !props->second)
    co_return std::unexpected(CoreError::protocol("caldav: principal not readable"));
  auto home_href = element_href(*props->second, "calendar-home-set");
  if (!home_href) co_return std::unexpected(CoreError::protocol("caldav: no calendar-home-set"));
  auto home = resolve_caldav_href(server.server_origin, *home_href);
  if (!home) co_return std::unexpected(std::move(home).error());
  CalDavDiscovery found;
  // A server without an outbox still has a usable calendar, so its absence is not an error; only
  // caldav_free_busy needs it later.
  if (auto outbox = element_href(*props->second, "schedule-outbox-URL")) {
    auto url = resolve_caldav_href(server.server_origin, *outbox);
    if (!url) co_return std::unexpected(std::move(url).error());
    found.outbox_url = std::move(*url);
  }

  // Depth 1 covers the home collection and its direct children. The home itself may be among the
  // responses and drops out below unless it is marked as a calendar.
  auto listing = co_await caldav_propfind(
      server, *home, token, "1",
      "<d:resourcetype/><d:displayname/><c:supported-calendar-component-set/>");
  if (!listing) co_return std::unexpected(std::move(listing).error());
  if (listing->first != 207 || !listing->second)
    co_return std::unexpected(CoreError::protocol("caldav: calendar home not readable"));
  std::vector<std::string> candidates;
  for (const XmlElement* response : find_elements(*listing->second, "response")) {
    if (!is_calendar(*response) || !takes_events(*response)) continue;
    const XmlElement* href = find_element(*response, "href");
    if (!href) continue;
    auto url = resolve_caldav_href(server.server_origin, href->text);
    // One matching calendar with an address outside the origin fails the whole discovery, even if
    // other calendars would do.
    if (!url) co_return std::unexpected(std::move(url).error());
    candidates.push_back(std::move(*url));
  }
  if (candidates.empty())
    co_return std::unexpected(CoreError::protocol("caldav: no calendar for events"));
  // Prefers the first calendar whose last path segment is "default"; without one, the first in
  // document order is used.
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const std::string& url) {
    const std::string bare = without_trailing_slashes(url);
    return bare.size() >= 8 && bare.ends_with("/default");
  });
  found.calendar_url = chosen != candidates.end() ? *chosen : candidates.front();
  // Resource names are appended directly to this URL, so ".../default" must become ".../default/"
  // for "a.ics" to land inside the calendar.
  if (!found.calendar_url.ends_with('/')) found.calendar_url += '/';
  co_return found;
}

CoreError put_failure(unsigned status) {
  return CoreError::network(fmt::format("caldav: PUT gave HTTP {}", status));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// Sends one request and follows its redirects. The text arguments are taken by value because they
// must live in the coroutine across its suspensions; `server` is a reference and must outlive the
// task. Any final status other than 401 and 403 comes back as a response, so each caller has to
// judge errors such as 404 or 500 itself.
CalDavTask<CalDavResponse> caldav_send(const CalDavServer& server, std::string method,
                                       std::string url, CalDavHeaders headers,
                                       std::optional<std::string> body, std::string token) {
  for (int sends = 1;; ++sends) {
    // The request is built anew on each pass from url, headers and body, which is why these are
    // copied and not moved. Method and body stay the same after every kind of redirect, so a
    // redirected PUT is still a PUT with its text.
    net::HttpRequest req;
    req.method = net::http::string_to_verb(method);
    req.url = url;
    req.set_header("Authorization", "Bearer " + token, true);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCalDavTimeout);
    for (const auto& [name, value] : headers) req.set_header(name, value);
    req.body = body;
    auto sent = co_await server.client->send(req);
    if (!sent) co_return std::unexpected(CoreError::network(sent.error().message));
    const unsigned status = sent->status();
    if (is_redirect(status)) {
      auto location = sent->header("location");
      if (!location || !visible_ascii(*location))
        co_return std::unexpected(CoreError::protocol("caldav: redirect without location"));
      // The target is checked before the next pass, since that pass sends the bearer token to it.
      auto next = resolve_caldav_href(server.server_origin, *location);
      if (!next) co_return std::unexpected(std::move(next).error());
      url = std::move(*next);
      // Tested after a redirect answer, so with a limit of 4 the fourth request is still sent and
      // only a redirect in reply to it fails.
      if (sends == kCalDavSends)
        co_return std::unexpected(CoreError::protocol("caldav: too many redirects"));
      continue;
    }
    auto text = co_await net::read_body_limited(*sent, kCalDavBodyLimit);
    if (!text) co_return std::unexpected(CoreError::from_account(std::move(text).error()));
    // Turned into the sign-in error here for all operations, so no caller sees 401 or 403 as a
    // status.
    if (status == 401 || status == 403) co_return std::unexpected(CoreError::sign_in_required());
    co_return CalDavResponse{status, lossy_utf8(std::move(*text))};
  }
}

// Wraps `properties` in a propfind body. That text goes in as raw XML, unescaped, and must use the
// prefixes d and c declared in the body.
CalDavTask<std::pair<unsigned, std::optional<XmlElement>>> caldav_propfind(
    const CalDavServer& server, std::string url, std::string token, std::string depth,
    std::string properties) {
  std::string body =
      R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)";
  body += properties;
  body += "</d:prop></d:propfind>";
  CalDavHeaders headers = {{"Depth", std::move(depth)}, {"Content-Type", std::string(kXmlType)}};
  auto sent = co_await caldav_send(server, "PROPFIND", std::move(url), std::move(headers),
                                   std::move(body), std::move(token));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  std::pair<unsigned, std::optional<XmlElement>> out{sent->status, std::nullopt};
  // Only a 207 answer is expected to hold a multistatus document, so the body of any other status
  // is not parsed and cannot cause an XML error.
  if (sent->status != 207) co_return out;
  auto root = parse_xml(sent->body);
  if (!root) co_return std::unexpected(xml_failure(root.error()));
  out.second = std::move(*root);
  co_return out;
}

state::Result<std::string> resolve_caldav_href(std::string_view origin, std::string_view href) {
  href = trimmed(href);
  // A reference that starts with "//" names a host of its own, so it is not a path on this origin.
  if (href.starts_with('/') && !href.starts_with("//")) return std::string(origin) += href;
  if (href.size() > origin.size() && href.starts_with(origin) && href[origin.size()] == '/')
    return std::string(href);
  return std::unexpected(
      CoreError::protocol(fmt::format("caldav: {} is not on the mail server", href)));
}

CalDavTask<CalDavDiscovery> caldav_discover(const CalDavServer& server, std::string token) {
  // Tasks that arrive during the first discovery wait here and then find the cache filled, so the
  // requests are not made twice. The guard is released when this coroutine ends, before the caller
  // sends its own request.
  auto guard = co_await server.discovery_lock.lock();
  if (server.discovery) co_return *server.discovery;
  auto found = co_await discover_uncached(server, token);
  // A failure leaves the cache empty, and the next operation tries the discovery again.
  if (!found) co_return std::unexpected(std::move(found).error());
  server.discovery = *found;
  co_return std::move(*found);
}

// ---- events ----

std::string calendar_query_body(Timestamp from, Timestamp to) {
  // Asks for the etag along with the data, because caldav_answer_event needs it to write a
  // resource back. The time-range filter sits inside VEVENT, so the server selects resources by
  // their events.
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"><c:time-range start="{}" end="{}"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)",
      format_ics_utc(from), format_ics_utc(to));
}

state::Result<std::vector<CalendarObject>> read_calendar_objects(std::string_view origin,
                                                                 const XmlElement& root) {
  std::vector<CalendarObject> out;
  for (const XmlElement* response : find_elements(root, "response")) {
    const XmlElement* href = find_element(*response, "href");
    const XmlElement* data = find_element(*response, "calendar-data");
    // A response without an address or without calendar text has nothing to read and is passed
    // over, while an address off the origin fails the whole answer.
    if (!href || !data || trimmed(data->text).empty()) continue;
    CalendarObject object;
    if (const XmlElement* etag = find_element(*response, "getetag"))
      object.etag = std::string(trimmed(etag->text));
    auto url = resolve_caldav_href(origin, href->text);
    if (!url) return std::unexpected(std::move(url).error());
    object.href = std::move(*url);
    object.data = data->text;
    out.push_back(std::move(object));
  }
  return out;
}

// Maps a UID to the same name every time, so creating an event with the same UID again addresses
// the same resource.
std::string caldav_resource_name(std::string_view uid) {
  // These characters can stand in a URL path unescaped. A UID such as "a1-b2" gives "a1-b2.ics";
  // one with "@" or "/", an empty one or one over 200 characters is hashed instead.
  const bool plain =
      !uid.empty() && uid.size() <= 200 && std::all_of(uid.begin(), uid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
      });
  if (plain) return fmt::format("{}.ics", uid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  EVP_Digest(uid.data(), uid.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(36);
  // Uses the first 16 of the 32 digest octets, two hex digits each; with ".ics" that makes the 36
  // characters reserved above.
  for (std::size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out += ".ics";
}

// Fetches the calendar resources the server matches to the window, as raw text with their etags.
// Both listing and answering events start from here.
CalDavTask<std::vector<CalendarObject>> caldav_calendar_query(const CalDavServer& server,
                                                              std::string token, Timestamp from,
                                                              Timestamp to) {
  auto found = co_await caldav_discover(server, token);
  if (!found) co_return std::unexpected(std::move(found).error());
  CalDavHeaders headers = {{"Depth", "1"}, {"Content-Type", std::string(kXmlType)}};
  auto sent = co_await caldav_send(server, "REPORT", found->calendar_url, std::move(headers),
                                   calendar_query_body(from, to), std::move(token));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // A calendar query answers with a multistatus document, so even another 2xx status counts as a
  // failure.
  if (sent->status != 207)
    co_return std::unexpected(
        CoreError::network(fmt::format("caldav: REPORT gave HTTP {}", sent->status)));
  auto root = parse_xml(sent->body);
  if (!root) co_return std::unexpected(xml_failure(root.error()));
  co_return read_calendar_objects(server.server_origin, *root);
}

// Turns the matched resources into single events. One resource can hold several, and the server
// selects whole resources, so each event is tested against the window again.
CalDavTask<std::vector<CalendarEvent>> caldav_list_events(const CalDavServer& server,
                                                          std::string token, Timestamp from,
                                                          Timestamp to) {
  auto objects = co_await caldav_calendar_query(server, std::move(token), from, to);
  if (!objects) co_return std::unexpected(std::move(objects).error());
  std::vector<CalendarEvent> out;
  for (const CalendarObject& object : *objects)
    for (CalendarEvent& event : parse_ics(object.data))
      if (from < event.end && event.start < to) out.push_back(std::move(event));
  // Events with the same start keep the order in which the server sent them.
  std::stable_sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.start < b.start;
  });
  co_return out;
}

CalDavTask<void> caldav_create_event(const CalDavServer& server, std::string token,
                                     CalendarEvent event,
                                     std::optional<std::string> organizer_name) {
  auto found = co_await caldav_discover(server, token);
  if (!found) co_return std::unexpected(std::move(found).error());
  std::string url = found->calendar_url + caldav_resource_name(event.uid);
  std::optional<std::string_view> name;
  // Only a view of organizer_name, which stays valid because the parameter lives in the
  // coroutine's own frame.
  if (organizer_name) name = *organizer_name;
  std::string body = write_event_ics(event, name, common::now_micros());
  // "If-None-Match: *" lets the server store the text only if nothing exists at this URL;
  // otherwise it answers 412, which becomes the duplicate UID error below.
  CalDavHeaders headers = {{"Content-Type", std::string(kCalendarType)}, {"If-None-Match", "*"}};
  auto sent = co_await caldav_send(server, "PUT", std::move(url), std::move(headers),
                                   std::move(body), std::move(token));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (is_success(sent->status)) co_return state::Result<void>{};
  if (sent->status == 412)
    co_return std::unexpected(CoreError::invalid("an event with this UID exists"));
  co_return std::unexpected(put_failure(sent->status));
}

// Reads the event, changes the own attendee's answer in its text and writes it back, provided the
// resource is still the one that was read. The window must cover the event, or it is reported as
// not found.
CalDavTask<void> caldav_answer_event(const CalDavServer& server, std::string token,
                                     std::string uid, Timestamp from, Timestamp to,
                                     std::string own_address, EventAnswer answer) {
  // A 412 means the resource changed between the query and the PUT. The second pass queries again,
  // so it works on the new text and etag; a second 412 ends in the error after the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto objects = co_await caldav_calendar_query(server, token, from, to);
    if (!objects) co_return std::unexpected(std::move(objects).error());
    // Searches by the UID inside the text, not by resource name, since other programs may name
    // their resources differently.
    auto object = std::find_if(objects->begin(), objects->end(), [&](const CalendarObject& o) {
      auto events = parse_ics(o.data);
      return std::any_of(events.begin(), events.end(),
                         [&](const CalendarEvent& e) { return e.uid == uid; });
    });
    if (object == objects->end())
      co_return std::unexpected(CoreError::invalid("event not found in the calendar"));
    // Edits the stored text instead of writing a new one from the parsed event. `found` is false
    // when the own address is not among the attendees, and then nothing is sent.
    auto rewritten = rewrite_answer_ics(object->data, own_address, answer, common::now_micros());
    if (!rewritten.found)
      co_return std::unexpected(CoreError::invalid("not invited to this event"));
    CalDavHeaders headers = {{"Content-Type", std::string(kCalendarType)}};
    // Ties the PUT to the version just read. If the server gave no etag, the PUT carries no
    // condition.
    if (object->etag) headers.emplace_back("If-Match", *object->etag);
    auto sent = co_await caldav_send(server, "PUT", object->href, std::move(headers),
                                     std::move(rewritten.text), token);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    if (is_success(sent->status)) co_return state::Result<void>{};
    // Only a changed resource is worth another pass; other statuses fail at once.
    if (sent->status != 412) co_return std::unexpected(put_failure(sent->status));
  }
  co_return std::unexpected(CoreError::network("caldav: the event keeps changing"));
}

// ---- free/busy ----

std::string free_busy_request(std::string_view uid, Timestamp now, Timestamp from, Timestamp to,
                              std::string_view organizer,
                              const std::vector<std::string>& attendees) {
  std::string out = fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//morquel//Talvenor//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VFREEBUSY\r\nUID:{}\r\nDTSTAMP:{}\r\nDTSTART:{}\r\nDTEND:{}\r\n",
      uid, format_ics_utc(now), format_ics_utc(from), format_ics_utc(to));
  // Control characters are removed before folding, so a line break inside an address cannot start
  // a property of its own. Folding then splits lines that grow too long.
  fold_ics_line(out, "ORGANIZER:mailto:" + without_controls(organizer));
  for (const std::string& a : attendees) fold_ics_line(out, "ATTENDEE:mailto:" + without_controls(a));
  out += "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
  return out;
}

std::vector<BusyPeriod> read_busy_periods(std::string_view calendar_data) {
  std::vector<BusyPeriod> out;
  // A long FREEBUSY line may be folded in the middle of a period, so unfolding comes first. The
  // lines below are views into this string, which must therefore outlive the loop.
  const std::string unfolded = unfold_ics(calendar_data);
  for (std::string_view line : ics_lines(unfolded)) {
    auto content = split_content_line(line);
    if (!content || ics_property_name(content->name_and_params) != "FREEBUSY") continue;
    auto type = ics_param(content->name_and_params, "FBTYPE");
    // Only periods marked FREE are left out. A line without FBTYPE counts as busy, and so does any
    // other type, such as BUSY-TENTATIVE.
    if (type && iequals(*type, "FREE")) continue;
    std::string_view rest = content->value;
    // Takes the comma-separated periods one by one. For the last one find gives npos, substr then
    // takes all that remains, and the loop ends after it.
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      const std::size_t slash = piece.find('/');
      if (slash != std::string_view::npos) {
        auto start = parse_ics_datetime(piece.substr(0, slash), false);
        std::string_view second = piece.substr(slash + 1);
        // A blank second half makes find_first_not_of return npos, which std::min turns into the
        // size, so lead is empty instead of substr throwing.
        std::string_view lead = second.substr(std::min(second.size(),
                                                       second.find_first_not_of(" \t")));
        std::optional<Timestamp> end;
        // The second half is either a duration or an end time. "20250101T090000Z/PT30M" has a
        // duration and ends at 09:30, the same as "20250101T090000Z/20250101T093000Z".
        if (start && (lead.starts_with('P') || lead.starts_with('+'))) {
          if (auto d = parse_ics_duration(second)) end = clamp_add(*start, *d);
        } else if (start) {
          end = parse_ics_datetime(second, false);
        }
        // A period that cannot be parsed, is empty or runs backwards is dropped alone; the others
        // on its line still count.
        if (start && end && *start < *end) out.push_back({*start, *end});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<FreeBusyResult> read_schedule_response(const XmlElement& root,
                                                   const std::vector<std::string>& addresses) {
  std::vector<FreeBusyResult> out;
  out.reserve(addresses.size());
  // Each address starts as unknown and without periods, so one that the server's answer does not
  // mention keeps that state.
  for (const std::string& a : addresses) out.push_back({lower_ascii(a), {}, false});
  for (const XmlElement* response : find_elements(root, "response")) {
    const XmlElement* recipient = find_element(*response, "recipient");
    const XmlElement* href = recipient ? find_element(*recipient, "href") : nullptr;
    if (!href) continue;
    // Must come out in the same form as the lower-case addresses in out, because the two are
    // compared exactly below.
    const std::string address = normalize_calendar_address(href->text);
    const XmlElement* status = find_element(*response, "request-status");
    const std::string_view status_text = status ? trimmed(status->text) : std::string_view{};
    // Status codes starting with "2." mean success: "2.0;Success" passes and "3.7;Invalid calendar
    // user" does not. A missing status counts as failure.
    const bool ok = status_text.size() >= 2 && status_text.starts_with("2.");
    auto result = std::find_if(out.begin(), out.end(),
                               [&](const FreeBusyResult& r) { return r.address == address; });
    // A recipient that was not asked about is ignored.
    if (result == out.end()) continue;
    result->known = ok;
    if (!ok) continue;
    const XmlElement* data = find_element(*response, "calendar-data");
    // A success without calendar data means the person is known and has no busy periods, which
    // differs from unknown.
    result->busy = data ? read_busy_periods(data->text) : std::vector<BusyPeriod>{};
    // Orders by start and then by end. Overlapping periods are kept as they are and not merged.
    std::sort(result->busy.begin(), result->busy.end(), [](const BusyPeriod& a, const BusyPeriod& b) {
      return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
  }
  return out;
}

// Asks about all addresses in one request and matches the answer back to them, so the results
// follow the order of `addresses`.
CalDavTask<std::vector<FreeBusyResult>> caldav_free_busy(const CalDavServer& server,
                                                         std::string token, std::string organizer,
                                                         std::vector<std::string> addresses,
                                                         Timestamp from, Timestamp to) {
  // With nobody to ask about, neither discovery nor a request is made.
  if (addresses.empty()) co_return std::vector<FreeBusyResult>{};
  auto found = co_await caldav_discover(server, token);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!found->outbox_url)
    co_return std::unexpected(CoreError::invalid("the mail server offers no free/busy"));
  // Each request gets a new UID, since it is a question of its own and not an update of an earlier
  // one.
  std::string body = free_busy_request(common::to_string(common::new_uuid_v7()),
                                       common::now_micros(), from, to, organizer, addresses);
  CalDavHeaders headers = {{"Content-Type", std::string(kCalendarType)}};
  auto sent = co_await caldav_send(server, "POST", *found->outbox_url, std::move(headers),
                                   std::move(body), std::move(token));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  // Any 2xx status is accepted here; failures for single people are found in the answer's own
  // status texts, not in the HTTP status.
  if (!is_success(sent->status))
    co_return std::unexpected(
        CoreError::network(fmt::format("caldav: free/busy gave HTTP {}", sent->status)));
  auto root = parse_xml(sent->body);
  if (!root) co_return std::unexpected(xml_failure(root.error()));
  co_return read_schedule_response(*root, addresses);
}

}  // namespace talvenor::features::integrations
