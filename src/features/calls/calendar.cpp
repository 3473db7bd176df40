/*
 * Answers calendar invitations, schedules meetings and collects free/busy times for a channel's
 * people. Each command first resolves the account, its access token and its linked integrations,
 * and then talks to the calendar; local failures are returned before any calendar request.
 * Scheduling goes on to post an event card into the channel, with the uid tying the card to the
 * calendar event. Commands that change the calendar wake the meeting status once they have
 * succeeded. Commands hold the core by shared pointer, which keeps it alive while they are
 * suspended.
 */
#include "features/calls/calendar.hpp"

#include <algorithm>

#include "codec/json_writer.hpp"
#include "common/unicode.hpp"
#include "features/calls/calls.hpp"
#include "features/calls/meeting_status.hpp"
#include "features/calls/people.hpp"
#include "features/channels/lookups.hpp"
#include "features/messages/commands.hpp"
#include "views/records.hpp"

namespace talvenor::features::calls {

using common::Timestamp;
using state::CoreError;

namespace {

// Folds only A to Z; other bytes, including those of UTF-8 letters, must match exactly. The size
// check comes first because std::equal reads b for the whole length of a.
bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The identity access token and the calendar of an account, as both invitation commands need.
struct CalendarAccess {
  std::string own_address;
  std::string token;
  std::shared_ptr<Integrations> linked;
};

// The account is checked before the token is requested, so an inactive one costs no request. The
// result shares ownership of the integrations, so the calendar stays valid across the caller's own
// waits.
CalendarTask<CalendarAccess> calendar_access(std::shared_ptr<manager::ClientCore> core,
                                             common::Uuid account) {
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(std::move(record).error());
  CalendarAccess out;
  out.own_address = own_address(record->email);
  auto token = co_await linked_access_token(*core, account);
  if (!token) co_return std::unexpected(std::move(token).error());
  out.token = std::move(*token);
  auto linked = integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  out.linked = std::move(*linked);
  co_return out;
}

}  // namespace

// Gives the search window at least one microsecond when an event has no length or ends before it
// starts: start 1000 and end 1000 give 1001, while start 1000 and end 5000 give 5000. The start is
// capped one below the maximum before the 1 is added, so the sum never passes kTimestampMax.
Timestamp event_search_end(Timestamp starts_at, Timestamp ends_at) {
  const Timestamp after{std::min(starts_at.micros, common::kTimestampMax - 1) + 1};
  return std::max(ends_at, after);
}

// Looks the event up by time window and then picks it by exact uid, since the window can hold
// other events. The caller must tell apart an error, an empty optional when no event has the uid,
// and the answer found for the account's own address.
CalendarTask<std::optional<EventAnswer>> core_event_answer(std::shared_ptr<manager::ClientCore> core,
                                                           common::Uuid account, std::string uid,
                                                           Timestamp starts_at, Timestamp ends_at) {
  auto access = co_await calendar_access(core, account);
  if (!access) co_return std::unexpected(std::move(access).error());
  auto events = co_await access->linked->calendar->list_events(
      std::move(access->token), starts_at, event_search_end(starts_at, ends_at));
  if (!events) co_return std::unexpected(std::move(events).error());
  auto event = std::find_if(events->begin(), events->end(),
                            [&](const CalendarEvent& e) { return e.uid == uid; });
  if (event == events->end()) co_return std::optional<EventAnswer>{};
  co_return own_participation(*event, access->own_address);
}

CalendarTask<void> core_respond_to_event(std::shared_ptr<manager::ClientCore> core,
                                         common::Uuid account, std::string uid,
                                         Timestamp starts_at, Timestamp ends_at,
                                         EventAnswer answer) {
  auto access = co_await calendar_access(core, account);
  if (!access) co_return std::unexpected(std::move(access).error());
  // Uses the same window as core_event_answer, so an event found there is searched for in the same
  // span here. The own address tells the calendar whose answer is being changed.
  auto answered = co_await access->linked->calendar->answer_event(
      std::move(access->token), std::move(uid), starts_at, event_search_end(starts_at, ends_at),
      access->own_address, answer);
  if (!answered) co_return std::unexpected(std::move(answered).error());
  // Reached only after the calendar took the answer; a failed one leaves the meeting status alone.
  wake_meeting_status(*core);
  co_return state::Result<void>{};
}

// The meetUrl key is written even without a link, as null, so the page can rely on all three keys
// being there.
std::string write_meeting_scheduled_view(const MeetingScheduledView& view) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("uid");
  w.string(view.uid);
  w.key("meetUrl");
  if (view.meet_url) {
    w.string(*view.meet_url);
  } else {
    w.null();
  }
  w.key("messageKey");
  w.uuid(view.message_key);
  w.end_object();
  return out;
}

