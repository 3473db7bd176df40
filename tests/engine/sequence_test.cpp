// A channel's sequence bookkeeping and the batch that applies its events: gaps, duplicates, the
// range cap, counters, notifications, outbox acknowledgements and the one store batch.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "engine/sequence.hpp"
#include "frames_fixture.hpp"

namespace talvenor::engine::testing {
namespace {

// Builds channel events by hand, runs them through apply_channel_seqs, and checks the outcome in
// up to three places: the shared channel record, the outputs the engine queued and the rows in the
// store. Most cases sign in and put a known channel first, then call apply, then read outputs(),
// which hands over what was queued since the last call, so a case with several steps has to read
// it between them. A few checks skip the batch and call take_channel_seq, emit_messages_changed or
// merge_channel_record directly, to test one rule without the rest.
std::string gaps_text(const store::ChannelSeqs& s) {
  std::string out;
  for (const auto& [from, to] : s.gaps) out += fmt::format("({},{})", from, to);
  return out;
}

// Keeps the seqs in the order given, so a caller can hand in a batch that is out of order or
// repeats a seq. Naming another channel gives events that do not belong to the one apply works on.
std::vector<protocol::ChannelEvent> unknown_events(std::initializer_list<std::uint64_t> seqs,
                                                   const Uuid& channel = kChannel) {
  std::vector<protocol::ChannelEvent> out;
  for (auto s : seqs) out.push_back(unknown_event(channel, s));
  return out;
}

class SequenceTest : public EngineFixture {
 protected:
  // Hands the events to kChannel whatever channel they name themselves. The assertion returns from
  // this helper and not from the test, so after a failed batch the test goes on and its later
  // checks fail too. A test that expects the batch to fail calls apply_channel_seqs itself.
  void apply(std::vector<protocol::ChannelEvent> events, bool live = true) {
    auto done = apply_channel_seqs(e(), kChannel, std::move(events), live, e().now());
    ASSERT_TRUE(done.has_value()) << state::fmt_core_error(done.error());
  }
  // Replaces whatever record the channel had with a fresh one, so its seqs start from nothing
  // again and seq 1 counts as new. Marking it known sets it apart from the record a batch makes
  // for a channel it has never seen, which has to be fetched.
  void known_channel(model::ChannelKind kind = model::ChannelKind::Public,
                     model::NotifyLevel notify = model::NotifyLevel::All, bool muted = false) {
    auto r = fresh_channel_record(kChannel);
    r.kind = kind;
    r.notify = notify;
    r.muted = muted;
    r.known = true;
    // Notifications show this name as their channel label, and NotifyAndMuteRules compares against
    // it.
    r.name = "general";
    put_record(std::move(r));
  }
};

// Steps applied one after the other to one channel: seqs in, then gaps, local, applied.
TEST_F(SequenceTest, GapTable) {
  known_channel();
  struct Step {
    // The seqs of one step go in as one batch. local is the seq up to which nothing is missing,
    // applied the highest seq taken; the two differ exactly while a gap is open.
    std::vector<std::uint64_t> seqs;
    std::string gaps;
    std::uint64_t local, applied;
  };
  // The record carries over from step to step. 1 and 5 leave 2 to 4 missing; 3 splits that range
  // into (2,2) and (4,4), and a second 3 changes nothing. 2 moves local to 3, as 3 was already in,
  // and 4 closes the last gap, so local jumps to 5. Then 4, 0 and 5 are ignored, as duplicates or
  // as no valid seq. 10 before 9 ends without a gap, and 12, 11, 14 leaves 13 missing with local
  // at 12.
  const std::vector<Step> steps = {
      {{1, 5}, "(2,4)", 1, 5},   {{3}, "(2,2)(4,4)", 1, 5}, {{3}, "(2,2)(4,4)", 1, 5},
      {{2}, "(4,4)", 3, 5},      {{4}, "", 5, 5},           {{4, 0, 5}, "", 5, 5},
      {{6, 7, 8}, "", 8, 8},     {{10, 9}, "", 10, 10},     {{12, 11, 14}, "(13,13)", 12, 14},
  };
  for (const auto& step : steps) {
    std::vector<protocol::ChannelEvent> events;
    for (auto s : step.seqs) events.push_back(unknown_event(kChannel, s));
    apply(std::move(events));
    auto r = record();
    std::string name = fmt::format("after {}", fmt::join(step.seqs, ","));
    EXPECT_EQ(gaps_text(r.seqs), step.gaps) << name;
    EXPECT_EQ(r.seqs.local, step.local) << name;
    EXPECT_EQ(r.seqs.applied, step.applied) << name;
    // The two agree here because the record started empty. After a merge with the server's channel
    // last_seq can be ahead of applied, as in the MergeChannelRecord test, where they are 40 and
    // 25.
    EXPECT_EQ(r.last_seq, step.applied) << name;
  }
  // The stored record is the shared one.
  auto stored = store->load_channel(kChannel);
  // Two checks in one: the load itself worked, and it found a row.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->seqs, record().seqs);
}

// The batch is applied to kChannel while its events name another channel. That is no error: apply
// still succeeds, and the record does not move.
TEST_F(SequenceTest, EventsOfAnotherChannelAreDropped) {
  known_channel();
  apply(unknown_events({1, 2}, id_of(0xC9)));
  EXPECT_EQ(record().seqs.applied, 0u);
}

TEST_F(SequenceTest, GapListIsCappedAtSixtyFourRanges) {
  auto r = fresh_channel_record(kChannel);
  // Taking the even seqs from 2 to 128 leaves each odd one before them missing: (1,1), (3,3) and
  // so on to (127,127), which is exactly 64 ranges, the cap.
  for (std::uint64_t s = 2; s <= 128; s += 2) ASSERT_TRUE(take_channel_seq(r, s));
  ASSERT_EQ(r.seqs.gaps.size(), 64u);
  // 130 adds the range (129,129), which would be the 65th. To stay at 64 the two lowest ranges,
  // (1,1) and (3,3), are joined into (1,3), so the newest gap is kept exact and the loss of detail
  // falls on the oldest.
  ASSERT_TRUE(take_channel_seq(r, 130));
  EXPECT_EQ(r.seqs.gaps.size(), 64u);
  EXPECT_EQ(r.seqs.gaps.front(), (store::SeqGap{1, 3}));  // 2 counts as missing again
  EXPECT_EQ(r.seqs.gaps.back(), (store::SeqGap{129, 129}));
  // Seq 1 never came, so local cannot move, however many later seqs were taken.
  EXPECT_EQ(r.seqs.local, 0u);
  EXPECT_TRUE(take_channel_seq(r, 2));  // asked again, it is taken again
  EXPECT_EQ(r.seqs.gaps.front(), (store::SeqGap{1, 1}));
}

// No record is put first, so the batch has to start one itself. It keeps the seq bookkeeping, gap
// included, but leaves the record unknown and asks for the channel, whose kind and name the events
// do not tell.
TEST_F(SequenceTest, MissingChannelIsFetchedAndAppliedToAFreshRecord) {
  apply(unknown_events({1, 3}));
  auto out = outputs();
  auto fetches = items_of<out::Fetch>(out);
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches[0].kind, FetchKind(fetch::Channels{{kChannel}}));
  EXPECT_FALSE(record().known);
  EXPECT_EQ(gaps_text(record().seqs), "(2,2)");
}

TEST_F(SequenceTest, CountersSaturateAndMembersAreKeptForConversationsOnly) {
  auto r = fresh_channel_record(kChannel);
  r.known = true;
  r.kind = model::ChannelKind::Group;
  // Already at the largest value, so the two joins below would wrap the count to 1 if it were
  // simply added to.
  r.member_count = std::numeric_limits<std::uint32_t>::max();
  put_record(r);
  std::vector<protocol::ChannelEvent> events;
  auto pin_remove = unknown_event(kChannel, 1);
  // Chosen by index because a pin (5) and its removal (6) both carry PinData, so the type could
  // not tell them apart. The pinned count is 0 here, and an unsigned count lowered below that
  // would wrap to its maximum.
  pin_remove.event.value.emplace<6>(protocol::PinData{3, kOther});
  events.push_back(std::move(pin_remove));
  // The same user joins twice under two seqs. Neither event is a duplicate by seq, so keeping the
  // user once in the members list is up to the list itself.
  for (std::uint64_t s : {2, 3}) {
    auto join = unknown_event(kChannel, s);
    join.event.value.emplace<8>(protocol::MemberData{kOther, model::ChannelRole::Member});
    events.push_back(std::move(join));
  }
  apply(std::move(events));
  EXPECT_EQ(record().pinned_count, 0u);
  EXPECT_EQ(record().member_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(record().members, std::vector<Uuid>{kOther});
  auto kinds_seen = kinds(outputs());
  // The comparison is exact, so it also fixes the order of the outputs, and that three events give
  // a single channelChanged and a single sidebarChanged.
  EXPECT_EQ(kinds_seen, (std::vector<std::string>{"Event:messagesChanged", "Fetch:Channels",
                                                  "Event:channelChanged", "Event:sidebarChanged"}));

  // In a public channel the members list stays as it is.
  r.kind = model::ChannelKind::Public;
  r.members.clear();
  // The record in use has already taken seqs 1 to 3. Without empty bookkeeping the join under seq
  // 1 would be dropped as a duplicate and the check on the members would test nothing.
  r.seqs = {};
  r.last_seq = 0;
  put_record(r);
  auto join = unknown_event(kChannel, 1);
  join.event.value.emplace<8>(protocol::MemberData{kOther, model::ChannelRole::Member});
  std::vector<protocol::ChannelEvent> one;
  one.push_back(std::move(join));
  apply(std::move(one));
  EXPECT_TRUE(record().members.empty());
}

// Seq 2 stands before seq 1 in the batch. The stored and shown result must not depend on that
// order, and both messages go out in one messagesChanged.
TEST_F(SequenceTest, NewMessagesAreStoredAndShownInSeqOrder) {
  sign_in_as();
  known_channel();
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(message(kChannel, 2, kOther, "second")));
  events.push_back(new_message_event(message(kChannel, 1, kOther, "first")));
  apply(std::move(events));
  auto out = outputs();
  auto changed = events_of<event::MessagesChanged>(out);
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(changed[0].upserted.size(), 2u);
  EXPECT_EQ(changed[0].upserted[0].seq, 1u);
  EXPECT_EQ(changed[0].upserted[1].seq, 2u);
  EXPECT_EQ(changed[0].channel_id, kChannel);
  // The unknown author is asked for once.
  auto fetches = items_of<out::Fetch>(out);
  // Both messages have the same author, and one batch asks for that profile a single time.
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].kind, FetchKind(fetch::User{kOther}));
  auto stored = store->load_message(kChannel, 2);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->body, "second");
  ASSERT_TRUE(record().last_activity.has_value());
  // The expected time is the one of seq 2, although seq 1 stands last in the batch: the newest
  // message decides, not the last one handled.
  EXPECT_EQ(record().last_activity->micros, kWallStart + 2);
}

