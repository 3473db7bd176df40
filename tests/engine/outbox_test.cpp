// Outbox sending over a memory store: per-channel order, planned rows, the answers (ack, msg.ack,
// errors) and the resends after a reconnect and a new cell epoch.

#include "engine/outbox.hpp"

#include "engine/support/engine_fixture.hpp"

namespace talvenor::engine {
namespace {

using namespace std::chrono_literals;
using store::OutboxStatus;
using testing::uuid_of;

const Uuid kChannelA = uuid_of(1);
const Uuid kChannelB = uuid_of(2);

// The ids start at 0x40, so row 1 is 0x41 in the checks below. A new row is queued and has no
// attempts yet.
store::OutboxRow send_row(std::uint8_t n, const Uuid& channel, std::string body = "hello") {
  store::OutboxRow r;
  r.id = uuid_of(0x40 + n);
  r.channel = channel;
  r.payload = store::OutboxSend{std::move(body), std::nullopt, {}};
  r.created_at = common::Timestamp{testing::kWallStart};
  return r;
}

store::OutboxRow edit_row(std::uint8_t n, const Uuid& channel) {
  auto r = send_row(n, channel);
  r.payload = store::OutboxEdit{7, "edited", std::nullopt};
  return r;
}

// Without a retry time the error has no details at all, so the engine has to fall back on its own
// delay.
protocol::ErrorBody error_of(protocol::ErrorCode code, std::optional<std::uint64_t> retry = {}) {
  protocol::ErrorBody body;
  body.code = code;
  body.message = "refused";
  if (retry) {
    body.details.emplace();
    body.details->retry_after_ms = retry;
  }
  return body;
}

class OutboxTest : public testing::CommandFixture {
 protected:
  // Rows as the store holds them and as the engine does, both written through the store.
  void start_with(std::vector<store::OutboxRow> rows) {
    std::vector<store::StoreWrite> batch;
    for (const auto& r : rows) batch.push_back(store::put_outbox(r));
    // A failed assertion leaves only this helper and not the test that called it, so the checks
    // after it would still run.
    ASSERT_TRUE(store->apply_writes(std::move(batch)));
    auto loaded = store->load_outbox();
    ASSERT_TRUE(loaded);
    start(std::move(*loaded));
    // The channels come last because start sets up the engine from the loaded rows, and they
    // belong to that engine.
    add_channel(kChannelA);
    add_channel(kChannelB);
  }

  // This sends directly, without a tick, so no planned row is released and nothing is pruned on
  // the way. It also empties the outputs, so a second call shows only what that call sent.
  std::vector<Uuid> send() {
    send_outbox(e(), e().now());
    return sent_ids(outputs());
  }

