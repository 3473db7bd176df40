// Applying fetch results on an engine over a memory store: the floor rule of message pages, the
// wrong-kind and failure paths, the directory, groups, channels, threads with the badge, images,
// a failing store and a stale generation.

#include <gtest/gtest.h>

#include "engine/fetch_results.hpp"
#include "frames_fixture.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::id_of;
using testing::kChannel;
using testing::kMe;
using testing::kOther;
using testing::message;

// Each test feeds one hand-built result through apply, then compares three things: the returned
// outputs, the shared account state and what the memory store holds. Most rules below concern two
// of these agreeing, so a change to one side usually needs both checks.
class FetchResults : public EngineFixture {
 protected:
  // The request goes through request_fetch first, so it is in fetches_in_flight when its result
  // arrives. The outputs of that step are drained, and what is returned comes from applying the
  // result alone. Generation 0 is the engine's current one until a test advances it. The request
  // is copied into request_fetch and moved only afterwards, as both calls need it.
  std::vector<EngineOutput> apply(FetchKind request, FetchResult result) {
    request_fetch(e(), request);
    (void)outputs();
    return apply_fetch_result(e(), FetchOutcome{std::move(request), 0, std::move(result)});
  }
  // Messages keep the order of the given seqs, and each body is "m" plus its seq, so 119 becomes
  // "m119". The author is kOther throughout, a user the shared state does not hold unless a test
  // adds it.
  static model::rest::MessagePage page(std::vector<std::uint64_t> seqs, bool more_before) {
    model::rest::MessagePage p;
    for (auto s : seqs) p.messages.push_back(message(kChannel, s, kOther, "m" + std::to_string(s)));
    p.has_more_before = more_before;
    return p;
  }
  bool in_flight(const FetchKind& k) {
    return std::find(e().fetches_in_flight.begin(), e().fetches_in_flight.end(), k) !=
           e().fetches_in_flight.end();
  }
  static model::User user(const Uuid& id, std::string name) {
    model::User u;
    u.id = id;
    u.display_name = std::move(name);
    u.enabled = true;
    return u;
  }
};

// The floor starts at 0, which gives way to the first page's lowest seq, 1. The page from 40 then
// leaves it at 1. The latest page is the exception: it replaces the whole of seqs, so the floor
// may rise again.
TEST_F(FetchResults, BeforePagesOnlyLowerTheFloorAndALatestPageTakesEverythingAsApplied) {
  auto r = store::ChannelRecord{};
  r.id = kChannel;
  r.last_seq = 120;
  r.seqs = {60, 60, {{70, 80}}, 0};
  put_record(r);

  auto out = apply(fetch::Before{kChannel, 10}, page({1, 2, 3}, false));
  // The author is not known yet: asked for once.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Fetch:User", "Event:timelineReset"}));
  EXPECT_EQ(record().seqs.floor, 1u);
  // A later page with history before it never raises the floor.
  (void)apply(fetch::Before{kChannel, 50}, page({40, 41}, true));
  EXPECT_EQ(record().seqs.floor, 1u);

  // Marks an events request as under way for the channel; the latest page has to clear the mark,
  // since it makes that answer needless.
  e().events_since_in_flight.insert(kChannel);
  out = apply(fetch::Latest{kChannel}, page({100, 119, 120}, true));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Fetch:Channels", "Event:timelineReset"}));
  // Seqs 100 to 120 came with history still before them, so the floor goes from 1 up to 100, the
  // page's lowest. The old 70 to 80 range is gone and both leading values stand at 120, the page's
  // highest.
  EXPECT_EQ(record().seqs, (store::ChannelSeqs{120, 120, {}, 100}));
  EXPECT_FALSE(e().events_since_in_flight.contains(kChannel));
  EXPECT_FALSE(in_flight(fetch::Latest{kChannel}));
  // Stored as the record is held.
  auto stored = store->load_channel(kChannel);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->seqs, record().seqs);
  auto m = store->load_message(kChannel, 119);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->body, "m119");
}