// Nothing may be shown or remembered that the store did not take. As the record stays equal to the
// copy made before, seq 1 does not count as taken and the same event can be applied again later.
TEST_F(SequenceTest, FailedBatchEmitsNothingAndKeepsTheRecord) {
  sign_in_as();
  known_channel();
  auto before = record();
  store->fail_writes = true;
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(message(kChannel, 1, kOther, "hello")));
  // Called directly because the apply helper asserts success.
  auto done = apply_channel_seqs(e(), kChannel, std::move(events), true, e().now());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, state::CoreError::Kind::Store);
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(record(), before);
}

// Unread mentions of a conversation count only what arrives live from someone else.
TEST_F(SequenceTest, ConversationMentionCountsOnlyLiveMessagesOfOthers) {
  sign_in_as();
  known_channel(model::ChannelKind::Dm);
  std::vector<protocol::ChannelEvent> page;
  page.push_back(new_message_event(message(kChannel, 1, kOther, "caught up")));
  // Handed in as not live, as a catch-up page is: the message is taken, but it does not raise the
  // count even though someone else wrote it.
  apply(std::move(page), /*live=*/false);
  EXPECT_EQ(record().mention_count, 0u);
  std::vector<protocol::ChannelEvent> live;
  live.push_back(new_message_event(message(kChannel, 2, kOther, "live")));
  live.push_back(new_message_event(message(kChannel, 3, kMe, "mine")));
  apply(std::move(live));
  // Of seqs 2 and 3 only 2 counts, as 3 is the user's own. The own message moves the read mark to
  // 3 but leaves the count at 1.
  EXPECT_EQ(record().mention_count, 1u);
  EXPECT_EQ(record().last_read_seq, 3u);
}

