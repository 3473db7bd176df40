// The engine command handlers over a memory store: what each changes, stores and emits, the
// errors the three answering commands report, and the edge cases of drafts, reads and calls.

#include "engine/handlers.hpp"

#include "engine/outbox.hpp"
#include "engine/support/engine_fixture.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using store::OutboxStatus;
using testing::uuid_of;

const Uuid kChannel = uuid_of(1);
const Uuid kDm = uuid_of(2);
const Uuid kArchived = uuid_of(3);

// A reply channel nobody waits on.
template <class T>
Reply<T> no_reply() {
  // Only the first half of the pair is kept. The second half dies with the temporary pair, so
  // whatever a handler answers here is lost, and the tests check the handler's return value
  // instead.
  return std::move(common::make_oneshot<T>().first);
}
Done no_done() { return no_reply<std::monostate>(); }

// The braces fill cmd::Send by position, so this line must follow any change in the order of its
// members. Files, cards and the send time start empty, and a test that needs them sets them on the
// returned command.
cmd::Send send_cmd(std::string body, const Uuid& channel = kChannel) {
  return cmd::Send{{}, {}, std::move(body), {}, {}, channel, no_reply<CoreResult<Uuid>>()};
}
cmd::Ring ring_cmd(std::string url, const Uuid& channel, const Uuid& call) {
  return cmd::Ring{std::move(url), channel, call, no_reply<CoreResult<void>>()};
}
cmd::Mutate mutate_cmd(store::OutboxPayload payload, const Uuid& channel) {
  return cmd::Mutate{std::move(payload), channel, no_reply<CoreResult<void>>()};
}

// The drive and the type are the same for each file, so only the name tells two attachments apart
// when a test checks their order.
model::DriveFile file(std::string name) {
  model::DriveFile f;
  f.name = std::move(name);
  f.drive = "drive";
  f.mime = "text/plain";
  return f;
}

class HandlersTest : public testing::CommandFixture {
 protected:
  // The base set-up has to come first, because add_channel works on the engine it prepares. The
  // three channels then cover the cases the handlers tell apart: an ordinary channel, a DM that
  // can be rung, and an archived channel that refuses messages.
  void SetUp() override {
    testing::CommandFixture::SetUp();
    add_channel(kChannel);
    add_channel(kDm, model::ChannelKind::Dm);
    add_channel(kArchived, model::ChannelKind::Public, true);
  }

  // Success becomes "ok" and an error its full text, so accepted and refused commands fit in one
  // table of strings. The overload below does the same for the commands that answer without a
  // value.
  std::string error_text(const CoreResult<Uuid>& r) {
    return r ? "ok" : state::fmt_core_error(r.error());
  }
  std::string error_text(const CoreResult<void>& r) {
    return r ? "ok" : state::fmt_core_error(r.error());
  }
};

