#pragma once
// The account's CalDAV calendar, on the host of its identity issuer: one request function that
// every CalDAV request goes through (bearer token, 20 s limit, redirects followed by hand and kept
// on the server, 4 MiB bodies), the discovery of the user's event calendar and schedule outbox
// (cached once found), the calendar-query REPORT behind listing and answering events, the PUT of
// a new event, and the free/busy request to the outbox.
//
//   CalDavServer server(ex, origin, origin + "/.well-known/caldav", http);
//   auto events = co_await caldav_list_events(server, token, from, to);
//   co_await caldav_answer_event(server, token, uid, from, to, "bob@acme.test",
//                                EventAnswer::Tentative);
//
// The token is never kept: each operation gets it from its caller and puts it, marked sensitive,
// into every request it makes; no error text holds it.
//
// Thread rules: any number of tasks may use one server at once. Only the discovery cache is
// shared; its asynchronous lock is held across the discovery requests and nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/detail/async_lock.hpp"
#include "common/time.hpp"
#include "features/integrations/ics/ics.hpp"
#include "features/integrations/xml/xml.hpp"
#include "net/http_client.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::integrations {

template <class T>
using CalDavTask = boost::asio::awaitable<state::Result<T>>;

inline constexpr std::uint64_t kCalDavBodyLimit = 4194304;
inline constexpr std::chrono::seconds kCalDavTimeout{20};
inline constexpr int kCalDavSends = 4;  // the first and at most three redirected ones

struct BusyPeriod {
  common::Timestamp start;
  common::Timestamp end;
  friend bool operator==(const BusyPeriod&, const BusyPeriod&) = default;
};

struct FreeBusyResult {
  std::string address;  // ASCII lower case
  std::vector<BusyPeriod> busy;
  bool known = false;  // the server could look the person up
  friend bool operator==(const FreeBusyResult&, const FreeBusyResult&) = default;
};

struct CalDavDiscovery {
  std::string calendar_url;               // ends in "/"
  std::optional<std::string> outbox_url;  // the schedule outbox
};

struct CalDavResponse {
  unsigned status = 0;
  // UTF-8: a character split by a line fold joined again, other ill-formed sequences replaced by
  // U+FFFD.
  std::string body;
};

// One resource of a calendar-query answer.
struct CalendarObject {
  std::string href;                 // absolute
  std::optional<std::string> etag;  // verbatim, quotes kept
  std::string data;
};

using CalDavHeaders = std::vector<std::pair<std::string, std::string>>;

class CalDavServer {
 public:
  CalDavServer(const boost::asio::any_io_executor& ex, std::string server_origin,
               std::string discovery_url, std::shared_ptr<net::HttpClient> client)
      : server_origin(std::move(server_origin)),
        discovery_url(std::move(discovery_url)),
        client(std::move(client)),
        discovery_lock(ex) {}

  const std::string server_origin;  // scheme, host and port of the issuer
  const std::string discovery_url;  // the issuer with its path, then "/.well-known/caldav"
  // Never follows redirects itself, so that they reach caldav_send.
  const std::shared_ptr<net::HttpClient> client;
  // Discovery makes requests while it holds this lock; filled once, never emptied.
  mutable account::detail::AsyncLock discovery_lock;
  mutable std::optional<CalDavDiscovery> discovery;  // under discovery_lock
};

// ---- requests and discovery ----

CalDavTask<CalDavResponse> caldav_send(const CalDavServer& server, std::string method,
                                       std::string url, CalDavHeaders headers,
                                       std::optional<std::string> body, std::string token);
// (207, the parsed root) or (another status, none).
CalDavTask<std::pair<unsigned, std::optional<XmlElement>>> caldav_propfind(
    const CalDavServer& server, std::string url, std::string token, std::string depth,
    std::string properties);
// An absolute path on the origin, or a URL that begins with the origin and then "/".
state::Result<std::string> resolve_caldav_href(std::string_view origin, std::string_view href);
CalDavTask<CalDavDiscovery> caldav_discover(const CalDavServer& server, std::string token);

// ---- events ----

std::string calendar_query_body(common::Timestamp from, common::Timestamp to);
// The resources of a calendar-query answer, in document order.
state::Result<std::vector<CalendarObject>> read_calendar_objects(std::string_view origin,
                                                                 const XmlElement& root);
// "<uid>.ics" for a short plain UID, else 32 hex digits of its SHA-256 and ".ics".
std::string caldav_resource_name(std::string_view uid);

CalDavTask<std::vector<CalendarObject>> caldav_calendar_query(const CalDavServer& server,
                                                              std::string token,
                                                              common::Timestamp from,
                                                              common::Timestamp to);
// The events that overlap the window, sorted by start (stable).
CalDavTask<std::vector<CalendarEvent>> caldav_list_events(const CalDavServer& server,
                                                          std::string token,
                                                          common::Timestamp from,
                                                          common::Timestamp to);
// Never overwrites: an existing resource of the name is "an event with this UID exists".
CalDavTask<void> caldav_create_event(const CalDavServer& server, std::string token,
                                     CalendarEvent event,
                                     std::optional<std::string> organizer_name);
// Sets the own attendee's status; a resource changed meanwhile is read again once.
CalDavTask<void> caldav_answer_event(const CalDavServer& server, std::string token,
                                     std::string uid, common::Timestamp from,
                                     common::Timestamp to, std::string own_address,
                                     EventAnswer answer);

// ---- free/busy ----

std::string free_busy_request(std::string_view uid, common::Timestamp now, common::Timestamp from,
                              common::Timestamp to, std::string_view organizer,
                              const std::vector<std::string>& attendees);
// FREEBUSY periods of a calendar-data text, in text order, each with start < end.
std::vector<BusyPeriod> read_busy_periods(std::string_view calendar_data);
// One result per address, in order, filled from the schedule answer's responses.
std::vector<FreeBusyResult> read_schedule_response(const XmlElement& root,
                                                   const std::vector<std::string>& addresses);
CalDavTask<std::vector<FreeBusyResult>> caldav_free_busy(const CalDavServer& server,
                                                         std::string token, std::string organizer,
                                                         std::vector<std::string> addresses,
                                                         common::Timestamp from,
                                                         common::Timestamp to);

}  // namespace talvenor::features::integrations