  // The message id follows from the number: seq 6 gives 0x96, the id that the message event in a
  // later test uses for the same message.
  protocol::MessageAck ack_of(const Uuid& channel, std::uint64_t seq) {
    return protocol::MessageAck{channel, seq, uuid_of(0x90 + static_cast<std::uint8_t>(seq)),
                                common::Timestamp{testing::kWallStart + 5}};
  }
};

TEST_F(OutboxTest, OneFrameInFlightPerChannelInOutboxOrder) {
  start_with({send_row(1, kChannelA), send_row(2, kChannelA), send_row(3, kChannelB)});
  // Nothing goes out before the first snapshot is complete.
  EXPECT_TRUE(send().empty());
  online();
  // Channel A has two rows and channel B one. The first of each goes out, and 0x42 waits for the
  // answer to 0x41 without holding back the other channel.
  EXPECT_EQ(send(), (std::vector<Uuid>{uuid_of(0x41), uuid_of(0x43)}));
  EXPECT_TRUE(send().empty()) << "rows in flight are not sent again";
  EXPECT_EQ(row(uuid_of(0x41))->status, OutboxStatus::InFlight);
  EXPECT_EQ(row(uuid_of(0x41))->attempts, 1u);
  // The new state is stored too, so a restart can tell that the row may already have reached the
  // service.
  EXPECT_EQ(stored_outbox()[0].status, OutboxStatus::InFlight);

  // The second row of the channel follows its answer, not before.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x41), ack_of(kChannelA, 1), e().now()));
  // Nobody calls send() here. The acknowledgement itself frees the channel and sends its next row.
  EXPECT_EQ(sent_ids(outputs()), std::vector<Uuid>{uuid_of(0x42)});
}

TEST_F(OutboxTest, PlannedRowsDoNotHoldBackLaterRows) {
  auto planned = send_row(1, kChannelA);
  // The plan lies 60 seconds ahead, in microseconds. The row comes first in the outbox, yet the
  // one behind it goes out.
  planned.send_at = common::Timestamp{testing::kWallStart + 60000000};
  start_with({planned, send_row(2, kChannelA)});
  online();
  EXPECT_EQ(send(), std::vector<Uuid>{uuid_of(0x42)});

  // Its time comes: the tick releases it, its pending view shows, and it goes out.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x42), std::nullopt, e().now()));
  (void)outputs();
  // One second past the plan is enough. The other row was answered just before, so the channel is
  // free when the tick releases this one.
  advance(61s);
  auto out = run_tick(e());
  EXPECT_EQ(sent_ids(out), std::vector<Uuid>{uuid_of(0x41)});
  EXPECT_EQ(frame_types(out), std::vector<std::string>{"msg.send"});
  EXPECT_EQ(event_types(out), (std::vector<std::string>{"messagesChanged", "scheduledChanged"}));
  EXPECT_FALSE(stored_outbox()[0].send_at.has_value());
}

TEST_F(OutboxTest, RowsInFlightAtTheLastEndAreSentAgainWithAnotherAttempt) {
  auto r = send_row(1, kChannelA);
  r.status = OutboxStatus::InFlight;
  r.attempts = 1;
  // It is unknown whether the first frame arrived, so the row is sent once more under the same id,
  // and its attempts rise from 1 to 2.
  start_with({r});
  online();
  EXPECT_EQ(send(), std::vector<Uuid>{uuid_of(0x41)});
  EXPECT_EQ(row(uuid_of(0x41))->attempts, 2u);
}

TEST_F(OutboxTest, MessageAckStoresTheMessageOnceAndRaisesTheChannel) {
  sign_in();
  start_with({send_row(1, kChannelA, "first"), send_row(2, kChannelA, "second")});
  sign_in();
  online();
  (void)send();

  // The acknowledgement brings only the channel, the number, the id and the time. The body comes
  // from the outbox row and the author from the signed-in profile, so the stored message is built
  // from both.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x41), ack_of(kChannelA, 5), e().now()));
  auto out = outputs();
  EXPECT_EQ(event_types(out), std::vector<std::string>{"messagesChanged"});
  auto changes = messages_changed(out);
  ASSERT_EQ(changes.size(), 1u);
  const auto& changed = changes[0];
  ASSERT_EQ(changed.upserted.size(), 1u);
  EXPECT_EQ(changed.upserted[0].seq, 5u);
  EXPECT_EQ(changed.upserted[0].delivery, views::DeliveryState::Sent);
  EXPECT_EQ(changed.upserted[0].key, uuid_of(0x41))
      << "the stored message takes the pending view's place";
  auto stored = store->load_message(kChannelA, 5);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->body, "first");
  EXPECT_EQ((*stored)->author_id, me_id);
  EXPECT_EQ((*stored)->client_msg_id, uuid_of(0x41));
  EXPECT_EQ(row(uuid_of(0x41))->status, OutboxStatus::Acked);
  EXPECT_EQ(row(uuid_of(0x41))->acked_seq, 5u);
  EXPECT_EQ(channel(kChannelA).last_seq, 5u);
  // One's own message counts as read, so the read position rises to 5 together with last_seq.
  EXPECT_EQ(channel(kChannelA).last_read_seq, 5u);
  EXPECT_EQ(sent_ids(out), std::vector<Uuid>{uuid_of(0x42)});

