// Server frames on an engine over a memory store: the welcome, a paged channel snapshot, the
// answers and their pending requests, error frames, presence, typing, calls, moves, failures
// inside a handler and shown reminders.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "engine/frames.hpp"
#include "engine/moved.hpp"
#include "net/service_url.hpp"
#include "frames_fixture.hpp"

namespace talvenor::engine::testing {
namespace {

using K = protocol::ServerFrameKind;
using namespace std::chrono_literals;

// Uses the numeric value of Kind as the index into the payload variant, so enum and variant must
// list their entries in the same order. The payload must be what that alternative holds, which for
// larger bodies such as Welcome is a unique_ptr.
template <K Kind, class T>
protocol::ServerFrame frame(T payload) {
  protocol::ServerFrame f;
  f.payload.template emplace<static_cast<std::size_t>(Kind)>(std::move(payload));
  return f;
}
// For kinds whose tests need no body, such as Ping, Pong and ResyncRequired: the alternative is
// value-initialized.
template <K Kind>
protocol::ServerFrame empty_frame() {
  protocol::ServerFrame f;
  f.payload.template emplace<static_cast<std::size_t>(Kind)>();
  return f;
}

// The limits carry recognizable values (900 seconds, team drive on, 12 months) that a test can
// look for in the metadata and the shared state. Tests that care about the user sequence pass
// their own or count on 40.
protocol::ServerFrame welcome(const Uuid& user, std::uint64_t epoch = 7,
                              std::uint64_t user_seq_now = 40) {
  auto w = std::make_unique<protocol::Welcome>();
  w->user_id = user;
  w->user_seq_now = user_seq_now;
  w->cell_epoch = epoch;
  w->limits = default_limits();
  w->limits.edit_window_seconds = 900;
  w->limits.team_drive = true;
  w->limits.retention_months = protocol::RetentionMonths{12};
  return frame<K::Welcome>(std::move(w));
}

// Without details the field stays empty, which the handlers treat differently: a Moved error with
// a url ends the session, one without yields nothing.
protocol::ServerFrame error_frame(protocol::ErrorCode code,
                                  std::optional<protocol::ErrorDetails> details = std::nullopt) {
  auto body = std::make_unique<protocol::ErrorBody>();
  body->code = code;
  body->message = "refused";
  body->details = std::move(details);
  return frame<K::Error>(std::move(body));
}

// Captures the log records of one test.
class LogCapture {
 public:
  // The sink captures this, so the object has to stay where it was constructed until its
  // destructor has taken the sink out again. Fields are appended to the message as " key=value",
  // which lets has() match on either.
  LogCapture() {
    previous_ = common::set_log_sink([this](const common::LogRecord& r) {
      std::string line = std::string(r.message);
      for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
      lines.push_back(std::move(line));
    });
    // Lowered so that debug records reach the sink too; a test can then look for a message
    // whatever its level.
    common::set_log_level(common::LogLevel::Debug);
  }
  // Puts the earlier sink back before lines is destroyed, so no later record can reach a dead
  // object. The level is set to Info whatever it was before.
  ~LogCapture() {
    common::set_log_sink(std::move(previous_));
    common::set_log_level(common::LogLevel::Info);
  }
  // A substring match over all captured lines, so a short text can also be met by an unrelated
  // record; pass enough of the message to be specific.
  bool has(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines;

 private:
  common::LogSink previous_;
};

class FramesTest : public EngineFixture {
 protected:
  // Runs one frame through the engine and returns the outputs. An r of 0 means the frame answers
  // no request. A handler that fails shows up here as a Close or End output rather than as an
  // exception, so tests compare outputs in both cases.
  std::vector<EngineOutput> feed(protocol::ServerFrame f, std::uint32_t r = 0) {
    return process_server_frame(e(), f, r, e().now());
  }
  std::vector<std::string> feed_kinds(protocol::ServerFrame f, std::uint32_t r = 0) {
    return kinds(feed(std::move(f), r));
  }
  // Takes the shared lock itself, so call it before a test takes that lock for its own checks.
  state::ConnectionState connection() {
    std::shared_lock lock(shared->lock);
    return shared->value.connection;
  }
};

TEST_F(FramesTest, FirstWelcomeStoresLimitsAndAsksForTheProfile) {
  auto seen = feed_kinds(welcome(kMe));
  // The account has no profile yet, hence Fetch:Me. The lists are compared whole, so order counts
  // as well as content.
  EXPECT_EQ(seen, (std::vector<std::string>{"Fetch:Me", "Event:connectionChanged"}));
  // As the tests here show, phase is 0 before a welcome, 2 once it is accepted and 3 after the
  // last page of the channel snapshot.
  EXPECT_EQ(e().phase, 2);
  EXPECT_EQ(e().user_seq_now, 40u);
  EXPECT_EQ(connection(), state::ConnectionState::Syncing);
  // Read back from the store rather than from e().meta, to show that the limits were saved and not
  // just kept in memory.
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->cell_epoch, 7u);
  EXPECT_EQ(meta->edit_window_seconds, 900u);
  EXPECT_TRUE(meta->team_drive);
  EXPECT_EQ(meta->retention_months, 12);
  std::shared_lock lock(shared->lock);
  EXPECT_EQ(shared->value.edit_window_seconds, 900u);
  EXPECT_TRUE(shared->value.team_drive);
}

// Another user's session ends like an unauthorized one, and nothing of it is applied.
TEST_F(FramesTest, WelcomeForAnotherUserEndsTheSessionAndAppliesNothing) {
  LogCapture log;
  sign_in_as();
  // A value unlike the 7 in the welcome, so that a partly applied frame would be noticed below.
  e().meta.cell_epoch = 3;
  auto seen = feed_kinds(welcome(kOther));
  EXPECT_EQ(seen, (std::vector<std::string>{"End:1"}));
  EXPECT_TRUE(log.has("frame handling failed"));
  EXPECT_TRUE(log.has("welcome for another user"));
  EXPECT_EQ(e().meta.cell_epoch, 3u);
  EXPECT_EQ(e().phase, 0);
  EXPECT_EQ(store->batches, 0);
  // After the refused welcome the engine is still in phase 0, so even a complete channel page
  // yields no output, no write and no channel.
  protocol::ChannelsState page{{{kChannel, 5, 5, 0}}, false};
  EXPECT_TRUE(feed(frame<K::ChannelsState>(page)).empty());
  EXPECT_EQ(store->batches, 0);
  std::shared_lock lock(shared->lock);
  EXPECT_TRUE(shared->value.channels.empty());
}

// All three stored channels stand at 20 and each meets another fate. gone is on no page and is
// deleted. reset is reported at 15, below 20, so it drops to 15 and its latest messages are
// fetched. caught is reported at 25, so events after 20 are requested. fresh is new here, so its
// record is fetched.
TEST_F(FramesTest, ThreePageSnapshotDeletesResetsAndGoesOnline) {
  const Uuid gone = id_of(0xC2), reset = id_of(0xC3), caught = id_of(0xC4), fresh = id_of(0xC5);
  for (const auto& id : {gone, reset, caught}) {
    auto r = fresh_channel_record(id);
    r.known = true;
    r.seqs.local = r.seqs.applied = r.last_seq = 20;
    // Put in memory and in the store, because the outcome is checked in both.
    put_record(r);
    std::vector<store::StoreWrite> w;
    w.push_back(store::put_channel(r));
    ASSERT_TRUE(store->apply_writes(std::move(w)).has_value());
  }
  sign_in_as();
  feed(welcome(kMe));
  // A hello sequence of 0 marks a first sync, so the 12 set below gives way to the 40 from the
  // welcome.
  e().hello_user_seq = 0;
  e().meta.user_seq = 12;

  using Page = protocol::ChannelsState;
  // A row is channel, latest sequence, read position and mention count; the last field of the page
  // says whether more follow. While it is true, rows are only collected: no output appears and the
  // phase stays at 2. Acting earlier would delete channels that are merely listed on a later page.
  EXPECT_TRUE(feed(frame<K::ChannelsState>(Page{{{reset, 15, 14, 1}}, true})).empty());
  EXPECT_TRUE(feed(frame<K::ChannelsState>(Page{{{caught, 25, 20, 2}}, true})).empty());
  EXPECT_EQ(e().phase, 2);
  // The final page sets off the work for all three pages together, which is why reset and caught
  // from the earlier pages appear in these outputs.
  auto out = feed(frame<K::ChannelsState>(Page{{{fresh, 3, 0, 0}}, false}));
  auto seen = kinds(out);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Fetch:Channels", "Fetch:Latest", "Send:presence.sub", "Fetch:Saved",
                      "Fetch:Threads", "Fetch:Groups", "Fetch:Directory",
                      "Send:channel.events_since", "Send:channels.warm",
                      "Event:connectionChanged", "Event:sidebarChanged"}));
  // The channel behind the service's count is caught up over the websocket.
  EXPECT_TRUE(e().events_since_in_flight.contains(caught));
  auto fetches = items_of<out::Fetch>(out);
  EXPECT_EQ(fetches[0].kind, FetchKind(fetch::Channels{{fresh}}));
  EXPECT_EQ(fetches[1].kind, FetchKind(fetch::Latest{reset}));
  EXPECT_EQ(e().phase, 3);
  EXPECT_EQ(connection(), state::ConnectionState::Online);
  // The collected rows must be gone, or the next snapshot would be mixed with this one.
  EXPECT_TRUE(e().channel_state_rows.empty());

  auto stored = store->load_channels();
  ASSERT_TRUE(stored.has_value());
  std::map<Uuid, store::ChannelRecord> by_id;
  for (auto& r : *stored) by_id.emplace(r.id, std::move(r));
  EXPECT_FALSE(by_id.contains(gone));
  ASSERT_EQ(by_id.size(), 3u);
  // Both local and applied fall from 20 to 15; keeping 20 would make new events 16 to 20 look
  // already seen.
  EXPECT_EQ(by_id[reset].seqs, (store::ChannelSeqs{15, 15, {}, 0}));
  EXPECT_EQ(by_id[reset].last_read_seq, 14u);
  EXPECT_EQ(by_id[caught].seqs.applied, 20u);
  EXPECT_EQ(by_id[caught].last_seq, 25u);
  EXPECT_EQ(by_id[caught].mention_count, 2u);
  // The row alone gives only counters, so the channel stays unknown until the fetch brings its
  // record.
  EXPECT_FALSE(by_id[fresh].known);
  // Memory and store must hold the same record, since the next engine starts from the store.
  EXPECT_EQ(record(reset), by_id[reset]);
  // A first sync takes the service's user sequence.
  EXPECT_EQ(e().meta.user_seq, 40u);
  EXPECT_TRUE(e().meta.synced_at.has_value());
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->user_seq, 40u);
}

