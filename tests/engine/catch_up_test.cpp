// Catch-up, read receipts, presence subscription and warm channels on an engine over a memory
// store: what goes out, when, and what waits.

#include <gtest/gtest.h>

#include "engine/catch_up.hpp"
#include "engine/runtime.hpp"
#include "frames_fixture.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::id_of;
using testing::kChannel;
using testing::kMe;
using testing::kOther;

class CatchUp : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The tests start in phase 3, because gap repair and warm channels send nothing in the earlier
    // phases tried below.
    e().phase = 3;
  }
  store::ChannelRecord channel(const Uuid& id, std::uint64_t last_seq, store::ChannelSeqs seqs) {
    store::ChannelRecord r;
    r.id = id;
    r.last_seq = last_seq;
    r.seqs = std::move(seqs);
    put_record(r);
    return r;
  }
  // Takes the outputs gathered since the last call, so a second call with nothing new in between
  // returns an empty list. Outputs other than sends are dropped here; tests that care about those
  // read outputs() themselves.
  std::vector<protocol::ClientFrame> frames() {
    std::vector<protocol::ClientFrame> out;
    for (auto& s : items_of<out::Send>(outputs())) out.push_back(s.frame);
    return out;
  }
};

TEST(DataUrl, StandardBase64WithPadding) {
  struct Case {
    std::string mime;
    std::vector<std::uint8_t> bytes;
    std::string url;
  } cases[] = {
      {"image/png", {1, 2, 3}, "data:image/png;base64,AQID"},
      {"image/gif", {}, "data:image/gif;base64,"},
      {"image/jpeg", {0xFB, 0xFF}, "data:image/jpeg;base64,+/8="},
      {"image/webp", {0}, "data:image/webp;base64,AA=="},
  };
  // The bytes FB FF give the six-bit groups 62, 63 and 60, so "+/8" and one "=" to fill the group
  // of four. This pins the standard alphabet, not the URL-safe one, and the padding.
  for (const auto& c : cases) EXPECT_EQ(to_data_url(c.mime, c.bytes), c.url) << c.url;
}

TEST_F(CatchUp, SmallGapsGoOverTheWebsocketAndLargeOrUnsyncedOnesAsALatestPage) {
  struct Case {
    std::uint64_t last_seq;
    // The first number is the seq up to which the channel is synced. With 1 of 1000 there are 999
    // missing and the websocket serves them; with 1 of 1001 there are 1000, which is already too
    // many.
    store::ChannelSeqs seqs;
    std::string want;  // "" nothing, "events_since <seq>", "Latest"
  } cases[] = {
      {1000, {1, 1, {}, 1}, "events_since 1"},                     // 999 missing
      {1001, {1, 1, {}, 1}, "Latest"},                             // 1000 missing
      {20, {5, 10, {{3, 4}}, 1}, "events_since 5"},                // gaps and a tail
      {10, {0, 0, {}, 0}, "Latest"},                               // never synced
      {10, {10, 10, {}, 1}, ""},                                   // nothing missing
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row, since a channel marked in flight by an earlier row would not be
    // asked for again.
    Uuid id = id_of(++n);
    (void)channel(id, c.last_seq, c.seqs);
    request_gap_repair(e(), id, clock.monotonic());
    auto out = outputs();
    std::string got;
    if (!out.empty()) {
      if (auto* f = std::get_if<out::Fetch>(&out[0])) got = fetch_kind_name(f->kind);
      if (auto* s = std::get_if<out::Send>(&out[0])) {
        got = "events_since " +
              std::to_string(std::get<protocol::client::ChannelEventsSince>(s->frame).seq);
      }
    }
    EXPECT_EQ(got, c.want) << int(n);
    // Only the websocket request is marked in this set; a page fetch must leave it untouched.
    EXPECT_EQ(e().events_since_in_flight.contains(id), got.starts_with("events_since")) << int(n);
  }
  // Not before the snapshot is in, and never twice at once.
  e().phase = 2;
  request_gap_repair(e(), id_of(1), clock.monotonic());
  e().phase = 3;
  // The first row's request for this channel was never answered, so its in-flight mark suppresses
  // this one.
  request_gap_repair(e(), id_of(1), clock.monotonic());
  EXPECT_TRUE(outputs().empty());
}