  // Its message.new came first: the acknowledgement writes no second message.
  model::Message from_event;
  from_event.channel = kChannelA;
  from_event.seq = 6;
  from_event.id = uuid_of(0x96);
  // The text differs from the one in the outbox on purpose. If the acknowledgement wrote the
  // message again, "second" would replace it and the check below would fail.
  from_event.body = "second, as the service stored it";
  from_event.client_msg_id = uuid_of(0x42);
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_message(from_event));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x42), ack_of(kChannelA, 6), e().now()));
  EXPECT_EQ((*store->load_message(kChannelA, 6))->body, "second, as the service stored it");

  // A repeated answer for a row that is already answered changes nothing.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x42), ack_of(kChannelA, 6), e().now()));
  // An id that is in no row is accepted without an error, because an answer can arrive after its
  // row has gone.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x77), std::nullopt, e().now()));
  // Both rows are still there. A message that was acknowledged with its number is kept for a
  // possible resend, unlike one that got a plain acknowledgement.
  EXPECT_EQ(stored_outbox().size(), 2u);
  auto window = store->load_message_window(kChannelA, store::WindowAnchor{}, 50);
  ASSERT_TRUE(window);
  // The window has room for 50 messages, so a duplicate would show up as a third.
  EXPECT_EQ(window->size(), 2u);
}

// A send shown before the service has it names the people it mentions from the directory.
TEST_F(OutboxTest, APendingSendNamesThePeopleItMentions) {
  // The body holds only the id of the person, so the name in the JSON can come from nowhere but
  // the directory.
  const Uuid ann = uuid_of(0x77);
  start_with({send_row(1, kChannelA, "hey <@" + common::to_string(ann) + ">")});
  {
    model::User u;
    u.id = ann;
    u.display_name = "Ann de Vries";
    std::unique_lock lock(e().state->lock);
    e().state->value.users.insert_or_assign(ann, u);
  }
  online();
  (void)send();
  // The refusal serves to get a new view of the unsent message, since the outputs of the send were
  // thrown away.
  ASSERT_TRUE(fail_outbox_row_after_error(e(), {uuid_of(0x41), kChannelA},
                                          error_of(protocol::ErrorCode::Forbidden, std::nullopt),
                                          e().now()));
  auto changes = messages_changed(outputs());
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].upserted.size(), 1u);
  std::string json;
  codec::JsonWriter w(json);
  views::write_message_view(w, changes[0].upserted[0]);
  EXPECT_NE(json.find(R"("label":"Ann de Vries")"), std::string::npos) << json;
}

TEST_F(OutboxTest, PlainAcksRemoveRowsOfEveryKind) {
  start_with({send_row(1, kChannelA), edit_row(2, kChannelB)});
  online();
  (void)send();
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x41), std::nullopt, e().now()));
  // This row is an edit, which has no message of its own to store. It is removed even though the
  // answer has the form of a message acknowledgement.
  ASSERT_TRUE(ack_outbox_row(e(), uuid_of(0x42), protocol::MessageAck{}, e().now()));
  EXPECT_TRUE(e().outbox.empty());
  EXPECT_TRUE(stored_outbox().empty());
  EXPECT_FALSE(*store->load_message(kChannelA, 0));
}