// Works from cheap to lasting: the plan is checked first, then channel and account, then token and
// optional Meet link, then the attendees. The calendar event comes next and the card last, because
// the card needs the event's uid and must not announce a meeting the calendar refused.
CalendarTask<MeetingScheduledView> core_schedule_meeting(std::shared_ptr<manager::ClientCore> core,
                                                         common::Uuid account,
                                                         common::Uuid channel, MeetingPlan plan) {
  // The trimmed title is the one that is counted, stored in the event and shown on the card. The
  // count is in code points, not bytes: " é " has length 1, and a title of only white space has
  // length 0 and is refused.
  const std::string title(common::trim_white_space(plan.title));
  const std::size_t chars = common::count_code_points(title);
  if (chars < 1 || chars > kMaxMeetingTitle)
    co_return std::unexpected(CoreError::invalid("title must be 1 to 255 characters"));
  // Equal times are refused too, so a scheduled meeting has a length above zero.
  if (!(plan.starts_at < plan.ends_at))
    co_return std::unexpected(CoreError::invalid("the meeting must end after it starts"));
  // Counts the ids as given, before repeated addresses are dropped below.
  if (plan.attendees.size() > kMaxMeetingAttendees)
    co_return std::unexpected(CoreError::invalid("too many attendees"));

  // Only the existence of the channel matters here; its kind is not used.
  if (auto kind = channels::find_channel(*core, account, channel); !kind)
    co_return std::unexpected(std::move(kind).error());
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(std::move(record).error());
  const std::string own = own_address(record->email);
  const std::string organizer_name = record->display_name;
  auto linked = integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  std::shared_ptr<Integrations> services = std::move(*linked);
  auto token = co_await linked_access_token(*core, account);
  if (!token) co_return std::unexpected(std::move(token).error());

  std::optional<std::string> meet_url;
  if (plan.with_meet) {
    if (!services->meet) co_return std::unexpected(CoreError::invalid(kNoMeetServer));
    // The token is copied here because create_event still needs it; that later call may move it.
    auto meeting = co_await services->meet->meeting_token(*token, record->environment.issuer.url,
                                                          std::nullopt);
    if (!meeting) co_return std::unexpected(std::move(meeting).error());
    meet_url = std::move(meeting->url);
  }

  auto users = co_await fetch_users(core, account, std::move(plan.attendees));
  if (!users) co_return std::unexpected(std::move(users).error());
  CalendarEvent event;
  // The organizer goes in first and already accepted, so the loop below can skip the same address
  // when the plan lists it again.
  event.attendees.push_back({own, organizer_name, EventAnswer::Accepted});
  for (const model::User& user : *users) {
    std::string address = own_address(user.email);
    // Compares addresses rather than user ids, so two users who share one address get one
    // invitation. For own address a and users b, a, b the list becomes a, b. The comparison is
    // exact, on what own_address returns for each side.
    const bool listed = std::any_of(event.attendees.begin(), event.attendees.end(),
                                    [&](const integrations::Attendee& a) { return a.address == address; });
    if (address == own || listed) continue;
    event.attendees.push_back({std::move(address), user.display_name, EventAnswer::NeedsAction});
  }
  event.uid = common::to_string(common::new_uuid_v7()) + "@" + std::string(kMeetingUidDomain);
  event.summary = title;
  event.start = plan.starts_at;
  event.end = plan.ends_at;
  event.meet_url = meet_url;
  event.organizer = own;

  // The runtime is reached before the event exists: a stopped one must not leave an invitation
  // without its card, which a retry would make twice.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // Copied before the event is moved into the request, because the card and the returned view both
  // need it.
  const std::string uid = event.uid;
  auto created =
      co_await services->calendar->create_event(std::move(*token), std::move(event), organizer_name);
  if (!created) co_return std::unexpected(std::move(created).error());

  messages::Draft draft;
  // The card repeats the event's uid, title, times, link and organizer, so both sides describe the
  // same meeting.
  draft.cards.emplace_back(model::EventCard{uid, title, plan.starts_at, plan.ends_at, false,
                                            std::nullopt, meet_url, own});
  auto posted = co_await messages::submit_draft(std::move(*handle), channel, std::move(draft));
  if (!posted) co_return std::unexpected(std::move(posted).error());
  wake_meeting_status(*core);
  // The message key is the one submit_draft returned for the card.
  co_return MeetingScheduledView{uid, std::move(meet_url), *posted};
}

