#pragma once
// The calendar commands: reading and setting the user's answer to an invitation (named by its
// UID and the card's start and end), planning a meeting from a channel (the event with its
// invitations in the user's calendar, optionally a meeting link, and an event card in the
// channel), and the busy times of a channel's people. All reach the account's CalDAV calendar
// through its Integrations record with the identity access token.
//
//   auto answer = co_await core_event_answer(core, account, uid, starts, ends);  // none: no answer
//   auto planned = co_await core_schedule_meeting(core, account, channel, std::move(draft));
//   std::string json = write_meeting_scheduled_view(*planned);
//
// Thread rules: coroutines on the core's executor. Look-ups take and release the core's locks;
// none is held across a request. The token and the meeting link are passed on, never logged.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "features/calls/integrations.hpp"
#include "manager/client_core.hpp"
#include "model/rest/ui.hpp"
#include "model/user.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::calls {

template <class T>
using CalendarTask = boost::asio::awaitable<state::Result<T>>;

// What follows the UUID and the at sign in the UID of every meeting this client plans.
inline constexpr std::string_view kMeetingUidDomain = "talvenor.morquel";
inline constexpr std::size_t kMaxMeetingAttendees = 50;
inline constexpr std::size_t kMaxMeetingTitle = 255;  // characters
inline constexpr std::int64_t kMaxFreeBusyRange = 2678400000000;  // 31 days, in microseconds

// From the card's start to the later of its end and one microsecond after its start.
common::Timestamp event_search_end(common::Timestamp starts_at, common::Timestamp ends_at);

CalendarTask<std::optional<EventAnswer>> core_event_answer(std::shared_ptr<manager::ClientCore> core,
                                                           common::Uuid account, std::string uid,
                                                           common::Timestamp starts_at,
                                                           common::Timestamp ends_at);
CalendarTask<void> core_respond_to_event(std::shared_ptr<manager::ClientCore> core,
                                         common::Uuid account, std::string uid,
                                         common::Timestamp starts_at, common::Timestamp ends_at,
                                         EventAnswer answer);

struct MeetingPlan {
  std::string title;
  common::Timestamp starts_at;
  common::Timestamp ends_at;
  std::vector<common::Uuid> attendees;
  bool with_meet = false;
};

struct MeetingScheduledView {
  std::string uid;
  std::optional<std::string> meet_url;
  common::Uuid message_key;
};
std::string write_meeting_scheduled_view(const MeetingScheduledView& view);

CalendarTask<MeetingScheduledView> core_schedule_meeting(std::shared_ptr<manager::ClientCore> core,
                                                         common::Uuid account,
                                                         common::Uuid channel, MeetingPlan plan);

struct FreeBusyPerson {
  model::rest::PersonView user;
  std::string email;  // as the user record has it
  bool known = false;
  std::vector<BusyPeriod> busy;
  friend bool operator==(const FreeBusyPerson&, const FreeBusyPerson&) = default;
};

struct FreeBusyView {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Timestamp from;
  common::Timestamp to;
  std::vector<FreeBusyPerson> people;
};
std::string write_free_busy_view(const FreeBusyView& view);

// The account's e-mail in ASCII lower case; UnknownAccount for an unlisted account or a managed
// guest past its lease.
state::Result<std::string> account_own_email(const manager::ClientCore& core,
                                             const common::Uuid& account);
// Users and people side by side, up to the shorter list; each row's data from the first result
// whose address equals the user's e-mail with ASCII case ignored.
std::vector<FreeBusyPerson> attach_busy_times(const std::vector<model::User>& users,
                                              const std::vector<model::rest::PersonView>& people,
                                              const std::vector<FreeBusyResult>& results);

CalendarTask<FreeBusyView> core_free_busy(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, common::Uuid channel,
                                          common::Timestamp from, common::Timestamp to);

}  // namespace talvenor::features::calls