// The channel is already known, so its place in the Channels fetch comes from the resync alone.
// The user sequence goes down from 50 to the welcome's 30, which an ordinary sync with a non-zero
// hello sequence is not shown to do.
TEST_F(FramesTest, ResyncRefetchesEveryChannelAndJumpsToTheServicesUserSeq) {
  sign_in_as();
  auto r = fresh_channel_record(kChannel);
  r.known = true;
  put_record(r);
  feed(welcome(kMe, 7, 30));
  e().hello_user_seq = 50;
  e().meta.user_seq = 50;
  // The frame only sets a flag and yields nothing. The flag takes effect when the last page of the
  // snapshot arrives, and is cleared then.
  EXPECT_TRUE(feed(empty_frame<K::ResyncRequired>()).empty());
  auto out = feed(frame<K::ChannelsState>(protocol::ChannelsState{{{kChannel, 0, 0, 0}}, false}));
  EXPECT_EQ(items_of<out::Fetch>(out)[0].kind, FetchKind(fetch::Channels{{kChannel}}));
  EXPECT_EQ(e().meta.user_seq, 30u);
  EXPECT_FALSE(e().resync_required);
}

// Only answers end a pending request: a service ping under the same id leaves it waiting.
TEST_F(FramesTest, OnlyAnswerFramesTakePendingRequests) {
  // send_request registers the pending entry, queues the frame and returns the id that an answer
  // must carry.
  auto id = send_request(e(), protocol::client::ChannelEventsSince{kChannel, 3, std::nullopt},
                         pending::EventsSince{kChannel});
  outputs();
  // The pong goes out under the ping's own id, which here happens to equal that of our waiting
  // request.
  auto pong = items_of<out::Send>(feed(empty_frame<K::Ping>(), id));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].request_id, id);
  EXPECT_EQ(protocol::client_frame_type(pong[0].frame), "pong");
  EXPECT_TRUE(e().pending_requests.contains(id));
  // Marked by hand, so that its removal by the answer can be seen.
  e().events_since_in_flight.insert(kChannel);
  // With no events there is no last sequence to continue from, so asking again would request the
  // same page without end.
  feed(frame<K::ChannelEvents>(protocol::ChannelEvents{kChannel, {}, true}), id);
  EXPECT_FALSE(e().pending_requests.contains(id));
  // An empty page ends the catch-up even when it says more.
  EXPECT_FALSE(e().events_since_in_flight.contains(kChannel));
}

