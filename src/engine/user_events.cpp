/*
 * Applies the account's own events to two copies of the same facts: the engine's meta, which is
 * what gets stored, and the shared account state, which views read. An event passes a sequence
 * check first, then changes both copies while store writes and core events are gathered in a
 * Collected. The writes go to the store in one batch that ends with the meta, and the gathered
 * events are pushed after that batch succeeds. The calendar helpers serve subtract_months, which
 * together with the presence conversion stands apart from the event path.
 */
#include "engine/user_events.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/time.hpp"
#include "engine/connection.hpp"
#include "engine/catch_up.hpp"
#include "engine/outbox.hpp"
#include "engine/sequence.hpp"
#include "views/message_views.hpp"

namespace talvenor::engine {
namespace {

using protocol::UserEventKind;

constexpr std::int64_t kMicrosPerDay = 86400000000;

// Rounds towards negative infinity, where plain division rounds towards zero. One microsecond
// before the epoch must fall in day -1, not day 0, or the time of day left over in subtract_months
// would be negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Turns days since the Unix epoch into a Gregorian date. The shift by 719468 starts the count on 1
// March of year 0, so a leap day is the last day of its year, and 146097 is the number of days in
// 400 years. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {m <= 2 ? y + 1 : y, m, d};
}

unsigned month_length(std::int64_t year, unsigned month) {
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
}

bool is_guest_user(const Engine& e) {
  return e.meta.me && e.meta.me->user.role == model::Role::Guest;
}

// Changes memory alone; the caller must store the meta afterwards for the removal to last.
void drop_pending_reads(Engine& e, auto&& confirmed) {
  std::erase_if(e.meta.pending_reads, [&](const store::PendingRead& p) { return confirmed(p.receipt); });
}

struct Collected {
  std::vector<store::StoreWrite> writes;
  std::vector<CoreEventValue> events;
};

// Removes the channel for every role, but a guest also loses what was reached through it: saved
// messages, threads, shown reminders and unsent outbox rows, in the meta and in the shared state.
// Fetches in flight are forgotten and the directory time is reset.
void channel_left(Engine& e, state::AccountState& s, const Uuid& channel, Collected& c) {
  if (is_guest_user(e)) {
    e.fetch_generation->advance();
    e.fetches_in_flight.clear();
    std::erase_if(e.meta.saved, [&](const store::SavedEntry& x) { return x.channel == channel; });
    std::erase_if(e.meta.threads, [&](const store::ThreadState& x) { return x.channel == channel; });
    std::erase_if(e.meta.reminded,
                  [&](const store::ShownReminder& x) { return std::get<0>(x) == channel; });
    e.meta.directory_at.reset();
    std::erase_if(s.saved, [&](const store::SavedEntry& x) { return x.channel == channel; });
    std::erase_if(s.threads, [&](const auto& x) { return x.first.channel == channel; });
    forget_people(s, c.writes);
    // The delete writes need the row ids, so they are gathered before the rows are erased.
    for (const auto& row : e.outbox) {
      if (row.channel == channel) c.writes.emplace_back(store::DeleteOutbox{row.id});
    }
    std::erase_if(e.outbox, [&](const store::OutboxRow& row) { return row.channel == channel; });
  }
  drop_pending_reads(e, [&](const protocol::Read& r) { return r.channel == channel; });
  s.channels.erase(channel);
  c.writes.emplace_back(store::DeleteChannel{channel});
  c.events.emplace_back(event::ChannelRemoved{{e.account_id, channel}});
  c.events.emplace_back(event::SidebarChanged{{e.account_id}});
}

// The body of one event under the account state's write lock.
void apply_body(Engine& e, state::AccountState& s, protocol::UserEventBody& body, Collected& c) {
  auto& v = body.value;
  switch (body.kind()) {
    case UserEventKind::ChannelJoined:
    case UserEventKind::ChannelUpdated: {
      // Both kinds are read by position, so these indices must follow the order of alternatives in
      // the event body.
      auto& data = body.kind() == UserEventKind::ChannelJoined ? std::get<0>(v) : std::get<2>(v);
      // An event without data changes nothing here, yet its number still counts as applied.
      if (!data) break;
      const Uuid id = data->channel.id;
      auto it = s.channels.find(id);
      if (it == s.channels.end()) it = s.channels.emplace(id, fresh_channel_record(id)).first;
      merge_channel_record(it->second, data->channel, &data->membership);
      c.writes.push_back(store::put_channel(it->second));
      c.events.emplace_back(event::SidebarChanged{{e.account_id}});
      c.events.emplace_back(event::ChannelChanged{{e.account_id, id}});
      break;
    }
    case UserEventKind::ChannelLeft:
      channel_left(e, s, std::get<protocol::ChannelLeftData>(v).channel, c);
      break;
    case UserEventKind::Read: {
      const auto& d = std::get<protocol::ReadData>(v);
      // A normal read at 40 confirms pending reads at 35 and 40 but not 42. Marking as unread
      // confirms just the pending receipt with the same position. This happens even when the
      // channel is not known locally.
      drop_pending_reads(e, [&](const protocol::Read& r) {
        return r.channel == d.channel && !r.thread_root_seq && r.unread == d.unread &&
               (d.unread ? r.seq == d.seq : r.seq <= d.seq);
      });
      auto it = s.channels.find(d.channel);
      if (it == s.channels.end()) break;
      auto& r = it->second;
      // A normal read cannot move the position back: with 50 stored, a read at 45 leaves 50.
      // Marking as unread at 45 sets 45, since moving back is its purpose.
      r.last_read_seq = d.unread ? d.seq : std::max(r.last_read_seq, d.seq);
      r.mention_count = d.mention_count;
      c.writes.push_back(store::put_channel(r));
      c.events.emplace_back(event::SidebarChanged{{e.account_id}});
      c.events.emplace_back(event::ChannelChanged{{e.account_id, d.channel}});
      break;
    }
    case UserEventKind::ThreadRead: {
      const auto& d = std::get<protocol::ThreadReadData>(v);
      drop_pending_reads(e, [&](const protocol::Read& r) {
        return r.channel == d.channel && r.thread_root_seq == d.root_seq && r.seq <= d.seq;
      });
      state::ThreadKey key{d.channel, d.root_seq};
      auto it = s.threads.find(key);
      if (it == s.threads.end()) {
        it = s.threads.emplace(key, store::ThreadState{d.channel, d.root_seq, 0, d.seq}).first;
      }
      // Both positions rise to at least the one read, so last_read does not overtake last_reply.
      it->second.last_read = std::max(it->second.last_read, d.seq);
      it->second.last_reply = std::max(it->second.last_reply, d.seq);
      rebuild_meta_threads(e, s);
      c.events.emplace_back(event::ThreadChanged{e.account_id, d.channel, d.root_seq});
      break;
    }
    case UserEventKind::MentionNew: {
      const auto& d = std::get<protocol::MentionNewData>(v);
      auto it = s.channels.find(d.channel);
      // A mention at or below the read position has been seen already and must not raise the
      // count.
      if (it == s.channels.end() || d.seq <= it->second.last_read_seq) break;
      auto& count = it->second.mention_count;
      // Stops at the maximum, because wrapping to zero would hide the mentions.
      if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
      c.writes.push_back(store::put_channel(it->second));
      c.events.emplace_back(event::SidebarChanged{{e.account_id}});
      break;
    }
    case UserEventKind::PrefsChanged: {
      if (e.meta.me) e.meta.me->prefs = std::get<protocol::PrefsChangedData>(v).prefs;
      s.me = e.meta.me;
      c.events.emplace_back(event::PreferencesChanged{});
      break;
    }
    case UserEventKind::SavedChanged: {
      const auto& d = std::get<protocol::SavedChangedData>(v);
      // Erasing first means that saving a message again moves it to the front with its new
      // reminder and leaves no duplicate; for an unsave, the erase is the whole change.
      std::erase_if(s.saved, [&](const store::SavedEntry& x) {
        return x.channel == d.channel && x.seq == d.seq;
      });
      if (d.saved) {
        s.saved.insert(s.saved.begin(),
                       store::SavedEntry{d.channel, d.seq, d.remind_at, wall_now(e), std::nullopt});
      }
      e.meta.saved = s.saved;
      c.events.emplace_back(event::SavedChanged{{e.account_id}});
      break;
    }
    case UserEventKind::ProfileChanged: {
      auto& d = std::get<8>(v);
      if (!d) break;
      if (e.meta.me) {
        e.meta.me->user = d->user;
        e.meta.me->dnd_until = d->dnd_until;
      }
      s.me = e.meta.me;
      // The user's row is refreshed even when the meta holds no own profile yet.
      s.users.insert_or_assign(d->user.id, d->user);
      c.writes.emplace_back(store::PutUsers{{d->user}});
      c.events.emplace_back(event::ProfileChanged{{e.account_id}});
      break;
    }
    case UserEventKind::Unknown:
      break;
  }
}

}  // namespace