TEST_F(CatchUp, AtMostFourCatchUpsAreOutstanding) {
  for (std::uint8_t n = 1; n <= 6; ++n) {
    (void)channel(id_of(n), 50, {40, 40, {}, 1});
    // Each channel lacks 10 events (50 against 40), few enough for a websocket request, so each
    // catch-up shows up as one frame.
    e().catch_up_queue.push_back(id_of(n));
  }
  drain_catch_up_queue(e(), clock.monotonic());
  EXPECT_EQ(frames().size(), 4u);
  EXPECT_EQ(e().catch_up_queue.size(), 2u);
  // Draining again without an answer must send nothing: the four slots are still taken and the
  // last two channels stay queued.
  drain_catch_up_queue(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
  // Stands in for a finished catch-up. One free slot lets exactly one more go, and it is channel
  // 5, the head of the remaining queue.
  e().events_since_in_flight.erase(id_of(2));
  drain_catch_up_queue(e(), clock.monotonic());
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::client::ChannelEventsSince>(sent[0]).channel, id_of(5));
}

TEST_F(CatchUp, ReadReceiptsArePacedPerChannelAndThread) {
  // Without a root the receipt is for the channel itself; with one it is for the thread under that
  // root message.
  auto read = [&](std::uint8_t id, std::uint64_t seq, bool unread,
                  std::optional<std::uint64_t> root = std::nullopt) {
    store::PendingRead p;
    p.id = id_of(id);
    p.receipt = protocol::Read{kChannel, seq, root, unread};
    return p;
  };
  e().meta.pending_reads = {read(1, 10, false)};
  send_pending_reads(e(), clock.monotonic());
  ASSERT_EQ(frames().size(), 1u);
  // In flight: not sent again.
  send_pending_reads(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
  // Forgets the request in flight, so that from here on only the pace can hold the receipt back.
  e().pending_requests.clear();
  // One and a half seconds after the first send is still too soon for the same channel.
  clock.advance(1500ms);
  send_pending_reads(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
  // An unread marker and a thread's receipt are not held back by the channel's pace.
  e().meta.pending_reads = {read(2, 8, true), read(3, 4, false, 2)};
  send_pending_reads(e(), clock.monotonic());
  auto sent = frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::get<protocol::Read>(sent[0]).unread);
  EXPECT_EQ(std::get<protocol::Read>(sent[1]).thread_root_seq, 2u);
  ASSERT_EQ(e().pending_requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pending::MainRead>(e().pending_requests.begin()->second.request));
  // A rate-limit postponement holds even an unread marker.
  e().pending_requests.clear();
  e().meta.pending_reads = {read(4, 9, true)};
  // The key is the channel and the thread root; no root means the channel's own reads.
  e().read_not_before[{kChannel, std::nullopt}] = clock.monotonic() + 5s;
  send_pending_reads(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
  // The bound is inclusive: at exactly the postponed time the marker goes out.
  clock.advance(5s);
  send_pending_reads(e(), clock.monotonic());
  EXPECT_EQ(frames().size(), 1u);
}

TEST_F(CatchUp, PresenceListsWatchedUsersThenDirectPartnersOnceAndAtMostFiveHundred) {
  sign_in_as();
  Uuid partner = id_of(0x70);
  // The partner is both watched and a member of the first direct conversation, yet must be listed
  // once, at the watched position.
  e().watched_users = {kOther, partner};
  store::ChannelRecord dm;
  dm.id = id_of(0xD1);
  dm.kind = model::ChannelKind::Dm;
  dm.members = {kMe, partner};
  put_record(dm);
  dm.id = id_of(0xD2);
  // A partner who is not watched comes after the watched users. The account's own id is a member
  // of both conversations and must not appear in the list.
  dm.members = {kMe, id_of(0x71)};
  put_record(dm);
  e().presence_dirty = true;
  send_presence_subscription(e(), clock.monotonic());
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::client::PresenceSub>(sent[0]).users,
            (std::vector<Uuid>{kOther, partner, id_of(0x71)}));
  EXPECT_FALSE(e().presence_dirty);

  // Within a second it waits, and stays due.
  for (int i = 0; i < 600; ++i) {
    Uuid u;
    u.bytes[0] = 0x33;
    // The index is spread over the last two bytes, since one byte would repeat after 256 users:
    // 300 becomes 1 and 44.
    u.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(i);
    e().watched_users.push_back(u);
  }
  e().presence_dirty = true;
  clock.advance(999ms);
  send_presence_subscription(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
  // The flag must survive the refusal, or the changed list would never be sent.
  EXPECT_TRUE(e().presence_dirty);
  clock.advance(1ms);
  send_presence_subscription(e(), clock.monotonic());
  sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  // The 600 users added above exceed the cap, so the list is cut to 500.
  EXPECT_EQ(std::get<protocol::client::PresenceSub>(sent[0]).users.size(), 500u);
}

TEST_F(CatchUp, TheTickSendsTheSubscriptionThenTheReadsAndNothingWhileATimeoutCloses) {
  e().presence_dirty = true;
  e().meta.pending_reads = {store::PendingRead{id_of(1), protocol::Read{kChannel, 3, std::nullopt, false}}};
  auto out = run_tick(e());
  // Both duties are due in the same tick, so this pins their order as well.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Send:presence.sub", "Send:read"}));
  // A request waiting 30 s closes the connection; the later duties wait for the next one.
  e().presence_dirty = true;
  // Clears the traces of the first tick, so that the request added below is the only one waiting
  // and the pending read is not held back by its pace.
  e().pending_requests.clear();
  e().read_not_before.clear();
  e().pending_requests[77] = PendingEntry{pending::AuthRefresh{}, clock.monotonic()};
  // Exactly 30 s is already a timeout. Presence is due again as well, so a lone close shows that
  // the tick stopped there.
  clock.advance(30s);
  out = run_tick(e());
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Close:4009"}));
}

TEST_F(CatchUp, RetentionRunsDailyAndReportsOnlyWhatItDeleted) {
  auto old_message = testing::message(kChannel, 1, kOther, "old");
  // Timestamps are in microseconds, and 400 days lie outside a retention of 12 months. The LL
  // keeps the product in 64 bits, as it reaches about 3.5e13.
  old_message.created_at = common::Timestamp{testing::kWallStart - 400LL * 86400 * 1000000};
  auto recent = testing::message(kChannel, 2, kOther, "recent");
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_message(old_message));
  writes.push_back(store::put_message(recent));
  ASSERT_TRUE(store->apply_writes(std::move(writes)));
  store::SavedEntry saved_old{kChannel, 1, std::nullopt, old_message.created_at, old_message};
  store::SavedEntry saved_recent{kChannel, 2, std::nullopt, recent.created_at, recent};
  e().meta.saved = {saved_old, saved_recent};
  {
    // The shared state gets the same saved entries as the engine's own copy, so that the test can
    // see the pass prune both.
    std::unique_lock lock(shared->lock);
    shared->value.saved = e().meta.saved;
    shared->value.active_channel = kChannel;
  }
  // Wall time stands still, so the messages do not age during the test; only the monotonic clock
  // decides whether a pass is due.
  auto wall = [&] { return common::Timestamp{testing::kWallStart}; };

  apply_retention_if_due(e(), wall());
  EXPECT_TRUE(outputs().empty());  // no retention setting: nothing runs
  e().meta.retention_months = 12;
  // Runs at the same instant as the call without a setting, which therefore must not have used up
  // the day.
  apply_retention_if_due(e(), wall());
  EXPECT_EQ(kinds(outputs()), (std::vector<std::string>{"Event:timelineReset", "Event:sidebarChanged"}));
  auto gone = store->load_message(kChannel, 1);
  // The outer result says that the load worked, the inner one whether a message was found.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  ASSERT_EQ(e().meta.saved.size(), 1u);
  EXPECT_EQ(e().meta.saved[0].seq, 2u);
  // The saved list must shrink in three places: the engine's meta, the stored meta and the shared
  // state. If the stored one were missed, the entry would come back at the next start.
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->saved.size(), 1u);
  {
    std::shared_lock lock(shared->lock);
    EXPECT_EQ(shared->value.saved.size(), 1u);
  }
  // Once a day; a pass that deletes nothing says nothing.
  clock.advance(std::chrono::hours(23));
  apply_retention_if_due(e(), wall());
  EXPECT_TRUE(outputs().empty());
  // Now 24 hours after the first pass, the next one is due. It finds nothing to delete but still
  // moves the mark to the present, as checked below.
  clock.advance(std::chrono::hours(1));
  apply_retention_if_due(e(), wall());
  EXPECT_TRUE(outputs().empty());
  ASSERT_TRUE(e().retention_run_at);
  EXPECT_EQ(*e().retention_run_at, clock.monotonic());
  // A Welcome that changes the setting clears the mark: the next pass runs at once.
  e().retention_run_at.reset();
  // No time has passed since the last pass, so only the cleared mark lets this one run.
  e().meta.retention_months = 6;
  apply_retention_if_due(e(), wall());
  EXPECT_EQ(*e().retention_run_at, clock.monotonic());
}