TEST_F(OutboxTest, ErrorCodesRequeueOrFail) {
  struct Case {
    protocol::ErrorCode code;
    std::optional<std::uint64_t> retry_after_ms;
    bool edit;
    std::optional<OutboxStatus> status;  // none: the row left the outbox
    std::optional<std::string> failure;
    std::chrono::milliseconds held;  // how long a re-queued row stays unsent
  };
  using C = protocol::ErrorCode;
  // A given delay is used as it is, even 300 ms, which is shorter than the 1000 ms used when none
  // is given. After a final error a message stays as failed so that the user can act on it, while
  // an edit leaves the outbox without an event.
  const std::vector<Case> cases = {
      {C::RateLimited, 2500, false, OutboxStatus::Queued, std::nullopt, 2500ms},
      {C::RateLimited, std::nullopt, false, OutboxStatus::Queued, std::nullopt, 1000ms},
      {C::Internal, std::nullopt, true, OutboxStatus::Queued, std::nullopt, 1000ms},
      {C::UpstreamUnavailable, 300, false, OutboxStatus::Queued, std::nullopt, 300ms},
      {C::MessageTooLarge, std::nullopt, false, OutboxStatus::Failed, "message_too_large", 0ms},
      {C::Forbidden, std::nullopt, false, OutboxStatus::Failed, "forbidden", 0ms},
      {C::Unknown, std::nullopt, false, OutboxStatus::Failed, "unknown", 0ms},
      {C::MessageTooLarge, std::nullopt, true, std::nullopt, std::nullopt, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::error_code_text(c.code)) + (c.edit ? " edit" : " send"));
    *store = *testing::memory_store();
    start_with({c.edit ? edit_row(1, kChannelA) : send_row(1, kChannelA), send_row(2, kChannelA)});
    online();
    (void)send();
    ASSERT_TRUE(fail_outbox_row_after_error(e(), {uuid_of(0x41), kChannelA},
                                            error_of(c.code, c.retry_after_ms), e().now()));
    auto out = outputs();
    // The pointer leads to the live row in the engine, so the number of attempts read at the end
    // of the loop includes the resend.
    auto* r = row(uuid_of(0x41));
    if (!c.status) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(stored_outbox().size(), 1u);
      EXPECT_TRUE(event_types(out).empty());
      EXPECT_EQ(sent_ids(out), std::vector<Uuid>{uuid_of(0x42)});
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->failure, c.failure);
    EXPECT_EQ(stored_outbox()[0].status, *c.status);
    if (*c.status == OutboxStatus::Failed) {
      // The failure shows, and the channel's next row goes out.
      EXPECT_EQ(event_types(out), std::vector<std::string>{"messagesChanged"});
      auto changes = messages_changed(out);
      ASSERT_EQ(changes.size(), 1u);
      ASSERT_EQ(changes[0].upserted.size(), 1u);
      EXPECT_EQ(changes[0].upserted[0].delivery, views::DeliveryState::Failed);
      EXPECT_EQ(changes[0].upserted[0].failure, c.failure);
      EXPECT_EQ(sent_ids(out), std::vector<Uuid>{uuid_of(0x42)});
      continue;
    }
    // A re-queued row keeps its place: neither it nor the row behind it goes out early.
    EXPECT_TRUE(frame_types(out).empty());
    // The wait is tested to the millisecond. With 2500 ms nothing goes out at 2499, and the row
    // goes at 2500. A single frame is expected, because the second row still waits behind it.
    advance(c.held - 1ms);
    EXPECT_TRUE(frame_types(run_tick(e())).empty());
    advance(1ms);
    EXPECT_EQ(frame_types(run_tick(e())),
              std::vector<std::string>{c.edit ? "msg.edit" : "msg.send"});
    EXPECT_EQ(r->attempts, 2u);
  }
}

