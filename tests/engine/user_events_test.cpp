// The user's event stream in user_seq order and the record operations around it: reads,
// mentions, memberships, saved messages, the guest's channel.left, months and planned messages.

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "engine/outbox.hpp"
#include "engine/user_events.hpp"
#include "frames_fixture.hpp"

namespace talvenor::engine::testing {
namespace {

// An event of an unknown kind: applying it moves user_seq and changes no record, which is all the
// tests of order need.
protocol::UserEvent user_event(std::uint64_t user_seq) {
  protocol::UserEvent e;
  e.user_seq = user_seq;
  e.event.value.emplace<9>(model::UnknownKind{"future.kind"});
  return e;
}

template <std::size_t I, class T>
protocol::UserEvent user_event(std::uint64_t user_seq, T body) {
  protocol::UserEvent e;
  e.user_seq = user_seq;
  e.event.value.emplace<I>(std::move(body));
  return e;
}

class UserEventsTest : public EngineFixture {
 protected:
  // Answers whether the caller may go on to the next event. An error from the engine fails the
  // test here, so a test that wants one calls apply_user_events itself.
  bool apply(protocol::UserEvent ev) {
    auto r = apply_user_events(e(), std::move(ev));
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
  void known_channel(std::uint64_t last_read = 0) {
    auto r = fresh_channel_record(kChannel);
    r.known = true;
    r.last_read_seq = last_read;
    put_record(r);
  }
};

// (stored user_seq, incoming user_seq) -> applied?, go on?, closes?
TEST_F(UserEventsTest, UserSeqTable) {
  struct Case {
    std::uint64_t stored, incoming;
    bool applied, go_on, closes;
  };
  // A stored 0 takes any first number, here 57. After 57 only 58 is applied: 57 again or 12 is a
  // repeat, skipped without a close, while 60 leaves a gap at 58, 59, so the connection closes and
  // user_seq stays 57.
  const std::vector<Case> cases = {
      {0, 57, true, true, false},  {57, 58, true, true, false}, {57, 57, false, true, false},
      {57, 12, false, true, false}, {57, 60, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored << " then " << c.incoming);
    restart();
    e().meta.user_seq = c.stored;
    // The store outlives restart, so the writes of a case are counted as a difference from here.
    int before = store->batches;
    EXPECT_EQ(apply(user_event(c.incoming)), c.go_on);
    EXPECT_EQ(e().meta.user_seq, c.applied ? c.incoming : c.stored);
    EXPECT_EQ(store->batches - before, c.applied ? 1 : 0);
    auto out = outputs();
    EXPECT_EQ(kinds(out), c.closes ? std::vector<std::string>{"Close:1000"}
                                   : std::vector<std::string>{});
  }
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->user_seq, 58u);  // from the second case; later ones stored nothing
}

// 58 is applied and stays applied; 60 then leaves a gap, which closes the connection, and 61 is
// not applied although it follows 60.
TEST_F(UserEventsTest, PageStopsAtAGap) {
  e().meta.user_seq = 57;
  protocol::UserEvents page;
  page.events.push_back(user_event(58));
  page.events.push_back(user_event(60));
  page.events.push_back(user_event(61));
  protocol::ServerFrame f;
  f.payload.emplace<1>(std::move(page));
  auto out = process_server_frame(e(), f, 0, e().now());
  EXPECT_EQ(kinds(out), std::vector<std::string>{"Close:1000"});
  EXPECT_EQ(e().meta.user_seq, 58u);
}

TEST_F(UserEventsTest, ReadsAndMentions) {
  known_channel(10);
  // Two pending reads are on the channel itself, up to 8 and 12; the third is up to 5 in the
  // thread of message 3.
  e().meta.pending_reads = {
      {id_of(1), protocol::Read{kChannel, 8, std::nullopt, false}},
      {id_of(2), protocol::Read{kChannel, 12, std::nullopt, false}},
      {id_of(3), protocol::Read{kChannel, 5, 3, false}},
  };
  // The event says read up to 9 with 4 mentions. The position keeps the higher 10, while the
  // mention count is taken as given. The pending read up to 8 is covered by 9 and goes; 12 lies
  // beyond it, and the thread's read stays although 5 is below 9, since a channel read does not
  // cover a thread.
  EXPECT_TRUE(apply(user_event<3>(1, protocol::ReadData{kChannel, 9, 4, false})));
  EXPECT_EQ(record().last_read_seq, 10u);
  EXPECT_EQ(record().mention_count, 4u);
  ASSERT_EQ(e().meta.pending_reads.size(), 2u);
  EXPECT_EQ(e().meta.pending_reads[0].id, id_of(2));
  EXPECT_EQ(kinds(outputs()),
            (std::vector<std::string>{"Event:sidebarChanged", "Event:channelChanged"}));
  // Marked unread below the read position: the position moves down.
  apply(user_event<3>(2, protocol::ReadData{kChannel, 6, 0, true}));
  EXPECT_EQ(record().last_read_seq, 6u);
  // A mention at the read position is not counted; above it, it is.
  apply(user_event<5>(3, protocol::MentionNewData{kChannel, 6, protocol::MentionKind::Direct}));
  EXPECT_EQ(record().mention_count, 0u);
  apply(user_event<5>(4, protocol::MentionNewData{kChannel, 7, protocol::MentionKind::Group}));
  EXPECT_EQ(record().mention_count, 1u);
  // thread.read drops that thread's reads and creates the followed-thread entry.
  outputs();
  apply(user_event<4>(5, protocol::ThreadReadData{kChannel, 3, 5}));
  // What remains is the channel read up to 12, which the move down to 6 did not drop either.
  EXPECT_EQ(e().meta.pending_reads.size(), 1u);
  ASSERT_EQ(e().meta.threads.size(), 1u);
  EXPECT_EQ(e().meta.threads[0], (store::ThreadState{kChannel, 3, 5, 5}));
  EXPECT_EQ(kinds(outputs()), std::vector<std::string>{"Event:threadChanged"});
  // A read for a channel without a record changes no record.
  apply(user_event<3>(6, protocol::ReadData{id_of(0xC9), 9, 1, false}));
  EXPECT_TRUE(outputs().empty());
  // Read back from the store, to show that the counted mention was written and not just kept in
  // memory.
  auto stored = store->load_channel(kChannel);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->mention_count, 1u);
}

TEST_F(UserEventsTest, JoinMergesTheChannel) {
  auto data = std::make_unique<protocol::ChannelMembershipData>();
  data->channel.id = kChannel;
  data->channel.name = "general";
  data->channel.last_seq = 30;
  // The user joins at 20 while the channel is at 30. The applied position starts from joined_seq
  // and not from last_seq, so 21 to 30 do not pass for applied.
  data->membership.joined_seq = 20;
  apply(user_event<0>(1, std::move(data)));
  EXPECT_TRUE(record().known);
  EXPECT_EQ(record().seqs.applied, 20u);
  EXPECT_EQ(kinds(outputs()),
            (std::vector<std::string>{"Event:sidebarChanged", "Event:channelChanged"}));
}

TEST_F(UserEventsTest, SavedChangedPutsTheEntryFirst) {
  {
    std::unique_lock lock(shared->lock);
    shared->value.saved = {{id_of(9), 1, std::nullopt, {}, std::nullopt},
                           {kChannel, 4, std::nullopt, {}, message(kChannel, 4, kOther, "x")}};
  }
  common::Timestamp remind{kWallStart + 60};
  // The entry for message 4 is replaced, not added a second time: the list still has two entries,
  // and the new one carries the reminder but no message, though the old one held one.
  apply(user_event<7>(1, protocol::SavedChangedData{kChannel, 4, true, remind}));
  std::shared_lock lock(shared->lock);
  ASSERT_EQ(shared->value.saved.size(), 2u);
  EXPECT_EQ(shared->value.saved[0],
            (store::SavedEntry{kChannel, 4, remind, common::Timestamp{kWallStart}, std::nullopt}));
  EXPECT_EQ(e().meta.saved, shared->value.saved);
}

// Member and guest alike lose the channel and its pending reads, the thread's read included. Only
// the guest also loses the saved entry, the queued message and the other users, and has the fetch
// generation raised by one.
TEST_F(UserEventsTest, LeavingAsMemberOrAsGuest) {
  for (bool guest : {false, true}) {
    SCOPED_TRACE(guest ? "guest" : "member");
    restart();
    sign_in_as();
    if (guest) e().meta.me->user.role = model::Role::Guest;
    known_channel();
    {
      std::unique_lock lock(shared->lock);
      shared->value.users.emplace(kOther, model::User{});
      shared->value.saved = {{kChannel, 4, std::nullopt, {}, std::nullopt}};
    }
    e().meta.saved = {{kChannel, 4, std::nullopt, {}, std::nullopt}};
    e().meta.pending_reads = {{id_of(1), protocol::Read{kChannel, 8, 2, false}}};
    store::OutboxRow row;
    row.id = id_of(0x51);
    row.channel = kChannel;
    row.payload = store::OutboxSend{"hi", std::nullopt, {}};
    e().outbox.push_back(row);
    auto generation = e().fetch_generation->read();
    // One past whatever user_seq the restart left, so that the event is neither a repeat nor a gap
    // in either round.
    apply(user_event<1>(e().meta.user_seq + 1,
                        protocol::ChannelLeftData{kChannel, protocol::LeftReason::Removed}));
    EXPECT_EQ(kinds(outputs()),
              (std::vector<std::string>{"Event:channelRemoved", "Event:sidebarChanged"}));
    EXPECT_TRUE(e().meta.pending_reads.empty());
    std::shared_lock lock(shared->lock);
    EXPECT_FALSE(shared->value.channels.contains(kChannel));
    EXPECT_EQ(e().meta.saved.empty(), guest);
    // A guest forgets everyone the channel may have shown; Me stays.
    EXPECT_EQ(shared->value.users.contains(kOther), !guest);
    EXPECT_TRUE(!guest || (shared->value.users.size() == 1 && shared->value.users.contains(kMe)));
    EXPECT_EQ(e().outbox.empty(), guest);
    EXPECT_EQ(e().fetch_generation->read(), guest ? generation + 1 : generation);
  }
}

// Memory changes before the write is known to succeed, so after a failure it is ahead of the
// store: user_seq is already 1, while the caller gets the error and no event goes out.
TEST_F(UserEventsTest, FailedStoreEmitsNothing) {
  known_channel();
  store->fail_writes = true;
  auto r = apply_user_events(e(), user_event<5>(1, protocol::MentionNewData{kChannel, 3, {}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(e().meta.user_seq, 1u);  // memory keeps what changed
}

TEST(SubtractMonths, ClampsTheDayAndSaturates) {
  // Dereferences the parse result unchecked, so each text in the table must be a valid time.
  auto at = [](std::string_view text) { return *common::parse_rfc3339(text); };
  struct Case {
    std::string_view from;
    int months;
    std::string_view to;
  };
  // A day that the target month lacks becomes that month's last day: 31 March 2024 less 13 months
  // lands in February 2023 and gives the 28th. February has 29 days in 2000 but 28 in 1900. A
  // result before year 0 stops at the first instant of that year.
  const std::vector<Case> cases = {
      {"2024-03-31T12:00:00Z", 1, "2024-02-29T12:00:00Z"},
      {"2024-03-31T12:00:00Z", 13, "2023-02-28T12:00:00Z"},
      {"2024-05-31T00:00:00Z", 3, "2024-02-29T00:00:00Z"},
      {"2024-01-15T08:30:00.5Z", 1, "2023-12-15T08:30:00.5Z"},
      {"2023-07-31T23:59:59Z", 1, "2023-06-30T23:59:59Z"},
      {"2000-03-30T00:00:00Z", 1, "2000-02-29T00:00:00Z"},
      {"1900-03-30T00:00:00Z", 1, "1900-02-28T00:00:00Z"},
      {"1969-12-31T23:00:00Z", 12, "1968-12-31T23:00:00Z"},
      {"0000-01-15T00:00:00Z", 1, "0000-01-01T00:00:00Z"},
      {"2024-06-15T00:00:00Z", 0, "2024-06-15T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtract_months(at(c.from), static_cast<std::uint8_t>(c.months)), at(c.to))
        << c.from << " - " << c.months;
  }
}

TEST_F(UserEventsTest, ReleasePlanned) {
  store::OutboxRow due, later, flying;
  due.id = id_of(0x51);
  later.id = id_of(0x52);
  flying.id = id_of(0x53);
  for (auto* r : {&due, &later, &flying}) {
    r->channel = kChannel;
    r->payload = store::OutboxSend{"planned", std::nullopt, {}};
  }
  // due and flying have reached their time and later has not; flying differs from due just in
  // being in flight already.
  due.send_at = common::Timestamp{kWallStart};
  later.send_at = common::Timestamp{kWallStart + 1000000};
  flying.send_at = common::Timestamp{kWallStart};
  flying.status = store::OutboxStatus::InFlight;
  e().outbox = {due, later, flying};
  // Naming flying with the flag set does not release it, since a row in flight keeps its send_at.
  // The same call releases due on its time alone, so the two events come from due.
  ASSERT_TRUE(release_planned(e(), true, flying.id, e().now()).has_value());
  EXPECT_FALSE(e().outbox[0].send_at.has_value());
  EXPECT_TRUE(e().outbox[1].send_at.has_value());
  EXPECT_TRUE(e().outbox[2].send_at.has_value());
  EXPECT_EQ(kinds(outputs()),
            (std::vector<std::string>{"Event:messagesChanged", "Event:scheduledChanged"}));
  // Forced, the planned row goes at once; nothing else is due, so nothing is stored after it.
  ASSERT_TRUE(release_planned(e(), true, later.id, e().now()).has_value());
  EXPECT_FALSE(e().outbox[1].send_at.has_value());
  // flying is still past its time here, but a row in flight does not count as due, so this call
  // writes no batch.
  int batches = store->batches;
  ASSERT_TRUE(release_planned(e(), false, Uuid{}, e().now()).has_value());
  EXPECT_EQ(store->batches, batches);
}

}  // namespace
}  // namespace talvenor::engine::testing