TEST_F(SequenceTest, NotifyAndMuteRules) {
  struct Case {
    model::ChannelKind kind;
    model::NotifyLevel notify;
    bool muted;
    bool mentions;
    bool mine;
    bool expected;
  };
  using K = model::ChannelKind;
  using N = model::NotifyLevel;
  // Muting silences plain messages of a public channel but lets a mention through. The Mentions
  // level needs a mention, and each message of a Dm or Group counts as one, so a muted Group still
  // notifies. None silences everything, mentions included, and the user's own message does not
  // notify even if it names the user.
  const std::vector<Case> cases = {
      {K::Public, N::All, false, false, false, true},
      {K::Public, N::All, true, false, false, false},
      {K::Public, N::All, true, true, false, true},
      {K::Public, N::Mentions, false, false, false, false},
      {K::Public, N::Mentions, false, true, false, true},
      {K::Dm, N::Mentions, false, false, false, true},
      {K::Group, N::Mentions, true, false, false, true},
      {K::Public, N::None, false, true, false, false},
      {K::Dm, N::None, false, false, false, false},
      {K::Public, N::All, false, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    restart();
    sign_in_as();
    // Each case starts from a fresh record, so its message under seq 1 is new and not a duplicate
    // of the case before.
    known_channel(c.kind, c.notify, c.muted);
    std::string body = c.mentions ? fmt::format("hi <@{}>", common::to_string(kMe)) : "hi all";
    std::vector<protocol::ChannelEvent> events;
    events.push_back(new_message_event(message(kChannel, 1, c.mine ? kMe : kOther, body)));
    apply(std::move(events));
    auto notes = items_of<out::Notify>(outputs());
    SCOPED_TRACE(fmt::format("case {}", n++));
    // Stops the test on a wrong count, which keeps the read of notes[0] below from running on an
    // empty list.
    ASSERT_EQ(notes.size(), c.expected ? 1u : 0u);
    if (!c.expected) continue;
    const auto& note = notes[0].notification;
    // In a conversation the flag is set even when the text names nobody.
    EXPECT_EQ(note.mentions_me, c.mentions || c.kind != K::Public);
    EXPECT_EQ(note.company_name, "Acme");
    EXPECT_EQ(note.channel_label, "general");
    EXPECT_EQ(note.channel_id, kChannel);
    EXPECT_EQ(note.seq, 1u);
    EXPECT_TRUE(note.sound);
    EXPECT_FALSE(note.reminder);
  }
}

// A mention that only a card's text holds still reaches through a muted channel.
TEST_F(SequenceTest, MentionInACardNotifiesThroughMute) {
  sign_in_as();
  known_channel(model::ChannelKind::Public, model::NotifyLevel::All, /*muted=*/true);
  // The first pass is the control: the same message with a card that names nobody must stay
  // silent, which shows the mute works. Both passes share one record, so the second message needs
  // seq 2; under seq 1 it would be dropped as a duplicate.
  for (bool in_card : {false, true}) {
    auto m = message(kChannel, in_card ? 2 : 1, kOther, "build finished");
    std::string text = in_card ? fmt::format("ping <@{}>", common::to_string(kMe)) : "all green";
    model::MessageCard card;
    card.blocks.push_back(model::CardBlock{model::CardBlock::Text{text, {}, {}, {}}});
    m.attachments.push_back(model::Attachment{card});
    std::vector<protocol::ChannelEvent> events;
    events.push_back(new_message_event(std::move(m)));
    apply(std::move(events));
    auto notes = items_of<out::Notify>(outputs());
    SCOPED_TRACE(in_card);
    ASSERT_EQ(notes.size(), in_card ? 1u : 0u);
    if (in_card) {
      EXPECT_TRUE(notes[0].notification.mentions_me);
    }
  }
}

// Two messages go in and one notification comes out: a message that arrives already deleted gives
// none.
TEST_F(SequenceTest, DeletedMessagesAndPreviewsOfLongBodies) {
  sign_in_as();
  known_channel();
  auto gone = message(kChannel, 1, kOther, "gone");
  gone.deleted_at = common::Timestamp{kWallStart};
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(std::move(gone)));
  events.push_back(new_message_event(message(kChannel, 2, kOther, std::string(250, 'x'))));
  apply(std::move(events));
  auto notes = items_of<out::Notify>(outputs());
  ASSERT_EQ(notes.size(), 1u);
  // 250 characters are cut to 199 and an ellipsis, 200 in all. The ellipsis takes three bytes in
  // UTF-8, so the preview is 202 bytes long and the limit is not one on bytes.
  EXPECT_EQ(notes[0].notification.body, std::string(199, 'x') + "\u2026");
}