TEST_F(HandlersTest, InvalidCommandsAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    // Each case is a closure, so its command runs inside the loop below, where a mismatch is
    // reported with the name of the case.
    std::function<std::string()> run;
    std::string expected;
  };
  // The sizes sit on both sides of the limit: 40961 bytes are refused and 40960 pass. The blank
  // body ends in U+3000, the ideographic space, so the check for emptiness has to know Unicode
  // white space and not just the ASCII kind.
  const std::vector<Case> cases = {
      {"unknown channel", [&] { return error_text(handle_send(e(), send_cmd("hi", uuid_of(9)), {})); },
       "invalid: unknown channel"},
      {"archived", [&] { return error_text(handle_send(e(), send_cmd("hi", kArchived), {})); },
       "invalid: channel is archived"},
      {"too large",
       [&] { return error_text(handle_send(e(), send_cmd(std::string(40961, 'x')), {})); },
       "invalid: message body larger than 40960 bytes"},
      {"largest body", [&] { return error_text(handle_send(e(), send_cmd(std::string(40960, 'x')), {})).substr(0, 2); },
       "ok"},
      {"too many",
       [&] {
         // Eleven files are one more than the ten allowed. The body is valid, so the number of
         // items is the only ground for refusal.
         auto c = send_cmd("files");
         for (int i = 0; i < 11; ++i) c.files.push_back(file("f"));
         return error_text(handle_send(e(), std::move(c), {}));
       },
       "invalid: more than 10 items"},
      {"empty", [&] { return error_text(handle_send(e(), send_cmd(" \t\n\u3000"), {})); },
       "invalid: must not be empty"},
      {"ring a channel",
       [&] {
         // The URL is good here, so only the kind of channel can refuse the ring. The next case
         // turns this round with a DM and a bad URL. Both report their own error although the
         // engine is offline, which shows that the connection is checked after the arguments.
         return error_text(handle_ring(e(), ring_cmd("https://meet.example.com/x", kChannel, uuid_of(7)), {}));
       },
       "invalid: ringing is only for DMs and groups"},
      {"ring a bad URL",
       [&] { return error_text(handle_ring(e(), ring_cmd("http://meet.example.com/x", kDm, uuid_of(7)), {})); },
       "invalid: plain http is only allowed for loopback addresses"},
      {"ring offline",
       [&] { return error_text(handle_ring(e(), ring_cmd("https://meet.example.com/x", kDm, uuid_of(7)), {})); },
       "network: not connected"},
  };
  // All cases share one engine, so a refused command that left something behind would show in the
  // counts after the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.name;
  }
  // Only the one valid send left a row.
  EXPECT_EQ(e().outbox.size(), 1u);
  // A refused ring must not be remembered, or the engine would hold a call that nobody was told
  // of.
  EXPECT_TRUE(e().outgoing_rings.empty());
}

TEST_F(HandlersTest, SendQueuesAPendingRowAndSendsItWhenOnline) {
  sign_in();
  online();
  // The trailing spaces and the line break are there to be trimmed: the stored payload further
  // down holds just "hello".
  auto c = send_cmd("hello  \n");
  c.files = {file("a"), file("b")};
  c.cards = {DraftCard{model::CallCard{"https://meet.example.com/r", std::nullopt}}};
  // A send time in the past is no plan.
  c.send_at = common::Timestamp{testing::kWallStart - 1};
  auto key = handle_send(e(), std::move(c), e().now());
  ASSERT_TRUE(key);
  // outputs() hands over what the engine has emitted since the last call and empties the list.
  // Later checks therefore see only what their own step caused, and a bare call throws away output
  // that a test does not look at.
  auto out = outputs();
  EXPECT_EQ(event_types(out), std::vector<std::string>{"messagesChanged"});
  // One id runs through the whole path: the handler returns it, the frame carries it, the pending
  // view uses it as its key and the stored row has it as its id.
  EXPECT_EQ(sent_ids(out), std::vector<Uuid>{*key});
  auto changes = messages_changed(out);
  ASSERT_EQ(changes.size(), 1u);
  const auto& pending = changes[0];
  ASSERT_EQ(pending.upserted.size(), 1u);
  EXPECT_EQ(pending.upserted[0].key, *key);
  // The service numbers a message when it accepts it, so a pending view has no seq yet.
  EXPECT_FALSE(pending.upserted[0].seq.has_value());
  EXPECT_EQ(pending.upserted[0].delivery, views::DeliveryState::Pending);
  EXPECT_FALSE(pending.upserted[0].failure.has_value());
  EXPECT_EQ(pending.upserted[0].author.name, "Me Myself");

  auto rows = stored_outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, *key);
  // The version of a UUID is the upper half of byte 6, so a byte such as 0x7A shifted right by
  // four gives 7.
  EXPECT_EQ((*key).bytes[6] >> 4, 7) << "a UUID v7";
  EXPECT_FALSE(rows[0].send_at.has_value());
  const auto& payload = std::get<store::OutboxSend>(rows[0].payload);
  EXPECT_EQ(payload.body, "hello");
  // Two files and one card make three attachments. The files come first in the order given, and
  // the card follows them.
  ASSERT_EQ(payload.attachments.size(), 3u);
  EXPECT_EQ(std::get<model::DriveFile>(payload.attachments[0].value).name, "a");
  EXPECT_EQ(std::get<model::DriveFile>(payload.attachments[1].value).name, "b");
  EXPECT_TRUE(std::holds_alternative<model::CallCard>(payload.attachments[2].value));
}