// The page comes without a request id and is still processed. The next request starts from 2, the
// sequence of the last event received, and is registered as pending so that its answer continues
// the chain.
TEST_F(FramesTest, CatchUpPageWithMoreAsksForTheNextPage) {
  std::vector<protocol::ChannelEvent> events;
  events.push_back(unknown_event(kChannel, 1));
  events.push_back(unknown_event(kChannel, 2));
  auto out = feed(frame<K::ChannelEvents>(protocol::ChannelEvents{kChannel, std::move(events), true}));
  auto sends = items_of<out::Send>(out);
  ASSERT_EQ(sends.size(), 1u);
  const auto& since = std::get<protocol::client::ChannelEventsSince>(sends[0].frame);
  EXPECT_EQ(since.seq, 2u);
  EXPECT_FALSE(since.limit.has_value());
  ASSERT_TRUE(e().pending_requests.contains(sends[0].request_id));
  EXPECT_TRUE(std::holds_alternative<pending::EventsSince>(
      e().pending_requests.at(sends[0].request_id).request));
}

TEST_F(FramesTest, RequestIdsSkipZeroWhenTheyWrap) {
  // The largest 32-bit value: adding one wraps to 0, which stands for "answers nothing" and so is
  // skipped, making the next id 1.
  e().last_request_id = 4294967295u;
  EXPECT_EQ(send_request(e(), protocol::client::Ping{}, pending::Ping{}), 1u);
  EXPECT_EQ(send_request(e(), protocol::client::Ping{}, pending::Ping{}), 2u);
}

