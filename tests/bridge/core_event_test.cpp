// The JSON of every core event, and what the event sink does with each on the main thread.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "bridge/event_sink.hpp"
#include "engine/rest_error.hpp"
#include "harness.hpp"
#include "views/core_event.hpp"

namespace talvenor::bridge {
namespace {

using namespace views;
using namespace views::event;

// The ids in both forms the tests need: kA, kC and kK as values for the events, the macros A, C
// and K as quoted JSON that joins with neighbouring literals. A value and its macro must be
// changed together.
const common::Uuid kA = *common::parse_uuid("0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70");
const common::Uuid kC = *common::parse_uuid("1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d");
const common::Uuid kK = *common::parse_uuid("2b3c4d5e-6f70-4b1c-9d2e-3f4a5b6c7d8e");
#define A "\"0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70\""
#define C "\"1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d\""
#define K "\"2b3c4d5e-6f70-4b1c-9d2e-3f4a5b6c7d8e\""

// ANA is the exact JSON of this person. The nullopt has no key there, while guest is written
// although it is false: absent optionals are dropped, false flags are not.
PersonView ana() { return {false, kK, "Ana", model::AuthorKind::User, std::nullopt, true}; }
#define ANA R"({"guest":false,"id":)" K R"(,"name":"Ana","kind":"user","isMe":true})"

// Compares whole strings, so a renamed key, a changed order, or an optional written as null
// instead of being left out makes a case fail.
TEST(CoreEvents, EveryKindWritesItsKeysInOrder) {
  // A whole second, which is written without a fraction: 2024-05-01T08:00:00Z.
  const common::Timestamp t = *common::parse_rfc3339("2024-05-01T08:00:00Z");
  // Initialised by position, so the values follow the declared order of the fields. The badge {3,
  // true} holds the mentions first, but its JSON puts unread first.
  AccountView view{true,
                   kA,
                   "ana@x.io",
                   "Ana",
                   "Acme",
                   "#ff0000",
                   std::nullopt,
                   2,
                   ConnectionState::Online,
                   {3, true},
                   StatusView{"away", std::nullopt, t},
                   FileSharing{FileSharing::Kind::Unavailable, true}};
  // The counterpart of view: it has a logo and no status, so each optional is seen once present
  // and once absent. canEnable is set here too, yet it must not show up, because the ownDrive form
  // writes nothing but its type.
  AccountView plain = view;
  plain.company_logo = "logo.png";
  plain.status.reset();
  plain.file_sharing = {FileSharing::Kind::OwnDrive, true};
  // The two nullopt fields leave no key behind, and neither does the last flag, whereas dnd is
  // written from the flag before it.
  PresenceView presence{
      kK, model::PresenceState::Away, "lunch", std::nullopt, std::nullopt, t, true, false};
  // A delivered message has a sequence number and an id, and both appear in the JSON. The fields
  // not named here keep their defaults and are still written as empty lists or false.
  MessageView sent{.key = kK, .channel_id = kC, .seq = 9, .id = kK, .author = ana(),
                   .created_at = t, .grouped = true};
  // A message that was not accepted has neither seq nor id, so both keys are missing and the key
  // alone identifies it. failure is written because it is set.
  MessageView failed{.key = kK, .channel_id = kC, .author = ana(), .created_at = t,
                     .can_delete = true, .delivery = DeliveryState::Failed,
                     .failure = "forbidden"};
  struct Case {
    CoreEvent event;
    std::string json;
  };
  // The outer braces build the CoreEvent, the next ones the event inside it. The two accounts
  // share one id on purpose of comparison only: the writer neither merges nor reorders them. The
  // root sequence 18446744073709551615 has to come out digit for digit.
  const Case cases[] = {
      {{AccountsChanged{{{}, {}, std::nullopt}}},
       R"({"type":"accountsChanged","accounts":{"accounts":[],"total":{"unread":false,"mentions":0}}})"},
      {{AccountsChanged{{{view, plain}, {6, true}, kA}}},
       R"({"type":"accountsChanged","accounts":{"accounts":[{"guest":true,"id":)" A
       R"(,"email":"ana@x.io","displayName":"Ana","companyName":"Acme","companyColor":"#ff0000",)"
       R"("position":2,"connection":"online","badge":{"unread":true,"mentions":3},)"
       R"("status":{"text":"away","until":"2024-05-01T08:00:00Z"},)"
       R"("fileSharing":{"type":"unavailable","canEnable":true}},{"guest":true,"id":)" A
       R"(,"email":"ana@x.io","displayName":"Ana","companyName":"Acme","companyColor":"#ff0000",)"
       R"("companyLogo":"logo.png","position":2,"connection":"online",)"
       R"("badge":{"unread":true,"mentions":3},"fileSharing":{"type":"ownDrive"}}],)"
       R"("total":{"unread":true,"mentions":6},"active":)" A "}}"},
      {{SignIn{{sign_in::Failed{kC, sign_in::FailReason::DnsMissing}}}},
       R"({"type":"signIn","step":{"type":"failed","signInId":)" C R"(,"reason":"dnsMissing"}})"},
      {{SignIn{{sign_in::DeviceCode{kC, "ABCD", "https://id.example/device", t}}}},
       R"({"type":"signIn","step":{"type":"deviceCode","signInId":)" C
       R"(,"userCode":"ABCD","verificationUrl":"https://id.example/device",)"
       R"("expiresAt":"2024-05-01T08:00:00Z"}})"},
      {{ConnectionChanged{kA, ConnectionState::Offline}},
       R"({"type":"connectionChanged","accountId":)" A R"(,"state":"offline"})"},
      {{ConnectionChanged{kA, ConnectionState::Connecting}},
       R"({"type":"connectionChanged","accountId":)" A R"(,"state":"connecting"})"},
      {{SidebarChanged{{kA}}}, R"({"type":"sidebarChanged","accountId":)" A "}"},
      {{ChannelChanged{{kA, kC}}},
       R"({"type":"channelChanged","accountId":)" A R"(,"channelId":)" C "}"},
      {{ChannelRemoved{{kA, kC}}},
       R"({"type":"channelRemoved","accountId":)" A R"(,"channelId":)" C "}"},
      {{MessagesChanged{kA, kC, {sent}, {kK}}},
       R"({"type":"messagesChanged","accountId":)" A R"(,"channelId":)" C
       R"(,"upserted":[{"key":)" K R"(,"channelId":)" C R"(,"seq":9,"id":)" K R"(,"author":)" ANA
       R"(,"createdAt":"2024-05-01T08:00:00Z","deleted":false,"blocks":[],"cards":[],)"
       R"("reactions":[],"pinned":false,"saved":false,"mentionsMe":false,"grouped":true,)"
       R"("canEdit":false,"canDelete":false,"delivery":"sent"}],"removed":[)" K "]}"},
      {{MessagesChanged{kA, kC, {failed}, {}}},
       R"({"type":"messagesChanged","accountId":)" A R"(,"channelId":)" C
       R"(,"upserted":[{"key":)" K R"(,"channelId":)" C R"(,"author":)" ANA
       R"(,"createdAt":"2024-05-01T08:00:00Z","deleted":false,"blocks":[],"cards":[],)"
       R"("reactions":[],"pinned":false,"saved":false,"mentionsMe":false,"grouped":false,)"
       R"("canEdit":false,"canDelete":true,"delivery":"failed","failure":"forbidden"}],)"
       R"("removed":[]})"},
      {{TimelineReset{{kA, kC}}},
       R"({"type":"timelineReset","accountId":)" A R"(,"channelId":)" C "}"},
      {{ThreadChanged{kA, kC, 18446744073709551615u}},
       R"({"type":"threadChanged","accountId":)" A R"(,"channelId":)" C
       R"(,"rootSeq":18446744073709551615})"},
      {{Typing{{kA, kC, 4, {ana()}}}},
       R"({"type":"typing","typing":{"accountId":)" A R"(,"channelId":)" C
       R"(,"threadRootSeq":4,"users":[)" ANA "]}}"},
      {{Typing{{kA, kC, std::nullopt, {}}}},
       R"({"type":"typing","typing":{"accountId":)" A R"(,"channelId":)" C R"(,"users":[]}})"},
      {{PresenceChanged{kA, {presence}}},
       R"({"type":"presenceChanged","accountId":)" A R"(,"users":[{"user":)" K
       R"(,"state":"away","statusText":"lunch","dndUntil":"2024-05-01T08:00:00Z","dnd":true}]})"},
      {{AllChanged{{3, true}}}, R"({"type":"allChanged","total":{"unread":true,"mentions":3}})"},
      {{IncomingCall{kA, "Acme", kC, kK, "https://meet/x", ana()}},
       R"({"type":"incomingCall","accountId":)" A R"(,"companyName":"Acme","channelId":)" C
       R"(,"callId":)" K R"(,"url":"https://meet/x","from":)" ANA "}"},
      {{CallEnded{kA, kC, kK, CallEnd::Missed, std::nullopt, std::nullopt}},
       R"({"type":"callEnded","accountId":)" A R"(,"channelId":)" C R"(,"callId":)" K
       R"(,"end":"missed"})"},
      {{CallEnded{kA, kC, kK, CallEnd::Declined, ana(), "busy"}},
       R"({"type":"callEnded","accountId":)" A R"(,"channelId":)" C R"(,"callId":)" K
       R"(,"end":"declined","by":)" ANA R"(,"reply":"busy"})"},
      {{PreferencesChanged{}}, R"({"type":"preferencesChanged"})"},
      {{SavedChanged{{kA}}}, R"({"type":"savedChanged","accountId":)" A "}"},
      {{ImagesChanged{{kA}}}, R"({"type":"imagesChanged","accountId":)" A "}"},
      {{ScheduledChanged{{kA}}}, R"({"type":"scheduledChanged","accountId":)" A "}"},
      {{ProfileChanged{{kA}}}, R"({"type":"profileChanged","accountId":)" A "}"},
      {{AccountWiped{{kA}}}, R"({"type":"accountWiped","accountId":)" A "}"},
      {{TransferProgress{kA, kA, "export", std::nullopt, 7, std::nullopt}},
       R"({"type":"transferProgress","accountId":)" A R"(,"channelId":)" A
       R"(,"kind":"export","done":7})"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(core_event_payload(c.event, out)) << c.json;
    EXPECT_EQ(out, c.json);
  }
  // A notification has no form for the page: the function returns false and leaves the output
  // untouched, so the caller must check the result before sending the text on.
  std::string out;
  EXPECT_FALSE(core_event_payload(CoreEvent{Notify{}}, out));
  EXPECT_EQ(out, "");
}

// Stands in for the main thread. Posted tasks wait in a queue until the test calls run, which lets
// it look at the moment between the posting and the running.
struct QueuePoster : MainThreadPoster {
  std::deque<std::function<void()>> tasks;
  // When false, post refuses the task and drops it, as a main loop that has ended would.
  bool open = true;
  bool post(std::function<void()> task) override {
    if (!open) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  // Each task is moved out and removed before it runs, so it may post further tasks without
  // touching the element in use; the loop picks those up as well.
  void run() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

// Checks that five events give five tasks, that nothing touches the surface until the tasks run,
// and that the calls then come in the order of the events.
TEST(EventSink, EachEventIsItsOwnMainThreadTask) {
  auto shared = std::make_shared<QueuePoster>();
  // The sink shares ownership of the poster; this reference gives the test access to its queue and
  // its open flag.
  QueuePoster& poster = *shared;
  testing::FakeShell surface;
  EventSink sink = make_event_sink(shared, surface);
  MessageNotification note{kA, "Acme", "general", kC, 12, 3, ana(), "hello", true, true, false};
  sink(CoreEvent{AllChanged{{3, true}}});
  sink(CoreEvent{Notify{note}});
  // The same event twice in a row: the sink does not merge them, so the badge and the page are
  // each updated twice.
  sink(CoreEvent{AccountsChanged{{{}, {0, false}, std::nullopt}}});
  sink(CoreEvent{AccountsChanged{{{}, {0, false}, std::nullopt}}});
  sink(CoreEvent{SidebarChanged{{kA}}});
  EXPECT_EQ(poster.tasks.size(), 5u);
  EXPECT_TRUE(surface.calls.empty()) << "nothing runs on the core's thread";
  poster.run();
  const std::string accounts =
      R"(core://event {"type":"accountsChanged","accounts":{"accounts":[],"total":{"unread":false,"mentions":0}}})";
  // Within one task the badge is set before the page hears of the event. The two kinds that carry
  // a total therefore make two calls, the notification and the sidebar change one each: 2 + 1 + 2
  // + 2 + 1 = 8.
  const std::vector<std::string> calls = {
      "badge 3",
      R"(core://event {"type":"allChanged","total":{"unread":true,"mentions":3}})",
      "notify Acme/general/Ana: hello",
      "badge 0",
      accounts,
      "badge 0",
      accounts,
      R"(core://event {"type":"sidebarChanged","accountId":)" A "}",
  };
  EXPECT_EQ(surface.calls, calls);

  poster.open = false;  // the loop is gone: the event is lost, the core goes on
  sink(CoreEvent{PreferencesChanged{}});
  EXPECT_TRUE(poster.tasks.empty());
}

TEST(EventSink, AClosedGateNeitherPostsNorRunsWhatWasPosted) {
  // The gate takes ownership of the queue, so the test keeps a plain reference. It is still used
  // after close, which relies on the gate keeping its poster until it is destroyed itself.
  auto owned = std::make_unique<QueuePoster>();
  QueuePoster& queue = *owned;
  auto gate = std::make_shared<GatedPoster>(std::move(owned));
  testing::FakeShell surface;
  EventSink sink = make_event_sink(gate, surface);
  sink(CoreEvent{AllChanged{{1, true}}});
  sink(CoreEvent{AllChanged{{2, true}}});
  queue.run();
  // Two events with two calls each, the badge and the page, make four.
  EXPECT_EQ(surface.calls.size(), 2u * 2);

  sink(CoreEvent{AllChanged{{3, true}}});
  // The third event is posted but not run yet, which sets up the case the close has to handle.
  ASSERT_EQ(queue.tasks.size(), 1u);
  gate->close();  // the program goes while a task waits and a core thread still holds the sink
  sink(CoreEvent{AllChanged{{4, true}}});
  EXPECT_EQ(queue.tasks.size(), 1u) << "nothing is posted after the close";
  // The task posted before the close is still in the queue and does run here, but it must find the
  // gate closed and do nothing. The count stays at four, without the badge or the page call of the
  // third event.
  queue.run();
  EXPECT_EQ(surface.calls.size(), 2u * 2) << "the waiting task does not reach the surface";
}

// The ids turn into text and the author is reduced to the name. The notification ends in three
// flags and the note in two, so one of them is left behind.
TEST(EventSink, NotificationCarriesTheMessageButNotTheMention) {
  MessageNotification n{kA, "Acme", "general", kC, 12, 3, ana(), "hello", true, true, true};
  const Note note = note_of(n);
  EXPECT_EQ(note,
            (Note{"0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70", "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d",
                  12, 3, "Acme", "general", "Ana", "hello", true, true}));
}

TEST(IpcErrors, CoreErrorsMapToTheirCodes) {
  using protocol::ErrorCode;
  using state::CoreError;
  struct Case {
    CoreError error;
    std::string json;
  };
  // The origin of an error decides its code, not its text: a network failure of the core gives
  // UPSTREAM_UNAVAILABLE, while one that comes from the account layer gives INTERNAL, though both
  // messages start with "network:". A reason is written only when the error has one, as the first
  // two cases show.
  const Case cases[] = {
      {CoreError::server("m", "archived", ErrorCode::NotFound),
       R"({"code":"NOT_FOUND","message":"server: NotFound: m","reason":"archived"})"},
      {CoreError::server("m", std::nullopt, ErrorCode::NotAMember),
       R"({"code":"NOT_A_MEMBER","message":"server: NotAMember: m"})"},
      {CoreError::server("HTTP 404", std::nullopt, ErrorCode::Unknown),
       R"({"code":"UNKNOWN","message":"server: Unknown: HTTP 404"})"},
      {CoreError::network("HTTP 503"),
       R"({"code":"UPSTREAM_UNAVAILABLE","message":"network: HTTP 503"})"},
      {CoreError::from_account(net::AccountError{net::AccountError::Kind::Network, "HTTP 502", {}}),
       R"({"code":"INTERNAL","message":"network: HTTP 502"})"},
      {CoreError::runtime_stopped(), R"({"code":"INTERNAL","message":"account runtime stopped"})"},
      {CoreError::invalid("bad"), R"({"code":"VALIDATION_ERROR","message":"invalid: bad"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(state::ipc_error_to_json(state::to_ipc_error(c.error)), c.json);
}

// When the body is not the service's own error JSON, the status alone decides. 499 is the last
// status reported as a server refusal and 500 the first reported as an upstream failure. The HTML
// does not appear in the message.
TEST(IpcErrors, ServiceAnswersWithoutAnEnvelopeByStatus) {
  auto code = [](std::uint16_t status) {
    return state::ipc_error_to_json(
        state::to_ipc_error(engine::error_from_response(status, "<html>oops</html>")));
  };
  EXPECT_EQ(code(404), R"({"code":"UNKNOWN","message":"server: Unknown: HTTP 404"})");
  EXPECT_EQ(code(499), R"({"code":"UNKNOWN","message":"server: Unknown: HTTP 499"})");
  EXPECT_EQ(code(500), R"({"code":"UPSTREAM_UNAVAILABLE","message":"network: HTTP 500"})");
  EXPECT_EQ(code(502), R"({"code":"UPSTREAM_UNAVAILABLE","message":"network: HTTP 502"})");
}

}  // namespace
}  // namespace talvenor::bridge

// Compiled in one unit with its neighbours: the short names end here.
#undef ANA
#undef K
#undef C
#undef A