TEST_F(HandlersTest, PlannedSendsAndTheirRelease) {
  online();
  auto c = send_cmd("later");
  // Timestamps count microseconds, so 3600000000 plans the message one hour ahead.
  c.send_at = common::Timestamp{testing::kWallStart + 3600000000};
  auto key = handle_send(e(), std::move(c), e().now());
  ASSERT_TRUE(key);
  auto out = outputs();
  // A planned row shows only in the list of scheduled messages. It causes no messagesChanged and
  // no frame, although the engine is online.
  EXPECT_EQ(event_types(out), std::vector<std::string>{"scheduledChanged"});
  EXPECT_TRUE(frame_types(out).empty());

  // A body of white space with a file is valid; SendNow releases the planned row at once.
  auto with_file = send_cmd("   ");
  with_file.files = {file("a")};
  ASSERT_TRUE(handle_send(e(), std::move(with_file), e().now()));
  (void)outputs();
  // The message with the file is row 1, behind the planned row 0, and is in flight. A channel has
  // one frame in flight at a time, so this row must be answered first, or the released message
  // would have to wait.
  ASSERT_TRUE(ack_outbox_row(e(), e().outbox[1].id, std::nullopt, e().now()));
  (void)outputs();
  ASSERT_TRUE(handle_send_now(e(), {*key}, e().now()));
  out = outputs();
  EXPECT_EQ(sent_ids(out), std::vector<Uuid>{*key});
  // The released row moves from one list to the other, so both the messages and the schedule
  // report a change.
  EXPECT_EQ(event_types(out), (std::vector<std::string>{"messagesChanged", "scheduledChanged"}));
}

TEST_F(HandlersTest, MutateRetryAndDiscard) {
  online();
  // A deletion takes the same outbox path as a message, but it has no pending view of its own. It
  // therefore sends a frame and emits no event.
  ASSERT_TRUE(handle_mutate(e(), mutate_cmd(store::OutboxDelete{4}, kChannel), e().now()));
  auto out = outputs();
  EXPECT_EQ(frame_types(out), std::vector<std::string>{"msg.delete"});
  EXPECT_TRUE(event_types(out).empty());

  // A row in flight cannot be discarded.
  Uuid in_flight = e().outbox[0].id;
  // The handler still reports success. The row stays because its frame is already out and an
  // answer to it may yet come.
  ASSERT_TRUE(handle_discard(e(), {in_flight}, e().now()));
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(e().outbox.size(), 1u);

  // This message waits behind the deletion in the same channel. Acknowledging the deletion sends
  // it, so the refusal below answers a row that really is in flight.
  auto key = handle_send(e(), send_cmd("refused"), e().now());
  ASSERT_TRUE(key);
  ASSERT_TRUE(ack_outbox_row(e(), in_flight, std::nullopt, e().now()));
  (void)outputs();
  protocol::ErrorBody refused;
  refused.code = protocol::ErrorCode::Forbidden;
  ASSERT_TRUE(fail_outbox_row_after_error(e(), {*key, kChannel}, refused, e().now()));
  (void)outputs();
  // The failure kept in the row is the text of the error code, which is also what the view shows.
  ASSERT_EQ(row(*key)->failure, "forbidden");

  ASSERT_TRUE(handle_retry(e(), {*key}, e().now()));
  out = outputs();
  EXPECT_EQ(event_types(out), std::vector<std::string>{"messagesChanged"});
  // Retried, it shows as pending again, without the old failure.
  auto retried = messages_changed(out);
  ASSERT_EQ(retried.size(), 1u);
  ASSERT_EQ(retried[0].upserted.size(), 1u);
  EXPECT_EQ(retried[0].upserted[0].delivery, views::DeliveryState::Pending);
  EXPECT_FALSE(retried[0].upserted[0].failure.has_value());
  // The retry sends the row under its old id, so the views keep their key and no second message
  // appears.
  EXPECT_EQ(sent_ids(out), std::vector<Uuid>{*key});
  EXPECT_FALSE(stored_outbox()[0].failure.has_value());

  ASSERT_TRUE(fail_outbox_row_after_error(e(), {*key, kChannel}, refused, e().now()));
  (void)outputs();
  // The second refusal has put the row into the failed state, where it can be discarded. It then
  // leaves the memory and the store, and the view is told its key so that it can drop the message.
  ASSERT_TRUE(handle_discard(e(), {*key}, e().now()));
  out = outputs();
  EXPECT_EQ(event_types(out), std::vector<std::string>{"messagesChanged"});
  auto changes_after = messages_changed(out);
  ASSERT_EQ(changes_after.size(), 1u);
  const auto& removed = changes_after[0];
  EXPECT_EQ(removed.removed, std::vector<Uuid>{*key});
  EXPECT_TRUE(e().outbox.empty());
  EXPECT_TRUE(stored_outbox().empty());
}