TEST_F(FramesTest, AckConfirmsThePendingRead) {
  store::PendingRead read{id_of(0x61), protocol::Read{kChannel, 9, std::nullopt, false}};
  store::PendingRead other{id_of(0x62), protocol::Read{kChannel, 10, std::nullopt, false}};
  // Two reads of the same channel, so the test shows that the ack removes the one whose id the
  // pending request names, not every read of that channel.
  e().meta.pending_reads = {read, other};
  auto id = send_request(e(), protocol::client::Ping{},
                         pending::MainRead{kChannel, 9, false, read.id});
  // Drops the frame queued by send_request, so that it isn't mixed with the outputs of the ack.
  outputs();
  feed(frame<K::Ack>(protocol::Ack{}), id);
  EXPECT_EQ(e().meta.pending_reads, std::vector<store::PendingRead>{other});
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->pending_reads, std::vector<store::PendingRead>{other});
  // An ack under an id nobody waits for changes nothing.
  EXPECT_TRUE(feed(frame<K::Ack>(protocol::Ack{}), 999).empty());
}

// Each row sends an error either on its own or as the answer to a pending request, then checks the
// outputs and one further effect. What the request was can change the result: Unauthorized ends
// the session on its own or as the answer to a ping or a read, but yields nothing as the answer to
// a catch-up.
TEST_F(FramesTest, ErrorFrameTable) {
  using C = protocol::ErrorCode;
  using Details = protocol::ErrorDetails;
  // Which pending request the error answers; None sends it under id 0.
  enum class Req { None, Read, Since, Ring, Ping };
  struct Case {
    Req req;
    C code;
    std::optional<Details> details;
    std::vector<std::string> outputs;
    std::string effect;  // "" or what must hold afterwards
  };
  Details wipe;
  wipe.wipe = true;
  Details moved;
  moved.url = "https://elsewhere.example";
  Details too_old;
  too_old.reason = "client_too_old";
  Details other_reason;
  other_reason.reason = "body_empty";
  Details wait;
  wait.retry_after_ms = 2500;
  // Reads show the retry rules. RateLimited waits the 2500 ms it is given, Internal names no delay
  // and gets 1000 ms, and both keep the read. NotAMember can't succeed later, so the read is
  // dropped. For a catch-up, NotFound refetches the channel list and ResyncRequired the latest
  // messages.
  const std::vector<Case> cases = {
      {Req::None, C::Unauthorized, {}, {"End:1"}, ""},
      {Req::None, C::SessionExpired, {}, {"End:2"}, ""},
      {Req::None, C::SessionRevoked, wipe, {"End:3"}, "wipe"},
      {Req::None, C::SessionRevoked, {}, {"End:3"}, "keep"},
      {Req::None, C::Moved, moved, {"End:0"}, ""},
      {Req::None, C::Moved, {}, {}, ""},
      {Req::None, C::ValidationError, too_old, {"End:4"}, ""},
      {Req::None, C::ValidationError, other_reason, {}, "logged"},
      {Req::None, C::Conflict, {}, {}, "logged"},
      {Req::Ping, C::Unauthorized, {}, {"End:1"}, ""},
      {Req::Read, C::RateLimited, wait, {}, "later 2500"},
      {Req::Read, C::Internal, {}, {}, "later 1000"},
      {Req::Read, C::NotAMember, {}, {}, "dropped"},
      {Req::Read, C::Unauthorized, {}, {"End:1"}, "kept"},
      {Req::Since, C::NotFound, {}, {"Fetch:Channels"}, ""},
      {Req::Since, C::ResyncRequired, {}, {"Fetch:Latest"}, ""},
      {Req::Since, C::Unauthorized, {}, {}, ""},
      {Req::Ring, C::Forbidden, {}, {"Event:callEnded"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("case {}", n++));
    // A new engine for each row, so no pending request, ring or delay carries over. The store is
    // the same throughout, which is why pending_reads is assigned below rather than assumed to be
    // empty.
    restart();
    // Created inside the loop, so a row marked "logged" can't pass on a record from an earlier
    // row.
    LogCapture log;
    store::PendingRead read{id_of(0x61), protocol::Read{kChannel, 9, std::nullopt, false}};
    e().meta.pending_reads = {read};
    std::uint32_t id = 0;
    switch (c.req) {
      case Req::None:
        break;
      case Req::Read:
        id = send_request(e(), protocol::client::Ping{}, pending::MainRead{kChannel, 9, false, read.id});
        break;
      case Req::Since:
        // Set by hand, as is the outgoing ring below, so that the checks at the end can see the
        // error clear it.
        e().events_since_in_flight.insert(kChannel);
        id = send_request(e(), protocol::client::Ping{}, pending::EventsSince{kChannel});
        break;
      case Req::Ring:
        e().outgoing_rings.emplace(id_of(0x71), std::make_pair(kChannel, e().now() + 45s));
        id = send_request(e(), protocol::client::Ping{}, pending::Ring{id_of(0x71), kChannel});
        break;
      case Req::Ping:
        id = send_request(e(), protocol::client::Ping{}, pending::Ping{});
        break;
    }
    // Discards the request itself; only what the error causes is compared.
    outputs();
    auto out = feed(error_frame(c.code, c.details), id);
    EXPECT_EQ(kinds(out), c.outputs);
    // An error always uses up its request, whatever the code. Rows without a request use id 0,
    // which is never given out, so they pass trivially.
    EXPECT_FALSE(e().pending_requests.contains(id));
    if (c.effect == "wipe" || c.effect == "keep") {
      EXPECT_EQ(std::get<SessionRevoked>(items_of<out::End>(out)[0].reason).wipe, c.effect == "wipe");
    } else if (c.effect == "logged") {
      EXPECT_TRUE(log.has("error frame"));
    } else if (c.effect.starts_with("later")) {
      // Skips the six characters of "later ", so "later 2500" gives 2500. The fake clock hasn't
      // moved since the error was handled, so the retry time can be compared exactly.
      auto ms = std::stoi(c.effect.substr(6));
      EXPECT_EQ(e().read_not_before.at({kChannel, std::nullopt}),
                e().now() + std::chrono::milliseconds(ms));
      EXPECT_EQ(e().meta.pending_reads.size(), 1u);
    } else if (c.effect == "dropped") {
      EXPECT_TRUE(e().meta.pending_reads.empty());
    } else if (c.effect == "kept") {
      EXPECT_EQ(e().meta.pending_reads.size(), 1u);
    }
    if (c.req == Req::Since) {
      EXPECT_FALSE(e().events_since_in_flight.contains(kChannel));
    }
    if (c.req == Req::Ring) {
      EXPECT_TRUE(e().outgoing_rings.empty());
    }
  }
}

// Event 1 is applied and stored, event 2 can't be written. The engine closes the connection
// instead of going on with memory and store apart, and the restarted engine takes event 2 again
// from where the store stands.
TEST_F(FramesTest, StoreFailureClosesAndTheNextConnectionStartsFromTheStore) {
  LogCapture log;
  auto r = fresh_channel_record(kChannel);
  r.known = true;
  put_record(r);
  feed(frame<K::ChannelEvent>(std::make_unique<protocol::ChannelEvent>(unknown_event(kChannel, 1))));
  // The starting point has to be certain: after the restart the same value 1 shows that event 2
  // left no trace in the store.
  ASSERT_EQ(record().seqs.applied, 1u);
  store->fail_writes = true;
  auto out = feed(
      frame<K::ChannelEvent>(std::make_unique<protocol::ChannelEvent>(unknown_event(kChannel, 2))));
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"Close:1000"}));
  EXPECT_TRUE(log.has("frame handling failed"));
  EXPECT_TRUE(log.has("error=store: disk I/O error") || log.has("disk I/O error"));
  // restart only reads, so it would work either way, but the write for the repeated event 2 needs
  // the switch off.
  store->fail_writes = false;
  restart();
  EXPECT_EQ(record().seqs.applied, 1u);
  feed(frame<K::ChannelEvent>(std::make_unique<protocol::ChannelEvent>(unknown_event(kChannel, 2))));
  EXPECT_EQ(record().seqs.applied, 2u);
}