TEST_F(SequenceTest, MessageOfAnOutboxRowAcknowledgesItOnce) {
  sign_in_as();
  known_channel();
  store::OutboxRow row;
  row.id = id_of(0x51);
  row.channel = kChannel;
  row.payload = store::OutboxSend{"hello", std::nullopt, {}};
  row.status = store::OutboxStatus::InFlight;
  // The row is put in the engine's memory and not in the store, so the stored row checked below
  // must come from the batch that acknowledged it.
  e().outbox.push_back(row);
  auto m = message(kChannel, 7, kMe, "hello");
  // This id ties the message to its outbox row; the row itself has no seq until the message brings
  // one.
  m.client_msg_id = row.id;
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(m));
  apply(std::move(events));
  ASSERT_EQ(e().outbox.size(), 1u);
  EXPECT_EQ(e().outbox[0].status, store::OutboxStatus::Acked);
  EXPECT_EQ(e().outbox[0].acked_seq, 7u);
  EXPECT_EQ(e().outbox[0].acked_at->micros, kWallStart);
  auto stored = store->load_outbox();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].status, store::OutboxStatus::Acked);

  // Seen again (the same message under a later seq), the acknowledged row stays as it was.
  clock.advance(std::chrono::seconds(5));
  // A new seq is needed to get past the duplicate check, and the clock has moved on, so a second
  // acknowledgement would show in both acked_seq and acked_at.
  m.seq = 8;
  std::vector<protocol::ChannelEvent> again;
  again.push_back(new_message_event(m));
  apply(std::move(again));
  EXPECT_EQ(e().outbox[0].acked_seq, 7u);
  EXPECT_EQ(e().outbox[0].acked_at->micros, kWallStart);
}