TEST_F(HandlersTest, ReadsAndUnreads) {
  // Adding the channel again gives access to its record, and the counters are set there directly,
  // without passing through a handler.
  auto& r = add_channel(kChannel);
  r.last_seq = 10;
  r.last_read_seq = 4;
  // Above last_seq: read up to last_seq.
  ASSERT_TRUE(handle_mark_read(e(), {kChannel, 99}, e().now()));
  // The position asked for, 99, is cut to last_seq, so the channel moves from 4 to 10. The waiting
  // receipt carries 10 as well, so the service is not told of messages that do not exist.
  EXPECT_EQ(channel(kChannel).last_read_seq, 10u);
  EXPECT_EQ(event_types(outputs()), std::vector<std::string>{"sidebarChanged"});
  ASSERT_EQ(e().meta.pending_reads.size(), 1u);
  EXPECT_EQ(e().meta.pending_reads[0].receipt.seq, 10u);
  // The counter shows whether a handler wrote to the store at all, which the stored values alone
  // could not prove. Position 3 lies below 10, and marking as read does not move backwards.
  int batches = store->batches;
  // Lower, with no mentions: nothing at all.
  ASSERT_TRUE(handle_mark_read(e(), {kChannel, 3}, e().now()));
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(store->batches, batches);

  // Marking as unread is the way to move the position back, here from 10 to 0. Its receipt
  // replaces the one for 10 instead of joining it.
  ASSERT_TRUE(handle_mark_unread(e(), {kChannel, 0}, e().now()));
  EXPECT_EQ(channel(kChannel).last_read_seq, 0u);
  EXPECT_EQ(event_types(outputs()), (std::vector<std::string>{"sidebarChanged", "channelChanged"}));
  // Only the newest receipt per channel and thread waits.
  ASSERT_EQ(e().meta.pending_reads.size(), 1u);
  EXPECT_TRUE(e().meta.pending_reads[0].receipt.unread);
  // The outer value tells whether the store could be read and the inner one whether it has the
  // channel. Both must hold before the double dereference below.
  auto stored = store->load_channel(kChannel);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->last_read_seq, 0u);

  // The thread keeps its own position and its own receipt beside that of the channel, so two now
  // wait. The second call asks for 6, which lies below 8, and changes nothing.
  ASSERT_TRUE(handle_mark_thread_read(e(), {kChannel, 5, 8}, e().now()));
  EXPECT_EQ(event_types(outputs()), (std::vector<std::string>{"threadChanged", "allChanged"}));
  EXPECT_EQ(e().meta.pending_reads.size(), 2u);
  ASSERT_TRUE(handle_mark_thread_read(e(), {kChannel, 5, 6}, e().now()));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(HandlersTest, DraftsWriteOnlyWhatChanged) {
  int batches = store->batches;
  // A blank draft counts as no draft. The channel has none yet, so there is nothing to write or to
  // report.
  ASSERT_TRUE(handle_set_draft(e(), {"   ", kChannel}, e().now()));
  EXPECT_EQ(store->batches, batches);
  EXPECT_TRUE(outputs().empty());
  ASSERT_TRUE(handle_set_draft(e(), {" draft ", kChannel}, e().now()));
  ASSERT_TRUE(handle_set_draft(e(), {" draft ", kChannel}, e().now()));
  // Two equal calls cost one batch, because the second finds the same text already in place. The
  // draft keeps its outer spaces, unlike the body of a sent message.
  EXPECT_EQ(store->batches, batches + 1);
  EXPECT_EQ(channel(kChannel).draft, " draft ");
  EXPECT_EQ(event_types(outputs()), std::vector<std::string>{"sidebarChanged"});
  ASSERT_TRUE(handle_set_draft(e(), {"other", kChannel}, e().now()));
  EXPECT_TRUE(outputs().empty()) << "a changed draft is no new draft";

  // A channel keeps 20 thread drafts. The 21st pushes out the oldest, root 1, which leaves roots 2
  // to 21 in the order they were written.
  for (std::uint64_t root = 1; root <= 21; ++root) {
    ASSERT_TRUE(handle_set_thread_draft(e(), {"reply", kChannel, root}, e().now()));
  }
  auto drafts = channel(kChannel).thread_drafts;
  ASSERT_EQ(drafts.size(), 20u);
  EXPECT_EQ(drafts.front().first, 2u);
  EXPECT_EQ(drafts.back().first, 21u);
  batches = store->batches;
  ASSERT_TRUE(handle_set_thread_draft(e(), {"reply", kChannel, 21}, e().now()));
  EXPECT_EQ(store->batches, batches);
  // A draft without a value removes the entry, so 20 become 19.
  ASSERT_TRUE(handle_set_thread_draft(e(), {std::nullopt, kChannel, 21}, e().now()));
  EXPECT_EQ(channel(kChannel).thread_drafts.size(), 19u);
}