// With 7 stored, event 7 is skipped as a repeat, 8 is applied and 9 asks for a close. A stored 0
// means no position yet, so the first event is accepted whatever its number.
state::Result<bool> apply_user_events(Engine& e, protocol::UserEvent event) {
  std::uint64_t s = e.meta.user_seq;
  std::uint64_t n = event.user_seq;
  if (n <= s) return true;
  if (s > 0 && n > s + 1) {
    e.outputs.emplace_back(out::Close{1000});
    return false;
  }
  e.meta.user_seq = n;
  Collected c;
  {
    std::unique_lock lock(e.state->lock);
    apply_body(e, e.state->value, event.event, c);
  }
  c.writes.push_back(store::put_account_meta(e.meta));
  if (auto done = e.store->apply_writes(std::move(c.writes)); !done) {
    return std::unexpected(core_error_of(done.error()));
  }
  // Pushed last, so listeners are not told of a change whose store write failed.
  for (auto& ev : c.events) push_output(e, std::move(ev));
  return true;
}

// The meta is written even when no pending read has the id, so a repeated confirmation is harmless
// apart from the write.
state::Result<void> confirm_pending_read(Engine& e, const Uuid& read_id) {
  std::erase_if(e.meta.pending_reads, [&](const store::PendingRead& p) { return p.id == read_id; });
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(e.meta));
  if (auto done = e.store->apply_writes(std::move(writes)); !done) {
    return std::unexpected(core_error_of(done.error()));
  }
  return {};
}