TEST_F(OutboxTest, ANewCellEpochResendsRecentlyAcknowledgedMessages) {
  auto recent = send_row(1, kChannelA);
  recent.status = OutboxStatus::Acked;
  recent.acked_seq = 3;
  // Ten minutes lie inside the resend window and the twenty of the next row outside it. The
  // reaction is as recent as the first row but is no message, so it stays acknowledged.
  recent.acked_at = common::Timestamp{testing::kWallStart - 10 * 60 * 1000000ll};
  auto old = send_row(2, kChannelA);
  old.status = OutboxStatus::Acked;
  old.acked_seq = 2;
  old.acked_at = common::Timestamp{testing::kWallStart - 20 * 60 * 1000000ll};
  auto reaction = send_row(3, kChannelB);
  reaction.payload = store::OutboxReaction{3, "+1", true};
  reaction.status = OutboxStatus::Acked;
  reaction.acked_at = recent.acked_at;
  start_with({recent, old, reaction});
  auto limits = e().limits;
  limits.resend_window_ms = 1000;  // a shorter window than 15 minutes counts as 15 minutes
  requeue_for_resend(e(), limits, common::Timestamp{testing::kWallStart});
  EXPECT_EQ(row(uuid_of(0x41))->status, OutboxStatus::Queued);
  // The old number is kept while the row is queued again.
  EXPECT_EQ(row(uuid_of(0x41))->acked_seq, 3u);
  EXPECT_EQ(row(uuid_of(0x42))->status, OutboxStatus::Acked);
  EXPECT_EQ(row(uuid_of(0x43))->status, OutboxStatus::Acked);
  EXPECT_EQ(stored_outbox()[0].status, OutboxStatus::Queued);
  online();
  EXPECT_EQ(send(), std::vector<Uuid>{uuid_of(0x41)});
}

TEST_F(OutboxTest, StoreFailures) {
  start_with({send_row(1, kChannelA)});
  online();
  // Sending goes on without the store; the row's new state stays in memory.
  store->fail_writes = true;
  EXPECT_EQ(send(), std::vector<Uuid>{uuid_of(0x41)});
  EXPECT_EQ(row(uuid_of(0x41))->status, OutboxStatus::InFlight);
  // An answer that cannot be stored is the frame handler's error; memory keeps the new state.
  auto acked = ack_outbox_row(e(), uuid_of(0x41), ack_of(kChannelA, 1), e().now());
  ASSERT_FALSE(acked);
  EXPECT_EQ(state::fmt_core_error(acked.error()), "store: disk I/O error");
  EXPECT_EQ(row(uuid_of(0x41))->status, OutboxStatus::Acked);
  store->fail_writes = false;
  // Neither the sending nor the answer reached the store, so it still has the first state. After a
  // restart the row would be sent again.
  EXPECT_EQ(stored_outbox()[0].status, OutboxStatus::Queued);
}

TEST_F(OutboxTest, PruningKeepsRowsInsideTheResendWindow) {
  auto fresh = send_row(1, kChannelA);
  fresh.status = OutboxStatus::Acked;
  // Fourteen and sixteen minutes lie on both sides of the 15-minute window, so the first row stays
  // and the second goes. The failed row has no acknowledgement to age from and also stays.
  fresh.acked_at = common::Timestamp{testing::kWallStart - 14 * 60 * 1000000ll};
  auto stale = send_row(2, kChannelA);
  stale.status = OutboxStatus::Acked;
  stale.acked_at = common::Timestamp{testing::kWallStart - 16 * 60 * 1000000ll};
  auto failed = send_row(3, kChannelA);
  failed.status = OutboxStatus::Failed;
  start_with({fresh, stale, failed});
  model::Message old;
  old.channel = kChannelA;
  old.seq = 1;
  // The earliest possible time makes this message older than any cutoff, so it would be the first
  // to go if the tick pruned messages as well.
  old.created_at = common::Timestamp{common::kTimestampMin};
  std::vector<store::StoreWrite> batch;
  batch.push_back(store::put_message(old));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));

  online();
  (void)run_tick(e());
  std::vector<Uuid> left;
  for (const auto& r : stored_outbox()) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<Uuid>{uuid_of(0x41), uuid_of(0x43)}));
  EXPECT_EQ(e().outbox.size(), 2u);
  EXPECT_TRUE(*store->load_message(kChannelA, 1)) << "no message is pruned";
}

}  // namespace
}  // namespace talvenor::engine