TEST_F(HandlersTest, SavingMovesToTheFrontAndKeepsTheFirstTime) {
  ASSERT_TRUE(handle_set_saved(e(), {Save{}, kChannel, 1}, e().now()));
  advance(5s);
  ASSERT_TRUE(handle_set_saved(e(), {Save{}, kChannel, 2}, e().now()));
  advance(5s);
  auto remind = common::Timestamp{testing::kWallStart + 86400000000};
  // Saving message 1 again, ten seconds after the first time, moves it ahead of message 2 and sets
  // the reminder. Its creation time stays at the first save.
  ASSERT_TRUE(handle_set_saved(e(), {Save{remind}, kChannel, 1}, e().now()));
  auto out = outputs();
  ASSERT_EQ(e().meta.saved.size(), 2u);
  EXPECT_EQ(e().meta.saved[0].seq, 1u);
  EXPECT_EQ(e().meta.saved[0].remind_at, remind);
  EXPECT_EQ(e().meta.saved[0].created_at.micros, testing::kWallStart);
  // The whole list is compared, so the store must hold the same order as the memory and not just
  // the same entries.
  EXPECT_EQ((*store->load_account_meta()).saved, e().meta.saved);
  ASSERT_TRUE(handle_set_saved(e(), {Unsave{}, kChannel, 1}, e().now()));
  EXPECT_EQ(e().meta.saved.size(), 1u);
  EXPECT_EQ(event_types(outputs()),
            (std::vector<std::string>{"savedChanged", "sidebarChanged", "messagesChanged"}));
}