// A change to a message can come before the message itself: after a reconnect the live events go
// on while the missed ones are still being caught up. The change is applied after its message.
TEST_F(SequenceTest, ChangeOfAMessageNotYetReceivedIsAppliedAfterIt) {
  auto event_of = [](std::uint64_t seq, auto data) {
    protocol::ChannelEvent ev;
    ev.channel = kChannel;
    ev.seq = seq;
    ev.at = common::Timestamp{kWallStart + static_cast<std::int64_t>(seq)};
    ev.event.value = std::move(data);
    return ev;
  };
  using Body = decltype(protocol::ChannelEvent{}.event.value);
  struct Case {
    std::string name;
    // A function and not a value, because each case needs the change twice: once live and once in
    // the catch-up page.
    std::function<Body()> change;
    std::function<void(const model::Message&)> check;
  };
  const common::Timestamp at{kWallStart + 9};
  const std::vector<Case> cases = {
      {"edit",
       [&] {
         return Body(std::in_place_index<1>, protocol::MessageEditData{5, "edited", {}, at});
       },
       [](const model::Message& m) {
         EXPECT_EQ(m.body, "edited");
         EXPECT_TRUE(m.edited_at.has_value());
       }},
      {"delete",
       [&] {
         return Body(std::in_place_index<2>, protocol::MessageDeleteData{5, at});
       },
       [](const model::Message& m) {
         // The row stays in the store, marked as deleted and with its text emptied.
         EXPECT_EQ(m.body, "");
         EXPECT_TRUE(m.deleted_at.has_value());
       }},
      {"reaction",
       [] {
         return Body(std::in_place_index<3>, protocol::ReactionData{5, "+1", kOther});
       },
       [](const model::Message& m) {
         // The change was handed in twice, so a size of one also shows that the reaction was not
         // added twice.
         ASSERT_EQ(m.reactions.size(), 1u);
         EXPECT_EQ(m.reactions[0].emoji, "+1");
       }},
      {"pin",
       [] {
         return Body(std::in_place_index<5>, protocol::PinData{5, kOther});
       },
       [](const model::Message& m) { EXPECT_TRUE(m.pinned); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.reset();
    restart();
    sign_in_as();
    known_channel();
    e().phase = 3;
    // Brings local to 4, so that 5 and 6 are the missing seqs once the live event 7 comes in.
    apply(unknown_events({1, 2, 3, 4}));
    (void)outputs();

    // Live: the change of message 5, whose own event (5) has not come yet.
    std::vector<protocol::ChannelEvent> live;
    live.push_back(event_of(7, c.change()));
    apply(std::move(live));
    auto sent = kinds(outputs());
    // Seq 7 after 4 shows the gap, and the engine asks for the missed events over the websocket.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "Send:channel.events_since"), sent.end());

    // The catch-up page: the message, another event, and the change again.
    std::vector<protocol::ChannelEvent> page;
    page.push_back(new_message_event(message(kChannel, 5, kOther, "original")));
    page.push_back(unknown_event(kChannel, 6));
    // The same seq as the live event before. It must neither be lost as a duplicate while its
    // message lacks the change, nor take effect twice.
    page.push_back(event_of(7, c.change()));
    apply(std::move(page), false);

    auto stored = store->load_message(kChannel, 5);
    ASSERT_TRUE(stored && *stored);
    c.check(**stored);
    // With 5, 6 and 7 in, no gap is left, so local and applied meet again.
    EXPECT_EQ(record().seqs.local, 7u);
    EXPECT_EQ(record().seqs.applied, 7u);
  }
}

// Writing in a thread makes the user follow it: the own reply, seq 9 under root 4, adds a thread
// state, while the other user's reply under root 6 adds none. Both threads still report a change,
// and the followed ones are written to the stored account meta.
TEST_F(SequenceTest, OwnReplyFollowsTheThread) {
  sign_in_as();
  known_channel();
  auto reply = message(kChannel, 9, kMe, "reply");
  reply.thread_root_seq = 4;
  auto other = message(kChannel, 10, kOther, "elsewhere");
  other.thread_root_seq = 6;
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(reply));
  events.push_back(new_message_event(other));
  apply(std::move(events));
  ASSERT_EQ(e().meta.threads.size(), 1u);
  EXPECT_EQ(e().meta.threads[0], (store::ThreadState{kChannel, 4, 9, 9}));
  auto out = outputs();
  auto threads = events_of<event::ThreadChanged>(out);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].root_seq, 4u);
  EXPECT_EQ(threads[1].root_seq, 6u);
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->threads, e().meta.threads);
}