// An account that starts without reaching its service (here one not yet active) still drops
// what the company's retention no longer lets it keep.
TEST_F(CatchUp, RetentionRunsWhenTheRuntimeStartsBeforeAnyConnection) {
  auto old_message = testing::message(kChannel, 1, kOther, "old");
  old_message.created_at = common::Timestamp{testing::kWallStart - 400LL * 86400 * 1000000};
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_message(old_message));
  writes.push_back(store::put_message(testing::message(kChannel, 2, kOther, "recent")));
  ASSERT_TRUE(store->apply_writes(std::move(writes)));

  EngineParts parts;
  // The setting comes with the stored meta, as no service is reached that could supply it.
  parts.meta.retention_months = 12;
  parts.state = std::make_shared<state::SharedAccountState>();
  parts.store = store;
  parts.hooks = hooks;
  parts.config.account_id = testing::kAccount;
  parts.config.active = false;
  parts.env = RuntimeEnv{io.get_executor(), &clock, &random, {}, {}};
  auto handle = start_engine(std::move(parts), ApiClient{});
  // poll() runs only the handlers that are ready and does not wait for timers, so the deletion has
  // to be part of the start itself.
  io.poll();

  auto old = store->load_message(kChannel, 1);
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  auto recent = store->load_message(kChannel, 2);
  ASSERT_TRUE(recent);
  EXPECT_TRUE(*recent);
  // Dropping the command sender ends the runtime; the poll after it lets the runtime finish while
  // the fixture's io context still exists.
  handle.commands.reset();
  io.poll();
}