// The service answers a page with what it held then; an edit or deletion that came live while
// the page travelled is newer than the page's copy and stays. A copy edited later still wins.
TEST_F(FetchResults, APageDoesNotUndoAnEditOrADeletionThatCameWhileItTravelled) {
  // Turns small numbers into timestamps, at(200) being 200,000,000. The tests need only their
  // order and equality.
  auto at = [](std::int64_t s) { return common::Timestamp{s * 1'000'000}; };
  auto edited = [&](std::uint64_t seq, std::string body, std::int64_t when) {
    auto m = message(kChannel, seq, kOther, std::move(body));
    m.edited_at = at(when);
    return m;
  };
  // What the store holds before the page arrives: 5 edited at 200, 6 deleted at 200, 7 edited at
  // 100, and no 8. The page brings 5 and 6 untouched, 7 edited at 300, and 8 as new, which covers
  // each outcome of the comparison once.
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_message(message(kChannel, 5, kOther, "m5")));
  writes.push_back(store::put_message(message(kChannel, 6, kOther, "m6")));
  writes.push_back(store::put_message(edited(7, "first edit", 100)));
  writes.push_back(store::EditMessage{kChannel, 5, "edited live", {}, at(200)});
  writes.push_back(store::DeleteMessage{kChannel, 6, at(200)});
  ASSERT_TRUE(store->apply_writes(std::move(writes)));

  auto p = page({5, 6, 8}, true);
  // Position 2 lies between 6 and 8, so the page stays in ascending seq order.
  p.messages.insert(p.messages.begin() + 2, edited(7, "edited later", 300));
  (void)apply(fetch::Before{kChannel, 9}, std::move(p));
  // The outer value says whether the load worked, the inner one whether the message exists. A
  // gtest ASSERT cannot be used in a lambda that returns a value, so a miss is recorded with its
  // seq and an empty message stands in, letting the other checks run.
  auto stored = [&](std::uint64_t seq) {
    auto m = store->load_message(kChannel, seq);
    EXPECT_TRUE(m && *m) << seq;
    return m && *m ? **m : model::Message{};
  };
  EXPECT_EQ(stored(5).body, "edited live");
  EXPECT_EQ(stored(5).edited_at, at(200));
  // A deletion keeps the row but empties its body; the page's "m6" must not bring the text back.
  EXPECT_EQ(stored(6).body, "");
  EXPECT_EQ(stored(6).deleted_at, at(200));
  EXPECT_EQ(stored(7).body, "edited later");
  EXPECT_EQ(stored(8).body, "m8");

  // A thread page's root and replies alike.
  model::rest::ThreadPage thread;
  // Both copies are older than the stored ones, so applying the thread must leave 5 and 6 exactly
  // as the page left them.
  thread.root = message(kChannel, 5, kOther, "m5");
  thread.replies.push_back(message(kChannel, 6, kOther, "m6"));
  (void)apply(fetch::Thread{kChannel, 5}, std::move(thread));
  EXPECT_EQ(stored(5).body, "edited live");
  EXPECT_EQ(stored(6).deleted_at, at(200));
}

TEST_F(FetchResults, WrongKindsAndFailuresChangeOnlyWhatTheyShould) {
  // A page for a thread request: nothing stored, the request leaves the set.
  auto out = apply(fetch::Thread{kChannel, 5}, page({6}, false));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(in_flight(fetch::Thread{kChannel, 5}));
  auto m = store->load_message(kChannel, 6);
  ASSERT_TRUE(m);
  // The load itself succeeds and finds nothing, which tells a dropped page from a store error.
  EXPECT_FALSE(*m);

  // Alternative 10 of FetchResult is the error. Results are built by position in these tests, so
  // reordering the alternatives means changing the numbers here too.
  auto failed = [](std::string text) {
    return FetchResult(std::in_place_index<10>, state::CoreError::network(text));
  };
  out = apply(fetch::Avatar{"https://cdn.example/a.png", kOther}, failed("HTTP 404"));
  EXPECT_TRUE(out.empty());
  out = apply(fetch::Channels{{kChannel}}, failed("HTTP 503"));
  EXPECT_TRUE(out.empty());
  // Failed requests leave the set just as answered ones do; an entry left behind would count as
  // still under way.
  EXPECT_TRUE(e().fetches_in_flight.empty());
  out = apply(fetch::Latest{kChannel}, failed("HTTP 503"));
  // Unlike the picture and channel failures, a failed latest page is reported, so the timeline is
  // told that its request has ended.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Event:timelineReset"}));
  std::shared_lock lock(shared->lock);
  // The failed picture's URL is in the set although no image came of it.
  EXPECT_EQ(shared->value.pictures, (std::unordered_set<std::string>{"https://cdn.example/a.png"}));
  EXPECT_TRUE(shared->value.channels.empty());
}

