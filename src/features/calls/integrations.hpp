#pragma once
// Besides the chat service an account reaches three linked services: its calendar server
// (CalDAV, on the host of its identity issuer), its Drive service and its meeting server. The
// commands reach each through a provider interface; this is the per-account record holding the
// three, built on first use and kept in the core's registry while the account is listed, with the
// meeting status that the meeting-status task keeps and the sidebar reads.
//
//   auto linked = integrations_for_account(*core, account);   // builds once, makes no request
//   if (!(*linked)->meet) → "no Meet server for this account"
//   co_await (*linked)->meet->meeting_token(token, issuer, std::nullopt);
//
// Thread rules: any thread. The registry's lock is the core's and is never held with the
// account-list or preferences lock; each slot of a record has a short lock of its own, never held
// across a wait or a request. A record outlives its registry entry while anyone holds it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "features/integrations/caldav/caldav.hpp"
#include "features/integrations/drive/drive.hpp"
#include "features/integrations/ics/ics.hpp"
#include "features/integrations/meet/meet_client.hpp"
#include "manager/client_core.hpp"
#include "net/http_client.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::calls {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<state::Result<T>>;

using integrations::CalendarEvent;
using integrations::EventAnswer;
using integrations::MeetProvider;

using integrations::BusyPeriod;
using integrations::CalDavDiscovery;
using integrations::FreeBusyResult;

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;
  virtual Task<std::vector<CalendarEvent>> list_events(std::string token, common::Timestamp from,
                                                       common::Timestamp to) const = 0;
  virtual Task<void> create_event(std::string token, CalendarEvent event,
                                  std::optional<std::string> organizer_name) const = 0;
  virtual Task<std::vector<FreeBusyResult>> free_busy(std::string token, std::string organizer,
                                                      std::vector<std::string> attendees,
                                                      common::Timestamp from,
                                                      common::Timestamp to) const = 0;
  virtual Task<void> answer_event(std::string token, std::string uid, common::Timestamp from,
                                  common::Timestamp to, std::string own_address,
                                  EventAnswer answer) const = 0;
};

using integrations::DriveProvider;
using integrations::NotReadyDrive;

// The account's CalDAV server (caldav.hpp), the calendar of its Integrations record.
class CalDavCalendar final : public CalendarProvider, public integrations::CalDavServer {
 public:
  using CalDavServer::CalDavServer;

  Task<std::vector<CalendarEvent>> list_events(std::string token, common::Timestamp from,
                                               common::Timestamp to) const override;
  Task<void> create_event(std::string token, CalendarEvent event,
                          std::optional<std::string> organizer_name) const override;
  Task<std::vector<FreeBusyResult>> free_busy(std::string token, std::string organizer,
                                              std::vector<std::string> attendees,
                                              common::Timestamp from,
                                              common::Timestamp to) const override;
  Task<void> answer_event(std::string token, std::string uid, common::Timestamp from,
                          common::Timestamp to, std::string own_address,
                          EventAnswer answer) const override;
};

using manager::MeetingState;
using manager::NextEvent;

// The meeting end last accepted by the service: never sent, none, or an instant.
struct NeverSent {
  friend bool operator==(NeverSent, NeverSent) = default;
};
using PublishedUntil = std::variant<NeverSent, std::optional<common::Timestamp>>;

class Integrations final : public manager::Integrations {
 public:
  Integrations(std::shared_ptr<CalendarProvider> calendar, std::shared_ptr<DriveProvider> drive,
               std::shared_ptr<MeetProvider> meet)
      : calendar(std::move(calendar)), drive(std::move(drive)), meet(std::move(meet)) {}

  const std::shared_ptr<CalendarProvider> calendar;
  const std::shared_ptr<DriveProvider> drive;
  const std::shared_ptr<MeetProvider> meet;  // null without a meeting server
  const bool drive_ready = false;

  // The meeting state (meeting_state, set_meeting_state) is the core's part of the record.
  PublishedUntil published_until() const;
  void set_published_until(PublishedUntil value);
  std::optional<std::chrono::steady_clock::time_point> next_check() const;
  void set_next_check(std::optional<std::chrono::steady_clock::time_point> at);

 private:
  mutable std::mutex published_mutex_;
  PublishedUntil published_;
  mutable std::mutex next_check_mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_check_;
};

// The account's record, built and registered on first use; UnknownAccount for an unlisted
// account or a managed guest past its lease. A signed-out account gets its record too.
state::Result<std::shared_ptr<Integrations>> integrations_for_account(manager::ClientCore& core,
                                                                      const common::Uuid& account);
// The registered record, never built here.
std::shared_ptr<Integrations> cached_integrations(const manager::ClientCore& core,
                                                  const common::Uuid& account);

// The calendar server's two addresses from the issuer.
std::string caldav_server_origin(const net::ServiceUrl& issuer);
std::string caldav_discovery_url(const net::ServiceUrl& issuer);

}  // namespace talvenor::features::calls