TEST_F(FramesTest, ChannelBump) {
  auto r = fresh_channel_record(kChannel);
  r.known = true;
  r.last_seq = 5;
  // One below the limit, so the first counted mention reaches the maximum and the second would
  // overflow.
  r.mention_count = std::numeric_limits<std::uint32_t>::max() - 1;
  put_record(r);
  // Sequence 5 isn't newer than last_seq 5, so a repeated bump is ignored and its mention isn't
  // counted twice.
  EXPECT_TRUE(feed(frame<K::ChannelBump>(protocol::ChannelBump{kChannel, 5, true})).empty());
  EXPECT_EQ(feed_kinds(frame<K::ChannelBump>(protocol::ChannelBump{kChannel, 6, true})),
            (std::vector<std::string>{"Event:sidebarChanged"}));
  // last_seq moves on to 7 while the mention count stays at the maximum; wrapping to 0 would make
  // the mentions vanish.
  feed(frame<K::ChannelBump>(protocol::ChannelBump{kChannel, 7, true}));
  EXPECT_EQ(record().last_seq, 7u);
  EXPECT_EQ(record().mention_count, std::numeric_limits<std::uint32_t>::max());
  // A bump for a channel without a record can't be applied, so the channel is fetched instead.
  EXPECT_EQ(feed_kinds(frame<K::ChannelBump>(protocol::ChannelBump{id_of(0xC9), 1, false})),
            (std::vector<std::string>{"Fetch:Channels"}));
}

