// The call commands end to end: Alice's and Bob's cores, each with its own data folder, online at
// the reference service (small seeded workspace), whose meeting server hands out the tokens.
// What the service logs (the card, the call frames) and what each page hears are checked.
//
// Both accounts are company guests: their identity credential is the stored guest credential, so
// the meeting server gets a token it knows without a browser sign-in.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "account/token_state.hpp"
#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "common/log.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "client_fixture.hpp"
#include "support/provider_peer.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::calls {
namespace {

using namespace std::chrono_literals;
using codec::JsonValue;
using testing::Answer;
using testing::Client;
using testing::Service;

template <class F>
bool eventually(F done) {
  return talvenor::testing::eventually(std::move(done));
}

std::vector<JsonValue> frames(std::uint64_t mark, std::string_view type, std::size_t n = 1) {
  std::vector<JsonValue> out;
  eventually([&] {
    out = Service::get().frames_since(mark, type);
    return out.size() >= n;
  });
  return out;
}

std::string text_of(const JsonValue* v) { return v ? v->as_string() : std::string(); }
std::string uuid_of(const JsonValue* v) {
  const JsonValue* u = v ? v->find("$uuid") : nullptr;
  return u ? u->as_string() : std::string();
}

class Calls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Service::get().ok()) return;
    alice_ = new Client("alice@acme.test", Service::get().alice, "token-alice",
                        Service::kAliceIdentity, 1);
    bob_ = new Client("bob@acme.test", Service::get().bob, "token-bob", Service::kBobIdentity, 2);
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  void SetUp() override {
    ASSERT_TRUE(Service::get().ok());
    ASSERT_FALSE(Service::get().alice_bob_dm.empty());
    Service::get().svc().admin("DELETE", "/script");
  }
  static Client* alice_;
  static Client* bob_;
};
Client* Calls::alice_ = nullptr;
Client* Calls::bob_ = nullptr;

TEST_F(Calls, InAChannelTheCardIsPostedAndNobodyRings) {
  const auto mark = Service::get().mark();
  JsonValue started = alice_->start_call(Service::get().general);
  const std::string url = text_of(started.find("url"));
  EXPECT_TRUE(url.starts_with(Service::get().svc().base_url() + "/meet/")) << url;
  EXPECT_TRUE(text_of(started.find("moderatorUrl")).starts_with(url + "?moderator="));
  EXPECT_FALSE(started.find("ringing")->as_bool());
  EXPECT_EQ(text_of(started.find("accountId")), common::to_string(alice_->account));
  EXPECT_EQ(text_of(started.find("channelId")), Service::get().general);

  auto sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  const JsonValue* attachments = sent[0].find("attachments");
  ASSERT_TRUE(attachments);
  ASSERT_EQ(attachments->as_array().size(), 1u);
  const JsonValue& card = attachments->as_array()[0];
  EXPECT_EQ(text_of(card.find("kind")), "call");
  EXPECT_EQ(text_of(card.find("data")->find("url")), url);
  EXPECT_TRUE(card.find("data")->find("started_at"));
  EXPECT_TRUE(Service::get().frames_since(mark, "call.ring").empty());
}

TEST_F(Calls, InTheDmBobsClientRingsWithAlicesPerson) {
  const std::string dm = Service::get().alice_bob_dm;
  const auto mark = Service::get().mark();
  JsonValue first = alice_->start_call(dm);
  EXPECT_TRUE(first.find("ringing")->as_bool());
  auto rings = frames(mark, "call.ring");
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(uuid_of(rings[0].find("channel")), dm);
  EXPECT_EQ(uuid_of(rings[0].find("call_id")), text_of(first.find("callId")));
  EXPECT_EQ(text_of(rings[0].find("url")), text_of(first.find("url")));
  ASSERT_TRUE(bob_->wait_for(R"("type":"incomingCall")", text_of(first.find("callId"))));
  const std::string incoming = bob_->find_event(R"("type":"incomingCall")", text_of(first.find("callId")));
  const std::string from = incoming.substr(incoming.find(R"("from":{)"));
  EXPECT_NE(from.find(fmt::format(R"("id":"{}")", Service::get().alice)), std::string::npos)
      << incoming;
  EXPECT_NE(from.find(R"("isMe":false)"), std::string::npos) << incoming;

  JsonValue second = alice_->start_call(dm);
  EXPECT_LT(text_of(first.find("callId")), text_of(second.find("callId")));
}

