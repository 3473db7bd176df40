/*
 * Calendar operations are forwarded to the CalDAV client, with the calendar object itself serving
 * as the server description. The rest manages the per-account record: two status slots, each
 * behind its own mutex, and a find-or-build step that assembles the calendar, drive and meeting
 * providers from the account's environment and registers the result in the core. Building makes no
 * request; network traffic starts when a provider is used.
 */
#include "features/calls/integrations.hpp"

#include "net/service_url.hpp"
#include "state/environment.hpp"

namespace talvenor::features::calls {

using state::CoreError;

// The provider's operations are the CalDAV client's, on this record's server.
Task<std::vector<CalendarEvent>> CalDavCalendar::list_events(std::string token,
                                                             common::Timestamp from,
                                                             common::Timestamp to) const {
  // This and the three operations below are plain functions, not coroutines: they return the
  // client's awaitable directly. Since *this is handed on, a caller should keep the calendar alive
  // until that awaitable finishes, as check_meeting_status does through its linked pointer.
  return integrations::caldav_list_events(*this, std::move(token), from, to);
}
Task<void> CalDavCalendar::create_event(std::string token, CalendarEvent event,
                                        std::optional<std::string> organizer_name) const {
  return integrations::caldav_create_event(*this, std::move(token), std::move(event),
                                           std::move(organizer_name));
}
Task<std::vector<FreeBusyResult>> CalDavCalendar::free_busy(std::string token,
                                                            std::string organizer,
                                                            std::vector<std::string> attendees,
                                                            common::Timestamp from,
                                                            common::Timestamp to) const {
  return integrations::caldav_free_busy(*this, std::move(token), std::move(organizer),
                                        std::move(attendees), from, to);
}
Task<void> CalDavCalendar::answer_event(std::string token, std::string uid,
                                        common::Timestamp from, common::Timestamp to,
                                        std::string own_address, EventAnswer answer) const {
  return integrations::caldav_answer_event(*this, std::move(token), std::move(uid), from, to,
                                           std::move(own_address), answer);
}

// Returns a copy, so the lock ends with the call. A new record holds NeverSent, the variant's
// first alternative, which differs from an accepted "no meeting".
PublishedUntil Integrations::published_until() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}
void Integrations::set_published_until(PublishedUntil value) {
  std::lock_guard lock(published_mutex_);
  published_ = value;
}
// None means the account is due for a check now; the status task clears the slot to force one.
std::optional<std::chrono::steady_clock::time_point> Integrations::next_check() const {
  std::lock_guard lock(next_check_mutex_);
  return next_check_;
}
void Integrations::set_next_check(std::optional<std::chrono::steady_clock::time_point> at) {
  std::lock_guard lock(next_check_mutex_);
  next_check_ = at;
}

// Keeps what precedes the path: with path_start at 22, the first 22 characters.
std::string caldav_server_origin(const net::ServiceUrl& issuer) {
  return issuer.url.substr(0, issuer.path_start);
}

// Appended to the whole issuer URL, so a path in the issuer stays in front, unlike in the origin
// above.
std::string caldav_discovery_url(const net::ServiceUrl& issuer) {
  return net::concat_strs(issuer.url, "/.well-known/caldav");
}

state::Result<std::shared_ptr<Integrations>> integrations_for_account(
    manager::ClientCore& core, const common::Uuid& account) {
  if (auto found = cached_integrations(core, account)) return found;
  // The lease-checked copy of the record; the list lock is released when it returns.
  auto record = core.find_active_account(account);
  if (!record) return std::unexpected(std::move(record).error());
  const std::shared_ptr<net::HttpClient>& http = core.http_client();
  // Stays null when the environment names no meeting server; core_start_call turns that into its
  // kNoMeetServer error.
  std::shared_ptr<MeetProvider> meet;
  if (auto server = state::meeting_server_url(record->environment))
    meet = std::make_shared<integrations::MeetClient>(std::move(*server), http);
  const net::ServiceUrl& issuer = record->environment.issuer;
  auto calendar = std::make_shared<CalDavCalendar>(
      core.executor(), caldav_server_origin(issuer), caldav_discovery_url(issuer), http);
  auto built = std::make_shared<Integrations>(std::move(calendar),
                                              std::make_shared<NotReadyDrive>(), std::move(meet));
  // Of two concurrent builds, the first registered wins and both callers get it.
  auto kept = core.integrations().add(account, std::move(built));
  // The registry hands back the base type. The unchecked downcast, here and in
  // cached_integrations, relies on registered records being this derived class; registering
  // another type would make it undefined behaviour.
  return std::static_pointer_cast<Integrations>(std::move(kept));
}

std::shared_ptr<Integrations> cached_integrations(const manager::ClientCore& core,
                                                  const common::Uuid& account) {
  // A null pointer passes through the cast as null, so callers must test the result.
  return std::static_pointer_cast<Integrations>(core.integrations().find(account));
}

}  // namespace talvenor::features::calls