TEST_F(HandlersTest, ChannelsOpenChangeAndLeave) {
  // No record: only the active channel changes, and nothing is stored or fetched.
  int batches = store->batches;
  ASSERT_TRUE(handle_set_active_channel(e(), {uuid_of(9)}, e().now()));
  EXPECT_EQ(store->batches, batches);
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(e().state->value.active_channel, uuid_of(9));

  auto& guest = add_channel(uuid_of(5));
  // The guest project is what makes opening this channel ask for a fetch. The time of opening is
  // stored as well.
  guest.guest_project = uuid_of(6);
  ASSERT_TRUE(handle_set_active_channel(e(), {uuid_of(5)}, e().now()));
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<out::Fetch>(out[0]).kind, FetchKind(fetch::Channels{{uuid_of(5)}}));
  EXPECT_EQ((*store->load_channel(uuid_of(5)))->last_opened->micros, testing::kWallStart);

  ASSERT_TRUE(handle_set_membership(e(), {{"Work", model::NotifyLevel::Mentions, true, false}, kChannel},
                                    e().now()));
  EXPECT_EQ(channel(kChannel).section, "Work");
  EXPECT_TRUE(channel(kChannel).muted);

  model::Channel updated;
  updated.id = uuid_of(8);
  updated.name = "new";
  updated.kind = model::ChannelKind::Private;
  // The channel is not known yet, so the update adds it both in memory and in the store.
  ASSERT_TRUE(handle_channel_updated(e(), {updated, no_done()}, e().now()));
  EXPECT_EQ(channel(uuid_of(8)).name, "new");
  ASSERT_TRUE(*store->load_channel(uuid_of(8)));
  // With the membership the service answered, the user's own settings come along.
  model::Membership mine;
  mine.role = model::ChannelRole::Manager;
  mine.sidebar_section = "Ops";
  ASSERT_TRUE(handle_channel_updated(e(), {updated, no_done(), mine}, e().now()));
  EXPECT_EQ(channel(uuid_of(8)).role, model::ChannelRole::Manager);
  EXPECT_EQ((*store->load_channel(uuid_of(8)))->section, "Ops");

  (void)outputs();
  ASSERT_TRUE(handle_leave_channel(e(), {uuid_of(8), no_done()}, e().now()));
  EXPECT_EQ(event_types(outputs()), (std::vector<std::string>{"channelRemoved", "sidebarChanged"}));
  EXPECT_FALSE(*store->load_channel(uuid_of(8)));
  // Leaving a channel that is already gone succeeds and emits nothing, so a repeated command does
  // no harm.
  ASSERT_TRUE(handle_leave_channel(e(), {uuid_of(8), no_done()}, e().now()));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(HandlersTest, ForgetChannelActsOnlyForGuests) {
  sign_in(model::Role::Member);
  ASSERT_TRUE(handle_mutate(e(), mutate_cmd(store::OutboxDelete{1}, kChannel), e().now()));
  // The number is read before either call. It must stay the same for a member and rise by one for
  // a guest.
  auto generation = e().fetch_generation->read();
  ASSERT_TRUE(handle_forget_channel(e(), {kChannel}, e().now()));
  EXPECT_EQ(e().fetch_generation->read(), generation);
  EXPECT_EQ(e().outbox.size(), 1u);

  sign_in(model::Role::Guest);
  e().phase = 2;
  // Someone the channel showed, in memory and stored.
  model::User bob;
  bob.id = uuid_of(0xB0);
  bob.display_name = "Bob";
  {
    // The block ends the lock before the handler runs on the same state. Holding it any longer
    // would risk a deadlock.
    std::unique_lock lock(e().state->lock);
    e().state->value.users.insert_or_assign(bob.id, bob);
  }
  std::vector<store::StoreWrite> people;
  // Both people are stored, so that the later lookup of both ids can show that Bob was removed and
  // Me was kept.
  people.push_back(store::PutUsers{{bob, e().meta.me->user}});
  ASSERT_TRUE(store->apply_writes(std::move(people)));
  ASSERT_TRUE(handle_forget_channel(e(), {kChannel}, e().now()));
  EXPECT_EQ(e().fetch_generation->read(), generation + 1);
  EXPECT_TRUE(e().outbox.empty());
  EXPECT_TRUE(stored_outbox().empty());
  EXPECT_EQ(e().state->value.channels.count(kChannel), 0u);
  // Everyone else is forgotten; Me stays, in memory and in the store.
  EXPECT_EQ(e().state->value.users.size(), 1u);
  EXPECT_EQ(e().state->value.users.count(me_id), 1u);
  const Uuid both[] = {bob.id, me_id};
  auto stored = store->load_users(both);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, me_id);
  // The fetches for the channels left, and a result of the old generation is discarded.
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<fetch::Channels>(std::get<out::Fetch>(out[0]).kind));
  // This result carries the old number, one behind the current one. It is dropped before its error
  // can have any effect.
  FetchOutcome stale{fetch::Me{}, generation, state::CoreError::network("late")};
  EXPECT_TRUE(apply_fetch_result(e(), std::move(stale)).empty());
}