// Each changed message's view is grouped with the message before it where the page shows it (the
// timeline row or the reply before it), whether or not that one changed with it.
TEST_F(SequenceTest, AChangedMessageIsGroupedWithTheOneBeforeItInItsTimelineOrThread) {
  sign_in_as();
  known_channel();
  auto timeline = [](std::uint64_t seq, const Uuid& author) {
    return message(kChannel, seq, author, fmt::format("m{}", seq));
  };
  // Every reply hangs under root 1, so a reply's neighbour is the reply before it there and not
  // the timeline row before it.
  auto reply = [&](std::uint64_t seq, const Uuid& author) {
    auto m = timeline(seq, author);
    m.thread_root_seq = 1;
    return m;
  };
  // Seq and grouped, for each view of one messagesChanged.
  auto grouping = [&] {
    std::string text;
    // Reading the outputs also empties them, so each call shows what was emitted since the one
    // before.
    for (const auto& changed : events_of<event::MessagesChanged>(outputs())) {
      for (const auto& v : changed.upserted)
        text += fmt::format("{}{} ", *v.seq, v.grouped ? "g" : "");
    }
    return text;
  };
  auto apply_all = [&](std::vector<model::Message> messages) {
    std::vector<protocol::ChannelEvent> events;
    for (auto& m : messages) events.push_back(new_message_event(std::move(m)));
    apply(std::move(events));
  };

  // In one batch: 3 follows 1 in the timeline, past the reply between them; 4 follows the reply 2.
  apply_all({timeline(1, kOther), reply(2, kMe), timeline(3, kOther), reply(4, kOther)});
  // 3 has the same author as 1 and is grouped. 4 follows the reply 2, by someone else, and is not,
  // although the timeline row 3 right before it has its author.
  EXPECT_EQ(grouping(), "1 2 3g 4 ");
  // Alone, each follows what was stored before it.
  apply_all({timeline(5, kOther)});
  EXPECT_EQ(grouping(), "5g ");
  apply_all({reply(6, kOther)});
  EXPECT_EQ(grouping(), "1 6g ");  // the root comes with its new reply count
  apply_all({timeline(7, kMe)});
  EXPECT_EQ(grouping(), "7 ");
  // Changed apart, with unchanged rows between them: 3 still follows 1, 7 follows 5.
  emit_messages_changed(e(), kChannel, std::vector<std::uint64_t>{3, 7});
  EXPECT_EQ(grouping(), "3g 7 ");
  emit_messages_changed(e(), kChannel, std::vector<std::uint64_t>{1, 5});
  EXPECT_EQ(grouping(), "1 5g ");
}