TEST_F(FramesTest, PresenceIsStoredAndShown) {
  protocol::Presence p;
  p.user = kOther;
  p.state = model::PresenceState::Away;
  p.status = model::UserStatus{"lunch", ":pizza:", common::Timestamp{kWallStart}};
  // One microsecond after the fake clock's present, so do-not-disturb still counts, while the
  // status ending exactly now has already lapsed.
  p.dnd_until = common::Timestamp{kWallStart + 1};
  auto out = feed(frame<K::Presence>(std::make_unique<protocol::Presence>(p)));
  auto changed = events_of<event::PresenceChanged>(out);
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(changed[0].users.size(), 1u);
  const auto& v = changed[0].users[0];
  EXPECT_EQ(v.state, model::PresenceState::Away);
  EXPECT_FALSE(v.status_text.has_value());  // its until is now
  EXPECT_TRUE(v.dnd);
  EXPECT_FALSE(v.in_meeting);
  std::shared_lock lock(shared->lock);
  // The stored presence is what arrived, lapsed status included; expiry is applied only in the
  // view sent with the event.
  EXPECT_EQ(shared->value.presence.at(kOther), p);
}

TEST_F(FramesTest, TypingIsRenewedAndEndsAtTheTick) {
  protocol::Typing t{kChannel, kOther, std::nullopt};
  auto first = events_of<event::Typing>(feed(frame<K::Typing>(t)));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].typing.users.size(), 1u);
  // The second frame comes at 3 s and moves the end from 5 s to 8 s.
  clock.advance(3s);
  feed(frame<K::Typing>(t));
  {
    // Renewal updates the one entry rather than adding another. The block releases the lock before
    // run_tick works on the shared state.
    std::shared_lock lock(shared->lock);
    ASSERT_EQ(shared->value.typing.size(), 1u);
    EXPECT_EQ(shared->value.typing[0].expiry, e().now() + 5s);
  }
  // Brings the clock to 8 s, exactly the expiry, so an entry ends at its time and not just after
  // it. The event then lists the remaining users, here none.
  clock.advance(5s);
  auto ended = events_of<event::Typing>(run_tick(e()));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].typing.users.empty());
}