TEST_F(HandlersTest, TypingAndCalls) {
  online();
  ASSERT_TRUE(handle_typing(e(), {std::nullopt, kChannel}, e().now()));
  EXPECT_EQ(frame_types(outputs()), std::vector<std::string>{"typing"});
  // One member above the limit is enough to stop typing notices. The handler still succeeds, since
  // a missing notice is no error.
  add_channel(kChannel).member_count = e().limits.typing_max_members + 1;
  ASSERT_TRUE(handle_typing(e(), {std::nullopt, kChannel}, e().now()));
  EXPECT_TRUE(outputs().empty());

  ASSERT_TRUE(handle_ring(e(), ring_cmd("https://meet.example.com/r?pw=1", kDm, uuid_of(7)), e().now()));
  EXPECT_EQ(frame_types(outputs()), std::vector<std::string>{"call.ring"});
  // The second part of the entry is the time when the ring runs out, 45 seconds after it started.
  EXPECT_EQ(e().outgoing_rings.at(uuid_of(7)).second, e().now() + 45s);
  // The first call uses up the remembered ring. The second finds none, so the two calls together
  // send a single frame.
  ASSERT_TRUE(handle_cancel_call(e(), {kDm, uuid_of(7)}, e().now()));
  ASSERT_TRUE(handle_cancel_call(e(), {kDm, uuid_of(7)}, e().now()));
  EXPECT_EQ(frame_types(outputs()), std::vector<std::string>{"call.cancel"});

  // The reply is cut at 200 characters, not bytes.
  std::string reply = "  ";
  // Each é takes two bytes in UTF-8, so 200 characters make 400 bytes. The two leading spaces
  // prove the order: cutting before trimming would leave 198 characters, or 396 bytes.
  for (int i = 0; i < 250; ++i) reply += "é";
  ASSERT_TRUE(handle_decline_call(e(), {reply, kDm, uuid_of(8)}, e().now()));
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  const auto& decline = std::get<protocol::client::CallDecline>(std::get<out::Send>(out[0]).frame);
  ASSERT_TRUE(decline.reply);
  EXPECT_EQ(decline.reply->size(), 400u);
  // A reply of nothing but spaces is left out of the frame instead of being sent as an empty text.
  ASSERT_TRUE(handle_decline_call(e(), {"   ", kDm, uuid_of(8)}, e().now()));
  out = outputs();
  EXPECT_FALSE(std::get<protocol::client::CallDecline>(std::get<out::Send>(out[0]).frame).reply);

  e().phase = 0;
  // Without a connection an answer is dropped and still counts as success, whereas a ring in the
  // same state reports a network error.
  ASSERT_TRUE(handle_answer_call(e(), {kDm, uuid_of(8)}, e().now()));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(HandlersTest, ProfileStatusAndDnd) {
  ASSERT_TRUE(handle_set_status(e(), {model::UserStatus{"away", std::nullopt, std::nullopt}}, e().now()));
  EXPECT_TRUE(outputs().empty()) << "no profile, nothing";
  sign_in();
  ASSERT_TRUE(handle_set_status(e(), {model::UserStatus{"away", std::nullopt, std::nullopt}}, e().now()));
  EXPECT_EQ(event_types(outputs()), std::vector<std::string>{"profileChanged"});
  // The status must also reach the user directory, which holds a copy of the profile beside the
  // account's own.
  EXPECT_EQ(e().state->value.users.at(me_id).status->text, "away");
  auto until = common::Timestamp{testing::kWallStart + 1000};
  ASSERT_TRUE(handle_set_dnd(e(), {until}, e().now()));
  EXPECT_EQ(event_types(outputs()), (std::vector<std::string>{"profileChanged", "preferencesChanged"}));
  EXPECT_EQ((*store->load_account_meta()).me->dnd_until, until);
}

TEST_F(HandlersTest, ImagesFromTheCacheOrFetched) {
  std::vector<std::uint8_t> png = {1, 2, 3};
  ASSERT_TRUE(store->store_image("avatar:https://a/1", "image/png", png, store::kImageCacheBudget));
  ASSERT_TRUE(handle_load_avatars(e(), {{{uuid_of(1), "https://a/1"}, {uuid_of(2), "https://a/2"}}},
                                  e().now()));
  // The bytes 1, 2, 3 are AQID in base64. The first avatar comes from the cache under its
  // "avatar:" key, so only the second one causes a fetch.
  EXPECT_EQ(e().state->value.avatars.at(uuid_of(1)).second, "data:image/png;base64,AQID");
  EXPECT_TRUE(e().images_changed);
  auto out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<out::Fetch>(out[0]).kind, FetchKind(fetch::Avatar{"https://a/2", uuid_of(2)}));
  // A URL that is already in the set is not asked for again, so only the new one is fetched.
  e().state->value.pictures.insert("https://p/failed");
  ASSERT_TRUE(handle_load_images(e(), {{"https://p/failed", "https://p/new"}}, e().now()));
  out = outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<out::Fetch>(out[0]).kind, FetchKind(fetch::Picture{"https://p/new"}));
}