common::Timestamp subtract_months(common::Timestamp t, std::uint8_t months) {
  std::int64_t days = floor_div(t.micros, kMicrosPerDay);
  std::int64_t time_of_day = t.micros - days * kMicrosPerDay;
  Civil c = civil_from_days(days);
  // Counts months from year 0 so that borrowing across years is plain arithmetic: January of year
  // y is 12y, one month less is 12y - 1, and the division gives year y - 1, month 12.
  std::int64_t index = c.year * 12 + (c.month - 1) - months;
  std::int64_t year = floor_div(index, 12);
  auto month = static_cast<unsigned>(index - year * 12 + 1);
  // One month before 31 March is the last day of February, 28 or 29.
  unsigned day = std::min(c.day, month_length(year, month));
  std::int64_t micros = common::days_from_civil(year, month, day) * kMicrosPerDay + time_of_day;
  return common::Timestamp{std::clamp(micros, common::kTimestampMin, common::kTimestampMax)};
}

// A status whose end has come is left out, while one without an end stays. The end times for
// meetings and do-not-disturb are copied even when past; the two flags tell whether they still
// hold, and at the exact end they are already false.
views::PresenceView presence_view_of(const protocol::Presence& p, common::Timestamp now) {
  views::PresenceView v;
  v.user = p.user;
  v.state = p.state;
  if (p.status && !(p.status->until && now >= *p.status->until)) {
    v.status_text = p.status->text;
    v.status_emoji = p.status->emoji;
  }
  v.in_meeting_until = p.in_meeting_until;
  v.dnd_until = p.dnd_until;
  v.dnd = p.dnd_until && now < *p.dnd_until;
  v.in_meeting = p.in_meeting_until && now < *p.in_meeting_until;
  return v;
}

}  // namespace talvenor::engine