TEST_F(SequenceTest, UnknownGroupMentionAsksForGroups) {
  sign_in_as();
  known_channel();
  std::vector<protocol::ChannelEvent> events;
  events.push_back(new_message_event(
      message(kChannel, 1, kOther, fmt::format("<!group:{}> look", common::to_string(id_of(9))))));
  apply(std::move(events));
  auto fetches = items_of<out::Fetch>(outputs());
  // Searched for and not taken by position, because the unknown author of the message is asked for
  // as well.
  EXPECT_NE(std::find_if(fetches.begin(), fetches.end(),
                         [](const out::Fetch& f) {
                           return std::holds_alternative<fetch::Groups>(f.kind);
                         }),
            fetches.end());
}

// Needs no engine, as the merge works on a record alone. The first merge takes the join at 25 as
// the start of the bookkeeping, so event 26 would open no gap and what came before the join does
// not count as missing. The server's empty members list replaces the two members, while the draft,
// which the server's data does not carry, stays.
TEST(MergeChannelRecord, SeedsBookkeepingAtTheJoinAndTakesTheServersLists) {
  auto r = fresh_channel_record(kChannel);
  r.kind = model::ChannelKind::Dm;
  r.members = {kMe, kOther};
  r.draft = "draft";
  model::Channel c;
  c.id = kChannel;
  c.kind = model::ChannelKind::Dm;
  c.last_seq = 40;
  c.archived_at = common::Timestamp{5};
  model::Membership m;
  m.joined_seq = 25;
  m.last_read_seq = 30;
  m.mention_count = 2;
  m.notify = model::NotifyLevel::Mentions;
  merge_channel_record(r, c, &m);
  EXPECT_TRUE(r.members.empty());
  EXPECT_TRUE(r.archived);
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.seqs.local, 25u);
  EXPECT_EQ(r.seqs.applied, 25u);
  EXPECT_EQ(r.last_read_seq, 30u);
  EXPECT_EQ(r.mention_count, 2u);
  EXPECT_EQ(r.notify, model::NotifyLevel::Mentions);
  EXPECT_EQ(r.draft, "draft");
  // Once synced, a later merge leaves the bookkeeping alone and never lowers last_seq.
  c.last_seq = 10;
  // An older answer than the first: joined at 1 and last at 10. Taking it over would set the
  // bookkeeping back below 25 and last_seq below 40.
  m.joined_seq = 1;
  merge_channel_record(r, c, &m);
  EXPECT_EQ(r.seqs.applied, 25u);
  EXPECT_EQ(r.last_seq, 40u);
}

}  // namespace
}  // namespace talvenor::engine::testing