TEST_F(FramesTest, CallsRingAndEnd) {
  // The company name in the ring event comes from the signed-in profile.
  sign_in_as();
  const Uuid call = id_of(0x81);
  auto ring = std::make_unique<protocol::CallRinging>(
      protocol::CallRinging{kChannel, call, "https://meet.example/x", kOther});
  auto rung = events_of<event::IncomingCall>(feed(frame<K::CallRing>(std::move(ring))));
  ASSERT_EQ(rung.size(), 1u);
  EXPECT_EQ(rung[0].company_name, "Acme");
  // A ring lasts 45 seconds on the engine's clock; the tick below relies on this deadline.
  EXPECT_EQ(e().incoming_calls.at(call).second, e().now() + 45s);
  // Answered by someone else, on a call this user did not ring: nothing.
  auto answer = std::make_unique<protocol::CallUpdate>(
      protocol::CallUpdate{kChannel, call, id_of(0x99), std::nullopt});
  EXPECT_TRUE(feed(frame<K::CallAnswer>(std::move(answer))).empty());
  EXPECT_TRUE(e().incoming_calls.contains(call));
  // Same call as the answer above, but a cancel, which does end the ring.
  auto cancel = std::make_unique<protocol::CallUpdate>(
      protocol::CallUpdate{kChannel, call, kOther, std::nullopt});
  auto ended = events_of<event::CallEnded>(feed(frame<K::CallCancel>(std::move(cancel))));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end, CallEnd::Cancelled);
  EXPECT_FALSE(e().incoming_calls.contains(call));
  // Ringing with no answer ends as missed at the tick.
  feed(frame<K::CallRing>(std::make_unique<protocol::CallRinging>(
      protocol::CallRinging{kChannel, call, "https://meet.example/x", kOther})));
  // The same call id rings again after its cancel and gets a new deadline; the tick at exactly 45
  // s ends it.
  clock.advance(45s);
  auto missed = events_of<event::CallEnded>(run_tick(e()));
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].end, CallEnd::Missed);
}

// The frames go to one engine in a row. An End is only an output here, since nothing carries it
// out, so the engine still handles the next frame.
TEST_F(FramesTest, SessionFrames) {
  EXPECT_EQ(feed_kinds(empty_frame<K::SessionExpired>()), (std::vector<std::string>{"End:2"}));
  EXPECT_EQ(feed_kinds(frame<K::SessionRevoked>(protocol::SessionRevoked{true})),
            (std::vector<std::string>{"End:3"}));
  EXPECT_EQ(feed_kinds(frame<K::Moved>(protocol::Moved{"https://b.example"})),
            (std::vector<std::string>{"End:0"}));
  // A move without an address ends the session as unauthorized, whereas an error frame with code
  // Moved and no url yields nothing.
  EXPECT_EQ(feed_kinds(frame<K::Moved>(protocol::Moved{""})), (std::vector<std::string>{"End:1"}));
  LogCapture log;
  EXPECT_TRUE(feed(frame<K::Unknown>(std::string("future.thing"))).empty());
  EXPECT_TRUE(log.has("unknown frame type skipped"));
  // A single pong clears the whole count from 2 to 0 rather than taking one off.
  e().ping_outstanding = 2;
  feed(empty_frame<K::Pong>());
  EXPECT_EQ(e().ping_outstanding, 0);
}