state::Result<std::string> account_own_email(const manager::ClientCore& core,
                                             const common::Uuid& account) {
  auto record = core.find_active_account(account);
  if (!record) return std::unexpected(std::move(record).error());
  return own_address(record->email);
}

// Pairs users and people by index, so both lists must be in the same order; if one is longer, its
// tail is dropped. Results may come in another order because they are matched by address, ignoring
// ASCII case: "Ann@x" finds "ann@x". A user without a result keeps known false and no busy
// periods, so nobody vanishes from the list.
std::vector<FreeBusyPerson> attach_busy_times(const std::vector<model::User>& users,
                                              const std::vector<model::rest::PersonView>& people,
                                              const std::vector<FreeBusyResult>& results) {
  std::vector<FreeBusyPerson> out;
  const std::size_t n = std::min(users.size(), people.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    FreeBusyPerson row{people[i], users[i].email, false, {}};
    auto found = std::find_if(results.begin(), results.end(), [&](const FreeBusyResult& r) {
      return iequals_ascii(r.address, users[i].email);
    });
    if (found != results.end()) {
      row.known = found->known;
      row.busy = found->busy;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps the order of people and of their busy periods. The known flag must travel with the list,
// since an empty busy array alone cannot tell a free person from one whose calendar gave no
// result.
std::string write_free_busy_view(const FreeBusyView& view) {
  std::string out;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("accountId");
  w.uuid(view.account_id);
  w.key("channelId");
  w.uuid(view.channel_id);
  w.key("from");
  w.timestamp(view.from);
  w.key("to");
  w.timestamp(view.to);
  w.key("people");
  w.begin_array();
  for (const FreeBusyPerson& p : view.people) {
    w.begin_object();
    w.key("user");
    views::write_person_view(w, p.user);
    w.key("email");
    w.string(p.email);
    w.key("known");
    w.boolean(p.known);
    w.key("busy");
    w.begin_array();
    for (const BusyPeriod& b : p.busy) {
      w.begin_object();
      w.key("startsAt");
      w.timestamp(b.start);
      w.key("endsAt");
      w.timestamp(b.end);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

CalendarTask<FreeBusyView> core_free_busy(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, common::Uuid channel,
                                          Timestamp from, Timestamp to) {
  // Both within the years 0 to 9999, so the difference cannot overflow.
  const std::int64_t span = to.micros - from.micros;
  if (span <= 0 || span > kMaxFreeBusyRange)
    co_return std::unexpected(CoreError::invalid("free/busy range must be 1 second to 31 days"));
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(std::move(record).error());
  const common::Uuid me = record->user_id;

  auto ids = co_await resolve_channel_people(core, account, channel);
  if (!ids) co_return std::unexpected(std::move(ids).error());
  // Puts the account's own user first and keeps the others in their order: a, me, b becomes me, a,
  // b. It also brings repeats of the own id together, so the unique step below folds them into
  // one. If the own id is absent, nothing moves.
  std::stable_partition(ids->begin(), ids->end(), [&](const common::Uuid& id) { return id == me; });
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  // Copied because the fetch takes the ids over; the copy then restores this order on the fetched
  // users, whatever order they arrive in.
  std::vector<common::Uuid> order = *ids;
  auto fetched = co_await fetch_users(core, account, std::move(*ids));
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  std::vector<model::User> users = order_users_by_ids(std::move(order), std::move(*fetched));

  // Reads the account again after the waits above, so one that is no longer active ends the
  // command before a token is requested.
  auto organizer = account_own_email(*core, account);
  if (!organizer) co_return std::unexpected(std::move(organizer).error());
  std::vector<std::string> addresses = user_email_addresses(users);
  auto token = co_await linked_access_token(*core, account);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto linked = integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  std::shared_ptr<Integrations> services = std::move(*linked);
  auto results = co_await services->calendar->free_busy(std::move(*token), std::move(*organizer),
                                                        std::move(addresses), from, to);
  if (!results) co_return std::unexpected(std::move(results).error());
  // Built from the same ordered users that attach_busy_times receives, which is what makes its
  // pairing by index valid. The users must therefore not be reordered or filtered between the two
  // calls.
  auto people = channels::resolve_people(*core, account, users);
  if (!people) co_return std::unexpected(std::move(people).error());
  co_return FreeBusyView{account, channel, from, to, attach_busy_times(users, *people, *results)};
}

}  // namespace talvenor::features::calls