TEST_F(CatchUp, WarmChannelsAreTheActiveOneThenTheLatestOpened) {
  e().limits.warm_max = 3;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    store::ChannelRecord r;
    r.id = id_of(n);
    // Higher ids were opened later, except channel 4, which was never opened.
    if (n != 4) r.last_opened = common::Timestamp{testing::kWallStart + n};
    put_record(r);
  }
  {
    std::unique_lock lock(shared->lock);
    shared->value.active_channel = id_of(2);
  }
  send_channels_warm(e(), clock.monotonic());
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  // Channel 2 leads because it is active, though 5 and 3 were opened later. Channel 4 is left out
  // as never opened, and channel 1 falls to the limit of three.
  EXPECT_EQ(std::get<protocol::client::ChannelsWarm>(sent[0]).ids,
            (std::vector<Uuid>{id_of(2), id_of(5), id_of(3)}));
  e().phase = 1;
  send_channels_warm(e(), clock.monotonic());
  EXPECT_TRUE(frames().empty());
}

TEST_F(CatchUp, TheDirectoryIsAskedForEverySixHoursButNeverForAGuest) {
  auto wall = [&](std::int64_t s) { return common::Timestamp{testing::kWallStart + s * 1000000}; };
  // Clears the fetches in flight as well, so that an unanswered request does not hide whether the
  // next one is due.
  auto asked = [&] {
    auto fetches = items_of<out::Fetch>(outputs());
    e().fetches_in_flight.clear();
    return fetches.size() == 1 && std::holds_alternative<fetch::Directory>(fetches[0].kind);
  };
  request_directory_if_due(e(), wall(0));
  EXPECT_FALSE(asked());  // no profile yet
  sign_in_as();
  request_directory_if_due(e(), wall(0));
  EXPECT_TRUE(asked());
  // The fetch is never answered here, so the time of the last directory is set by hand.
  e().meta.directory_at = wall(0);
  // Six hours are 21600 s: one second less is too early, the exact value is due.
  request_directory_if_due(e(), wall(21599));
  EXPECT_FALSE(asked());
  request_directory_if_due(e(), wall(21600));
  EXPECT_TRUE(asked());
  {
    std::unique_lock lock(shared->lock);
    shared->value.me->user.role = model::Role::Guest;
  }
  // Long past due, so only the guest role can hold the request back.
  request_directory_if_due(e(), wall(50000));
  EXPECT_FALSE(asked());
}

TEST(PendingReadOnRecord, AnUnconfirmedReadWinsOverAFetchedOne) {
  struct Case {
    std::uint64_t pending;
    bool unread;
    std::uint64_t fetched_read;
    std::uint64_t read;
    std::uint32_t mentions;
  } cases[] = {
      {30, false, 10, 30, 2},  // the pending read is further on
      {5, false, 10, 10, 2},   // the fetched read is further on
      {60, false, 10, 40, 0},  // capped at last_seq: all read, mentions cleared
      {5, true, 30, 5, 2},     // an unread marker moves the read back
  };
  for (const auto& c : cases) {
    store::ChannelRecord r;
    r.id = kChannel;
    r.last_seq = 40;
    r.last_read_seq = c.fetched_read;
    r.mention_count = 2;
    // A thread's read must not touch the channel's own position. If it did, its seq 99, capped at
    // 40, would mark the whole channel as read in every row.
    store::PendingRead thread_read{id_of(1), protocol::Read{kChannel, 99, 3, false}};
    store::PendingRead main_read{id_of(2), protocol::Read{kChannel, c.pending, std::nullopt, c.unread}};
    // For an ordinary read the larger seq wins, up to last_seq: 30 against 10 gives 30, and 60
    // gives 40. An unread marker is taken as it is, so 5 replaces a fetched 30. The mentions are
    // cleared only when the read reaches last_seq.
    apply_pending_read_to_record(r, {thread_read, main_read});
    EXPECT_EQ(r.last_read_seq, c.read) << c.pending;
    EXPECT_EQ(r.mention_count, c.mentions) << c.pending;
  }
}

}  // namespace
}  // namespace talvenor::engine