// Shared state holds only users already in use there: kOther gets the new name, while the stranger
// goes to the store alone. Neither change produces an output.
TEST_F(FetchResults, TheDirectoryRefreshesKnownUsersAndStoresEveryone) {
  {
    // The lock ends with this block, before apply runs and changes the same state.
    std::unique_lock lock(shared->lock);
    shared->value.users[kOther] = user(kOther, "Old Name");
  }
  Uuid stranger = id_of(0x55);
  auto out = apply(fetch::Directory{},
                   FetchResult(std::in_place_index<8>,
                               std::vector<model::User>{user(kOther, "New Name"), user(stranger, "S")}));
  EXPECT_TRUE(out.empty());
  {
    std::shared_lock lock(shared->lock);
    EXPECT_EQ(shared->value.users.at(kOther).display_name, "New Name");
    EXPECT_FALSE(shared->value.users.contains(stranger));
  }
  std::vector<Uuid> ids{stranger};
  auto stored = store->load_users(ids);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The time comes from the fixture's clock, still at its start value. It is kept in memory and in
  // the stored account meta, and the two must match.
  EXPECT_EQ(e().meta.directory_at, common::Timestamp{testing::kWallStart});
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->directory_at, e().meta.directory_at);
}

TEST_F(FetchResults, GroupsResetTheActiveTimelineOnlyWhenOneIsOpen) {
  std::vector<model::rest::UserGroup> groups(1);
  groups[0].handle = "devs";
  auto out = apply(fetch::Groups{}, FetchResult(std::in_place_index<7>, groups));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Event:sidebarChanged"}));
  {
    std::unique_lock lock(shared->lock);
    shared->value.active_channel = kChannel;
  }
  // The same groups again: the events do not depend on the list having changed, only on a channel
  // being active.
  out = apply(fetch::Groups{}, FetchResult(std::in_place_index<7>, groups));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Event:sidebarChanged", "Event:timelineReset"}));
  std::shared_lock lock(shared->lock);
  EXPECT_EQ(shared->value.user_groups, groups);
}

TEST_F(FetchResults, ChannelsMergeKeepAnUnconfirmedReadAndSubscribeToPresence) {
  sign_in_as();
  e().phase = 3;
  store::PendingRead read;
  read.id = id_of(0x99);
  // A read up to 30 that the service has not confirmed; its own answer below still says 10.
  read.receipt = protocol::Read{kChannel, 30, std::nullopt, false};
  e().meta.pending_reads.push_back(read);

  model::rest::MyChannel mine;
  mine.channel.id = kChannel;
  mine.channel.kind = model::ChannelKind::Dm;
  mine.channel.last_seq = 40;
  mine.channel.members = {kMe, kOther};
  mine.membership.last_read_seq = 10;
  mine.membership.mention_count = 2;
  auto out = apply(fetch::Channels{{kChannel}},
                   FetchResult(std::in_place_index<1>, std::vector<model::rest::MyChannel>{mine}));
  auto k = kinds(out);
  ASSERT_FALSE(k.empty());
  // The subscription is only counted, since its place among the earlier outputs is left open; just
  // the last two outputs have a fixed order.
  EXPECT_EQ(std::count(k.begin(), k.end(), "Send:presence.sub"), 1);
  EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()),
            (std::vector<std::string>{"Event:channelChanged", "Event:sidebarChanged"}));
  // The higher of 10 and the pending 30 wins, in memory and in the store, so read messages do not
  // turn unread again. The mention count has no such rule and is taken as the service gave it.
  EXPECT_EQ(record().last_read_seq, 30u);
  EXPECT_EQ(record().mention_count, 2u);
  EXPECT_EQ(record().last_seq, 40u);
  auto stored = store->load_channel(kChannel);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->last_read_seq, 30u);
}