TEST_F(Calls, BobDeclinesWithAShortenedReplyAndAlicesPageHearsIt) {
  const std::string dm = Service::get().alice_bob_dm;
  JsonValue started = alice_->start_call(dm);
  const std::string call = text_of(started.find("callId"));
  ASSERT_TRUE(bob_->wait_for(R"("type":"incomingCall")", call));
  std::string reply;
  for (int i = 0; i < 250; ++i) reply += "é";
  const auto mark = Service::get().mark();
  Answer a = bob_->signal("core_decline_call", dm, call, "\"" + reply + "\"");
  EXPECT_TRUE(a.ok && a.json == "null") << a.json;
  auto declines = frames(mark, "call.decline");
  ASSERT_EQ(declines.size(), 1u);
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  EXPECT_EQ(text_of(declines[0].find("reply")), cut);
  EXPECT_TRUE(alice_->wait_for(R"("type":"callEnded")", call, R"("end":"declined")"));
  EXPECT_NE(alice_->find_event(R"("type":"callEnded")", call).find(cut), std::string::npos);

  JsonValue again = alice_->start_call(dm);
  const std::string call2 = text_of(again.find("callId"));
  ASSERT_TRUE(bob_->wait_for(R"("type":"incomingCall")", call2));
  const auto mark2 = Service::get().mark();
  EXPECT_TRUE(bob_->signal("core_decline_call", dm, call2, R"("  \t ")").ok);
  auto blank = frames(mark2, "call.decline");
  ASSERT_EQ(blank.size(), 1u);
  const JsonValue* r = blank[0].find("reply");
  EXPECT_TRUE(!r || r->kind() == JsonValue::Kind::Null);
}

TEST_F(Calls, AliceCancelsHerCallAndAnUnknownCallSendsNothing) {
  const std::string dm = Service::get().alice_bob_dm;
  JsonValue started = alice_->start_call(dm);
  const std::string call = text_of(started.find("callId"));
  const auto mark = Service::get().mark();
  EXPECT_EQ(alice_->signal("core_cancel_call", dm, call).json, "null");
  auto cancels = frames(mark, "call.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(uuid_of(cancels[0].find("call_id")), call);

  const auto mark2 = Service::get().mark();
  const std::string unknown = common::to_string(common::new_uuid_v7());
  EXPECT_EQ(alice_->signal("core_cancel_call", dm, unknown).json, "null");
  EXPECT_EQ(alice_->signal("core_answer_call", dm, unknown).json, "null");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Service::get().frames_since(mark2, "call.cancel").empty());
}

// Closes every session the service holds for a user, as a restart of the service would; with no
// user, every session still waiting for its hello's answer.
void close_sessions(const std::optional<std::string>& user) {
  auto sessions = Service::get().svc().admin("GET", "/sessions");
  for (const JsonValue& s : sessions.find("sessions")->as_array())
    if (user ? s.find("user")->kind() == JsonValue::Kind::String &&
                   s.find("user")->as_string() == *user
             : !s.find("welcomed")->as_bool())
      Service::get().svc().admin("POST", fmt::format("/sessions/{}/close", s.find("id")->as_u64()),
                                 R"({"code":1012})");
}

// The log while it lives, with a wait for a message: the core's tasks write from its own threads.
class LogWaiter {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  LogWaiter() {
    previous_ = common::set_log_sink([this](const common::LogRecord& r) {
      Fields fields;
      for (const common::LogField& f : r.fields) fields.emplace_back(std::string(f.key), f.value);
      std::lock_guard lock(mutex_);
      lines_.push_back({std::string(r.message), std::move(fields)});
      changed_.notify_all();
    });
  }
  ~LogWaiter() { common::set_log_sink(std::move(previous_)); }
  LogWaiter(const LogWaiter&) = delete;
  LogWaiter& operator=(const LogWaiter&) = delete;