TEST_F(FramesTest, MoveToAValidAddressOnly) {
  LogCapture log;
  e().config.service = WsEndpoint{"old.example", 443, true, ""};
  auto old_service = net::validate_service_url("https://old.example");
  ASSERT_TRUE(old_service.has_value());
  e().api = ApiClient{*old_service, "token-alice", nullptr};
  // The spawner records which service and token each fetch would use.
  std::vector<std::pair<std::string, std::optional<std::string>>> spawned;
  // Copies url and token, because the client is passed by reference and the move replaces its
  // service. The lambda refers to a local of this test, so the engine must not spawn a fetch after
  // the test body ends.
  e().env.spawn_fetch = [&](const ApiClient& api, FetchKind, std::uint64_t,
                            QueueSender<FetchOutcome>) {
    spawned.emplace_back(api.service.url, api.access_token);
  };
  // The address is checked before anything changes, so a bad one leaves the endpoint and the
  // client as they were, and the next fetch still goes to the old service.
  handle_moved_frame(e(), SessionMoved{"not a url"});
  EXPECT_EQ(e().config.service.host, "old.example");
  EXPECT_TRUE(log.has("moved to an invalid URL"));
  EXPECT_FALSE(e().halted);
  perform_output(e(), out::Fetch{fetch::Me{}});
  // The host is lowercased, while port 8443 and the path /api are kept. The endpoint for the
  // connection and the client for fetches both have to follow, which is why a fetch is performed
  // after each move.
  handle_moved_frame(e(), SessionMoved{"https://New.example:8443/api"});
  EXPECT_EQ(e().config.service.host, "new.example");
  EXPECT_EQ(e().config.service.port, 8443);
  EXPECT_EQ(e().config.service.path, "/api");
  EXPECT_FALSE(e().halted);
  perform_output(e(), out::Fetch{fetch::Me{}});
  using Spawned = std::pair<std::string, std::optional<std::string>>;
  // The token goes along to the new service unchanged.
  EXPECT_EQ(spawned, (std::vector<Spawned>{{"https://old.example", "token-alice"},
                                           {"https://new.example:8443/api", "token-alice"}}));
  ASSERT_EQ(hooks->messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SessionEndRequest>(hooks->messages[1]));
}

// Of the three saved items, 4 and 5 are 10 microseconds overdue and 6 is due 100 microseconds from
// now, so two are shown. Only message 4 is in the store and can supply a body.
TEST_F(FramesTest, DueRemindersShowOnce) {
  sign_in_as();
  auto m = message(kChannel, 4, kOther, "remember me");
  {
    std::vector<store::StoreWrite> w;
    w.push_back(store::put_message(m));
    ASSERT_TRUE(store->apply_writes(std::move(w)).has_value());
  }
  common::Timestamp due{kWallStart - 10};
  {
    // Held just for this block; show_due_reminders needs the shared state afterwards.
    std::unique_lock lock(shared->lock);
    shared->value.saved = {{kChannel, 4, due, due, std::nullopt},
                           {kChannel, 5, due, due, std::nullopt},
                           {kChannel, 6, common::Timestamp{kWallStart + 100}, due, std::nullopt}};
  }
  show_due_reminders(e(), wall_now(e()));
  auto notes = items_of<out::Notify>(outputs());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].notification.seq, 4u);
  EXPECT_EQ(notes[0].notification.body, "remember me");
  EXPECT_TRUE(notes[0].notification.reminder);
  // Message 5 can't be loaded, and its reminder is still shown, with an empty body and a system
  // author, rather than lost.
  EXPECT_EQ(notes[1].notification.seq, 5u);
  EXPECT_EQ(notes[1].notification.body, "");
  EXPECT_EQ(notes[1].notification.author.kind, model::AuthorKind::System);
  // The clock hasn't moved and both items are still overdue, so only the reminded list keeps them
  // from showing again. It is saved with the metadata, so a restarted engine loads it too.
  show_due_reminders(e(), wall_now(e()));
  EXPECT_TRUE(outputs().empty());
  auto meta = store->load_account_meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->reminded.size(), 2u);
}

}  // namespace
}  // namespace talvenor::engine::testing