// The reply at seq 9 is stored before the thread is known. The service's entry has no latest reply
// set, so 9 has to come from the store, giving a thread read to 7 with a reply at 9.
TEST_F(FetchResults, FollowedThreadsTakeTheHighestStoredReplyAndReportTheBadge) {
  auto reply = message(kChannel, 9, kOther, "late reply");
  reply.thread_root_seq = 4;
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_message(reply));
  ASSERT_TRUE(store->apply_writes(std::move(writes)));
  store::ChannelRecord loud, hidden, muted;
  loud.id = kChannel;
  loud.mention_count = 3;
  loud.last_seq = 5;
  loud.last_read_seq = 5;
  hidden.id = id_of(0xC2);
  hidden.hidden = true;
  hidden.last_seq = 9;  // unread but hidden without mentions: not counted
  muted.id = id_of(0xC3);
  muted.muted = true;
  // Muted channels still count their mentions. Adding the 3 of loud to this maximum would wrap
  // round to 2 in 32 bits, so the total has to stop at the maximum.
  muted.mention_count = std::numeric_limits<std::uint32_t>::max();
  muted.last_seq = 2;
  for (auto* r : {&loud, &hidden, &muted}) put_record(*r);

  model::rest::FollowedThread t;
  t.channel = kChannel;
  t.root_seq = 4;
  t.last_read_seq = 7;
  auto out = apply(fetch::Threads{},
                   FetchResult(std::in_place_index<6>, std::vector<model::rest::FollowedThread>{t}));
  auto all = events_of<event::AllChanged>(out);
  ASSERT_EQ(all.size(), 1u);
  // The flag is false because loud is read to its end, 5 of 5, and unread messages in hidden or
  // muted channels do not set it.
  EXPECT_EQ(all[0].total, (views::BadgeCounts{std::numeric_limits<std::uint32_t>::max(), false}));
  ASSERT_EQ(e().meta.threads.size(), 1u);
  EXPECT_EQ(e().meta.threads[0], (store::ThreadState{kChannel, 4, 7, 9}));
}

TEST_F(FetchResults, ImagesGoToTheCacheAndTheLogoBecomesADataUrl) {
  auto out = apply(fetch::Logo{"/media/logo.png"},
                   FetchResult(std::in_place_index<9>, fetched::Image{"image/png", {1, 2, 3}}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(e().images_changed);
  {
    std::shared_lock lock(shared->lock);
    ASSERT_TRUE(shared->value.company_logo);
    // Bytes 1, 2, 3 are 24 bits, which split into the six-bit values 0, 16, 8 and 3, or AQID in
    // base64. Three bytes fill the group, so there is no padding.
    EXPECT_EQ(shared->value.company_logo->second, "data:image/png;base64,AQID");
  }
  // The cache key is the logo's path behind a "logo:" prefix.
  auto cached = store->load_image("logo:/media/logo.png");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // A failing cache leaves the account state as it was.
  e().images_changed = false;
  store->fail_writes = true;
  (void)apply(fetch::Avatar{"/media/a.png", kOther},
              FetchResult(std::in_place_index<9>, fetched::Image{"image/png", {4}}));
  EXPECT_FALSE(e().images_changed);
  std::shared_lock lock(shared->lock);
  EXPECT_TRUE(shared->value.avatars.empty());
}

// The store is written before shared state and outputs change, so a failed write leaves the
// profile unset and nothing announced.
TEST_F(FetchResults, AFailedBatchEmitsNothingAndAStaleGenerationIsDropped) {
  store->fail_writes = true;
  auto me = testing::me_record();
  auto out = apply(fetch::Me{}, FetchResult(std::in_place_index<0>, me));
  EXPECT_TRUE(out.empty());
  {
    std::shared_lock lock(shared->lock);
    EXPECT_FALSE(shared->value.me);
  }
  // Writes work again, so only the generation can explain the dropped result below.
  store->fail_writes = false;
  // Done by hand instead of through apply, because the generation must move on between the request
  // and its result. The outcome still carries 0 and no longer matches.
  request_fetch(e(), fetch::Me{});
  (void)outputs();
  e().fetch_generation->advance();
  out = apply_fetch_result(e(), FetchOutcome{fetch::Me{}, 0, FetchResult(std::in_place_index<0>, me)});
  EXPECT_TRUE(out.empty());
  std::shared_lock lock(shared->lock);
  EXPECT_FALSE(shared->value.me);
}

// The profile lands in two places, as the account's own record and as an entry among the users, so
// names can be looked up the same way for oneself as for others.
TEST_F(FetchResults, AFetchedProfileAsksForTheDirectory) {
  auto out = apply(fetch::Me{}, FetchResult(std::in_place_index<0>, testing::me_record()));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Fetch:Directory", "Event:sidebarChanged"}));
  std::shared_lock lock(shared->lock);
  ASSERT_TRUE(shared->value.me);
  EXPECT_EQ(shared->value.users.at(kMe).display_name, "Me Myself");
}

}  // namespace
}  // namespace talvenor::engine