TEST_F(HandlersTest, PruneKeepsFreshAcknowledgements) {
  online();
  auto key = handle_send(e(), send_cmd("hi"), e().now());
  ASSERT_TRUE(key);
  ASSERT_TRUE(ack_outbox_row(e(), *key, protocol::MessageAck{kChannel, 1, uuid_of(0x31),
                                                            common::Timestamp{testing::kWallStart}},
                             e().now()));
  // The cutoff applies to messages. The acknowledged row goes by its own age and stays for 15
  // minutes, so it survives this call and is gone after 16 minutes.
  ASSERT_TRUE(handle_prune(e(), {common::Timestamp{testing::kWallStart - 1}}, e().now()));
  EXPECT_EQ(stored_outbox().size(), 1u);
  advance(16min);
  ASSERT_TRUE(handle_prune(e(), {common::Timestamp{testing::kWallStart - 1}}, e().now()));
  EXPECT_TRUE(stored_outbox().empty());
  EXPECT_TRUE(e().outbox.empty());
  EXPECT_TRUE(*store->load_message(kChannel, 1)) << "created after the message cutoff";
}

TEST_F(HandlersTest, AFailedBatchKeepsTheMemoryChange) {
  store->fail_writes = true;
  auto key = handle_send(e(), send_cmd("hi"), e().now());
  ASSERT_FALSE(key);
  EXPECT_EQ(state::fmt_core_error(key.error()), "store: disk I/O error");
  EXPECT_TRUE(e().outbox.empty()) << "an unstored message is refused, never kept half-queued";
  auto& r = add_channel(kChannel);
  r.last_seq = 9;
  // The error is reported, yet the new read position stays in memory. This differs from the
  // message above, which is taken back when it cannot be stored.
  ASSERT_FALSE(handle_mark_read(e(), {kChannel, 9}, e().now()));
  EXPECT_EQ(channel(kChannel).last_read_seq, 9u);
}

}  // namespace
}  // namespace talvenor::engine