  // The fields of the first line with this message, once it is written.
  std::optional<Fields> wait_for(std::string_view message) {
    std::unique_lock lock(mutex_);
    std::optional<Fields> found;
    changed_.wait_for(lock, 20s, [&] {
      for (const Line& l : lines_)
        if (l.message == message) found = l.fields;
      return found.has_value();
    });
    return found;
  }

 private:
  struct Line {
    std::string message;
    Fields fields;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  common::LogSink previous_;
};

// A member's call while her runtime is not online: the meeting token comes through the refresh
// token the provider issued, the card waits in the outbox (nothing reaches the service), and
// nobody is rung. Once she is let in again, the card goes out.
TEST(CallsOffline, TheCardWaitsAndNobodyIsRung) {
  ASSERT_TRUE(Service::get().ok());
  Service::get().svc().admin("DELETE", "/script");
  ::talvenor::testing::ProviderPeer idp(Service::get().svc());
  ASSERT_TRUE(idp.ok());
  const std::string refresh = idp.refresh_token("alice");
  ASSERT_FALSE(refresh.empty());
  Client alice("alice@acme.test", Service::get().alice, "token-alice", refresh, 4, true, {},
               idp.issuer(), /*member=*/true);
  const std::string dm = Service::get().alice_bob_dm;

  Service::get().script(R"({"route":"ws:hello","drop":true,"times":1000})");
  alice.clear_events();
  close_sessions(Service::get().alice);
  ASSERT_TRUE(alice.wait_for(R"("type":"connectionChanged")", R"("state":"connecting")"));
  const auto mark = Service::get().mark();
  LogWaiter log;
  JsonValue started = alice.start_call(dm);
  EXPECT_FALSE(started.find("ringing")->as_bool());
  const std::string url = text_of(started.find("url"));
  EXPECT_TRUE(url.starts_with(Service::get().svc().base_url() + "/meet/")) << url;
  auto not_ringing = log.wait_for("call not ringing");
  ASSERT_TRUE(not_ringing);
  EXPECT_EQ(*not_ringing, (LogWaiter::Fields{{"error", "network: not connected"}}));
  auto token = Service::get().requests_since(mark, "POST", "/api/meet/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].find("status")->as_u64(), 200u);
  EXPECT_TRUE(Service::get().frames_since(mark, "msg.send").empty());
  EXPECT_TRUE(Service::get().frames_since(mark, "call.ring").empty());

  // Her connection still waits for the answer to the dropped hello, and the keepalive ping it
  // sends 30 s after the hello would be refused as coming before any hello, which ends her
  // session (sign in required). Closed now, it is made anew with the hello let through.
  Service::get().svc().admin("DELETE", "/script");
  close_sessions(std::nullopt);
  auto sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  const JsonValue* attachments = sent[0].find("attachments");
  ASSERT_TRUE(attachments && attachments->as_array().size() == 1u);
  EXPECT_EQ(text_of(attachments->as_array()[0].find("data")->find("url")), url);
  EXPECT_TRUE(alice.wait_for(R"("type":"connectionChanged")", R"("state":"online")"));
  for (const std::string& e : alice.events())
    EXPECT_EQ(e.find("signInRequired"), std::string::npos) << e;
  EXPECT_TRUE(Service::get().frames_since(mark, "call.ring").empty());
}

TEST(CallsWithoutMeetingServer, StartingFailsBeforeAnyRequest) {
  ASSERT_TRUE(Service::get().ok());
  Service::get().svc().admin("DELETE", "/script");
  Client carol("alice@acme.test", Service::get().alice, "token-alice", Service::kAliceIdentity, 3,
               /*meet=*/false);
  const auto mark = Service::get().mark();
  Answer a = carol.invoke("core_start_call", fmt::format(R"({{"accountId":"{}","channelId":"{}"}})",
                                                         carol.account, Service::get().general));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"code":"VALIDATION_ERROR","message":"invalid: no Meet server for this account"})");
  EXPECT_TRUE(Service::get().requests_since(mark, "POST", "/api/meet/token").empty());
  Answer unknown = carol.invoke(
      "core_start_call", fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", carol.account,
                                     common::to_string(common::new_uuid_v7())));
  EXPECT_EQ(unknown.json, R"({"code":"VALIDATION_ERROR","message":"invalid: unknown channel"})");
}

}  // namespace
}  // namespace talvenor::features::calls
