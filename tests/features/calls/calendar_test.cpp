// The calendar commands end to end against a real CalDAV server: Radicale behind the OpenID
// provider's calendar front (the calendar sits on the issuer's host and Radicale takes only Basic
// credentials), Alice's and Bob's cores online at the reference service with access tokens the
// provider issued. What Radicale holds is read back with ical.js.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/json_value.hpp"
#include "client_fixture.hpp"
#include "features/calls/meeting_status.hpp"
#include "support/fakes.hpp"
#include "support/dns_peers.hpp"
#include "support/radicale_peer.hpp"

namespace talvenor::features::calls::calendar_cases {
namespace {

using codec::JsonValue;
using testing::Answer;
using testing::Client;
using testing::Service;
using ::talvenor::testing::RadicalePeer;

// Runs a command through the shell and returns what it printed, without the trailing newlines. The
// exit status is dropped, so a command that fails without printing looks like an empty string, and
// callers have to test for that.
std::string read_command(const std::string& cmd, const std::string& input = {}) {
  // The name depends only on the process id, so two calls with input must not overlap in one
  // process: each writes, reads and removes the same file.
  const std::string file = fmt::format("/tmp/talvenor-calendar-in-{}", ::getpid());
  if (!input.empty()) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(file, std::ios::binary) << input;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen((input.empty() ? cmd : cmd + " < " + file).c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (auto n = ::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With no input there is no file, and remove then simply returns false. With input, the read
  // loop above has already reached the end of the command's output.
  std::filesystem::remove(file);
  return out;
}

// ical.js's reading of a document.
JsonValue ical_read(const std::string& ics) {
  // Output that is not JSON becomes a default JsonValue here, so a broken document shows up later,
  // when a test looks for its events.
  return codec::parse_json_value(
             read_command("node " TALVENOR_SOURCE_DIR "/tests/vectors/ics_read.mjs", ics))
      .value_or(JsonValue{});
}

// The provider with its calendar front before Radicale, and the tokens it issued.
class Peers {
 public:
  // The function-local static starts the peers on the first call and keeps them for the whole
  // process. Every case therefore shares one provider, one request log and one set of knobs.
  static Peers& get() {
    static Peers p;
    return p;
  }
  // Turns true only at the very end of the constructor. After an early return the issuer and both
  // tokens are empty and the port is 0.
  bool ok() const { return ok_; }
  std::string issuer, alice_token, bob_token;

  std::string idp(std::string_view method, std::string_view path, std::string body = {}) {
    return RadicalePeer::blocking_request(port_, method, path, std::move(body),
                                          {{"Content-Type", "application/json"}})
        .body;
  }
  // The provider is shared, so a case that sets a knob puts it back before later cases run.
  void knobs(const std::string& json) { idp("POST", "/_test/knobs", json); }
  // The front's requests since the mark, as (method, path, If-Match, If-None-Match).
  std::vector<JsonValue> front_since(std::size_t mark) {
    // The log is taken as growing only. The mark is a count of earlier entries, and clamping it to
    // the size keeps the iterator in range: with 7 entries and a mark of 5 the last two are
    // returned.
    auto counts = codec::parse_json_value(idp("GET", "/_test/counts")).value();
    const auto& all = counts.find("caldav")->as_array();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  std::size_t front_mark() { return front_since(0).size(); }

 private:
  // The order matters: Radicale's URL and password file are arguments of the provider, the issuer
  // it prints is needed to log in, and the tokens must exist before the meeting server can be told
  // about them.
  Peers() {
    RadicalePeer& radicale = RadicalePeer::get();
    if (!radicale.ok() || !Service::get().ok()) return;
    idp_ = std::make_unique<::talvenor::testing::PeerProcess>(std::vector<std::string>{
        "node", TALVENOR_SOURCE_DIR "/service/idp/idp.js", "--caldav", radicale.url(),
        "--htpasswd", radicale.htpasswd().string()});
    auto line = idp_->wait_for("\"issuer\"");
    // The issuer runs from the scheme to the closing quote, and the port is the number after its
    // last colon, so an issuer ending in ":8123" gives 8123.
    auto start = line.find("http://");
    issuer = line.substr(start, line.find('"', start) - start);
    port_ = static_cast<unsigned short>(std::stoi(issuer.substr(issuer.rfind(':') + 1)));
    // A failed login leaves the token empty, which the last condition for ok_ catches.
    alice_token = read_command("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --token " +
                               issuer + " alice");
    bob_token = read_command("node " TALVENOR_SOURCE_DIR "/service/idp/login.js --token " +
                             issuer + " bob");
    // The meeting server knows the provider's tokens as the service's users.
    Service::get().svc().admin(
        "POST", "/idp-tokens",
        fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", alice_token));
    Service::get().svc().admin(
        "POST", "/idp-tokens", fmt::format(R"({{"token":"{}","email":"bob@acme.test"}})", bob_token));
    // A collection that accepts only VTODO cannot hold meetings. Alice gets it beside her default
    // calendar so that discovery has a wrong candidate to pass over.
    const std::string tasks =
        R"(<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
        R"(<D:set><D:prop><C:supported-calendar-component-set><C:comp name="VTODO"/>)"
        R"(</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>)";
    // The chain stops at the first refusal. MKCALENDAR answers 201 only when it creates the
    // collection, so this counts on a Radicale store in which none of these three exists yet.
    ok_ = radicale.request("MKCALENDAR", "alice", "/alice/tasks/", tasks,
                           {{"Content-Type", "application/xml"}}).status == 201 &&
          radicale.request("MKCALENDAR", "alice", "/alice/default/").status == 201 &&
          radicale.request("MKCALENDAR", "bob", "/bob/default/").status == 201 &&
          !alice_token.empty() && !bob_token.empty();
  }
  // Held by pointer because the process can start only once Radicale's URL is known, in the
  // constructor's body.
  std::unique_ptr<::talvenor::testing::PeerProcess> idp_;
  unsigned short port_ = 0;
  bool ok_ = false;
};

// The hrefs of a user's resources in a calendar.
std::vector<std::string> resources(std::string_view user, std::string_view calendar) {
  // Depth 1 lists the collection itself along with its members; the ".ics" ending in the pattern
  // drops the collection.
  auto listing = RadicalePeer::get().request("PROPFIND", user, calendar, {}, {{"Depth", "1"}});
  std::vector<std::string> out;
  // The pattern wants an href element without a prefix, so it relies on Radicale using DAV: as the
  // default namespace.
  std::regex href("<href>([^<]*\\.ics)</href>");
  for (std::sregex_iterator it(listing.body.begin(), listing.body.end(), href), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// Stores an event of the user's straight into Radicale; `extra` holds whole lines.
unsigned put_event(std::string_view user, std::string_view uid, std::string_view start,
                   std::string_view end, std::string_view extra) {
  // The extra text lands directly before END:VEVENT, so each of its lines must end in CR LF or it
  // would run into that line. The UID also names the resource, so a second call with the same UID
  // addresses the same event.
  const std::string body = fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:{}\r\n"
      "DTSTAMP:20300101T000000Z\r\nDTSTART:{}\r\nDTEND:{}\r\nSUMMARY:e\r\n{}END:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      uid, start, end, extra);
  return RadicalePeer::get()
      .request("PUT", user, fmt::format("/{}/default/{}.ics", user, uid), body,
               {{"Content-Type", "text/calendar"}})
      .status;
}

// The answer is pasted in as raw JSON, so callers pass null, a quoted string or an object. The
// hour is fixed to that of the meeting made by scheduled(), and only the UID tells events apart.
std::string event_args(const Client& c, std::string_view uid, std::string_view answer) {
  return fmt::format(R"({{"accountId":"{}","uid":"{}","startsAt":"2030-03-05T09:00:00Z",)"
                     R"("endsAt":"2030-03-05T10:00:00Z","answer":{}}})",
                     c.account, uid, answer);
}

// The two clients live for the whole suite, so calendar discovery and its cache carry over from
// one case to the next, as does whatever earlier cases stored in Radicale.
class Calendar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without peers the clients stay null. SetUp then fails each case before its body can use
    // them.
    if (!Peers::get().ok()) return;
    alice_ = new Client("alice@acme.test", Service::get().alice, "token-alice",
                        Peers::get().alice_token, 11, true, {}, Peers::get().issuer);
    bob_ = new Client("bob@acme.test", Service::get().bob, "token-bob", Peers::get().bob_token, 12,
                      true, {}, Peers::get().issuer);
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    alice_ = bob_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    if (!Peers::get().ok()) GTEST_FAIL() << "peers did not start: " << RadicalePeer::get().error();
  }
  // Alice plans the meeting once; later cases answer it.
  static JsonValue& scheduled() {
    // The initializer runs once, in whichever case asks first. The scheduling case counts the
    // requests this causes, so it has to be the first caller; for a later one the plan is already
    // made and no request follows.
    static JsonValue planned = [] {
      // The draft is untidy on purpose: the title has spaces around it and Carol is listed twice.
      // The stored event should have the summary "Plan" and three attendees: Alice as organizer,
      // Bob and Carol.
      const std::string args = fmt::format(
          R"({{"accountId":"{}","channelId":"{}","draft":{{"title":"  Plan  ",)"
          R"("startsAt":"2030-03-05T09:00:00Z","endsAt":"2030-03-05T10:00:00Z",)"
          R"("attendees":["{}","{}","{}"],"withMeet":true}}}})",
          alice_->account, Service::get().general, Service::get().bob, Service::get().carol,
          Service::get().carol);
      Answer a = alice_->invoke("core_schedule_meeting", args);
      // An ASSERT would not compile here, because it returns without a value and this lambda
      // returns one.
      EXPECT_TRUE(a.ok) << a.json;
      return codec::parse_json_value(a.json).value_or(JsonValue{});
    }();
    return planned;
  }

  static Client* alice_;
  static Client* bob_;
};
Client* Calendar::alice_ = nullptr;
Client* Calendar::bob_ = nullptr;

TEST_F(Calendar, SchedulingStoresTheInvitationAndPostsItsCard) {
  const std::size_t mark = Peers::get().front_mark();
  const JsonValue& planned = scheduled();
  const std::string uid = planned.find("uid")->as_string();
  EXPECT_TRUE(uid.ends_with("@talvenor.morquel")) << uid;

  // Discovery followed the well-known redirect and chose default over the task list.
  auto front = Peers::get().front_since(mark);
  std::vector<std::string> seen;
  for (const auto& r : front) seen.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "PROPFIND /.well-known/caldav");
  EXPECT_EQ(seen[1], "PROPFIND /dav/");
  // The PUT must be the last request of all, so nothing is read back or written again after the
  // event is stored.
  const JsonValue& put = front.back();
  EXPECT_EQ(put.find("method")->as_string(), "PUT");
  EXPECT_TRUE(std::regex_match(put.find("path")->as_string(),
                               std::regex("/dav/alice/default/[0-9a-f]{32}\\.ics")))
      << put.find("path")->as_string();
  // "If-None-Match: *" lets the PUT succeed only where nothing is stored yet, so a new meeting
  // cannot overwrite an existing resource.
  EXPECT_EQ(put.find("ifNoneMatch")->as_string(), "*");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT " + put.find("path")->as_string()), 1);

  // Radicale is asked directly, without the front's prefix: dropping four characters turns
  // "/dav/alice/default/x.ics" into "/alice/default/x.ics".
  auto stored = RadicalePeer::get().request("GET", "alice", put.find("path")->as_string().substr(4));
  ASSERT_EQ(stored.status, 200u);
  JsonValue read = ical_read(stored.body);
  const JsonValue& event = read.find("events")->as_array().at(0);
  EXPECT_EQ(event.find("uid")->as_string(), uid);
  EXPECT_EQ(event.find("summary")->as_string(), "Plan");
  EXPECT_EQ(event.find("conference")->as_string(), planned.find("meetUrl")->as_string());
  const auto& attendees = event.find("attendees")->as_array();
  ASSERT_EQ(attendees.size(), 3u);
  // The organizer comes first. Bob and Carol follow in the order the user lookup gives: those
  // already in Alice's store before those fetched, so which comes first depends on how far her
  // first sync has gone.
  std::vector<std::string> rows;
  for (const auto& a : attendees) {
    rows.push_back(a.find("address")->as_string() + " " + a.find("partstat")->as_string());
    // The row has already been added, so a size above 1 means any attendee after the organizer.
    // Only those rows get the RSVP value.
    if (rows.size() > 1) rows.back() += " " + a.find("rsvp")->as_string();
  }
  EXPECT_EQ(rows[0], "mailto:alice@acme.test ACCEPTED");
  std::sort(rows.begin() + 1, rows.end());
  EXPECT_EQ(rows[1], "mailto:bob@acme.test NEEDS-ACTION TRUE");
  EXPECT_EQ(rows[2], "mailto:carol@acme.test NEEDS-ACTION TRUE");
  // The card carries the same UID.
  EXPECT_TRUE(alice_->wait_for(R"("type":"messagesChanged")", uid));

  // A second operation finds the calendar in the cache.
  const std::size_t again = Peers::get().front_mark();
  Answer answer = alice_->invoke("core_event_answer", event_args(*alice_, uid, "null"));
  EXPECT_EQ(answer.json, R"("accepted")");
  // UIDs are compared with case: the upper-case form finds no event, and the answer is a JSON null
  // rather than an error.
  std::string upper = uid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(alice_->invoke("core_event_answer", event_args(*alice_, upper, "null")).json, "null");
  // No PROPFIND since the second mark means that neither lookup went through discovery again.
  for (const auto& r : Peers::get().front_since(again))
    EXPECT_NE(r.find("method")->as_string(), "PROPFIND");
}

TEST_F(Calendar, AnAnswerIsWrittenBackAndRetriedOnceWhenTheEventChanges) {
  const std::string uid = scheduled().find("uid")->as_string();
  const auto alice_copy = resources("alice", "/alice/default/");
  // Exactly one event is expected, so this case has to run before others put more into Alice's
  // default calendar.
  ASSERT_EQ(alice_copy.size(), 1u);
  const std::string name = alice_copy[0].substr(alice_copy[0].rfind('/') + 1);
  auto stored = RadicalePeer::get().request("GET", "alice", "/alice/default/" + name);
  // Radicale delivers no invitations: Bob's copy is the one ical.js reads and writes.
  std::string text = ical_read(stored.body).find("text")->as_string();
  // The stamp is put in the past, so the answer's fresh stamp differs even within one second.
  const auto stamp = text.find("\nDTSTAMP:");
  ASSERT_NE(stamp, std::string::npos);
  // The offset 9 skips the newline and "DTSTAMP:", and 16 is the length of a UTC stamp such as
  // 20200101T000000Z. Replacing equal lengths leaves the rest of the text as it was.
  text.replace(stamp + 9, 16, "20200101T000000Z");
  ASSERT_EQ(RadicalePeer::get()
                .request("PUT", "bob", "/bob/default/" + name, text,
                         {{"Content-Type", "text/calendar; charset=utf-8"}})
                .status,
            201u);
  const std::string before = ical_read(text).find("events")->as_array()[0].find("dtstamp")->as_string();

  // The answer is sent as an object here and as a plain string further down; reading it back gives
  // the plain string in this case too.
  Answer done = bob_->invoke("core_respond_to_event", event_args(*bob_, uid, R"({"tentative":null})"));
  EXPECT_TRUE(done.ok) << done.json;
  JsonValue read = ical_read(RadicalePeer::get().request("GET", "bob", "/bob/default/" + name).body);
  const JsonValue& event = read.find("events")->as_array().at(0);
  const auto& attendees = event.find("attendees")->as_array();
  auto bobs = std::find_if(attendees.begin(), attendees.end(), [](const JsonValue& a) {
    return a.find("address")->as_string() == "mailto:bob@acme.test";
  });
  ASSERT_NE(bobs, attendees.end());
  EXPECT_EQ(bobs->find("partstat")->as_string(), "TENTATIVE");
  EXPECT_NE(event.find("dtstamp")->as_string(), before);
  EXPECT_EQ(bob_->invoke("core_event_answer", event_args(*bob_, uid, "null")).json,
            R"("tentative")");

  auto count = [](const std::vector<JsonValue>& rs, std::string_view method) {
    return std::count_if(rs.begin(), rs.end(),
                         [&](const JsonValue& r) { return r.find("method")->as_string() == method; });
  };
  // One change slipped in before the PUT makes the first write fail, so the command reads the
  // event again and writes once more: two REPORTs and two PUTs.
  Peers::get().knobs(R"({"changeBeforePut":1})");
  std::size_t mark = Peers::get().front_mark();
  done = bob_->invoke("core_respond_to_event", event_args(*bob_, uid, R"("accepted")"));
  EXPECT_TRUE(done.ok) << done.json;
  auto front = Peers::get().front_since(mark);
  EXPECT_EQ(count(front, "REPORT"), 2);
  EXPECT_EQ(count(front, "PUT"), 2);

  // A second change spoils the retry as well, and the command gives up with an error instead of
  // looping.
  Peers::get().knobs(R"({"changeBeforePut":2})");
  done = bob_->invoke("core_respond_to_event", event_args(*bob_, uid, R"("declined")"));
  EXPECT_EQ(done.json,
            R"({"code":"UPSTREAM_UNAVAILABLE","message":"network: caldav: the event keeps changing"})");
  Peers::get().knobs(R"({"changeBeforePut":0})");

  // Alice is the organizer of her copy, not an attendee to answer as Bob is.
  EXPECT_EQ(bob_->invoke("core_respond_to_event", event_args(*bob_, "nope", R"("accepted")")).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: event not found in the calendar"})");
}

TEST_F(Calendar, FreeBusyAsksTheOutboxForTheChannelsPeople) {
  // Bob's two events, the later first; a transparent one does not count.
  auto put = [](std::string_view uid, std::string_view start, std::string_view end,
                bool transparent = false) {
    return put_event("bob", uid, start, end, transparent ? "TRANSP:TRANSPARENT\r\n" : "");
  };
  // The 14:00 event is stored before the 09:00 one so that the expected list further down also
  // proves the order of the result.
  ASSERT_EQ(put("fb-late", "20300306T140000Z", "20300306T150000Z"), 201u);
  ASSERT_EQ(put("fb-early", "20300306T090000Z", "20300306T100000Z"), 201u);
  ASSERT_EQ(put("fb-free", "20300306T110000Z", "20300306T120000Z", true), 201u);
  auto range = [](const Client& c) {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","from":"2030-03-06T00:00:00Z",)"
                       R"("to":"2030-03-07T00:00:00Z"}})",
                       c.account, Service::get().general);
  };

  // Bob's discovery found no outbox: Radicale schedules nothing.
  Answer none = bob_->invoke("core_free_busy", range(*bob_));
  EXPECT_EQ(none.json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: the mail server offers no free/busy"})");

  Peers::get().knobs(R"({"scheduling":true})");
  // A fresh client is needed after the knob is set: the shared one may have cached a discovery
  // made while no outbox was offered.
  Client alice("alice@acme.test", Service::get().alice, "token-alice", Peers::get().alice_token, 13,
               true, {}, Peers::get().issuer);
  Answer a = alice.invoke("core_free_busy", range(alice));
  // Switched off before the first assertion, since a failing ASSERT would leave the case with
  // scheduling still on for later ones.
  Peers::get().knobs(R"({"scheduling":false})");
  ASSERT_TRUE(a.ok) << a.json;
  JsonValue view = codec::parse_json_value(a.json).value();
  const auto& people = view.find("people")->as_array();
  ASSERT_GE(people.size(), 3u);
  EXPECT_EQ(people[0].find("email")->as_string(), "alice@acme.test");
  EXPECT_TRUE(people[0].find("user")->find("isMe")->as_bool());
  bool saw_bob = false;
  for (const JsonValue& p : people) {
    const std::string email = p.find("email")->as_string();
    const std::string local = email.substr(0, email.find('@'));
    const bool calendar_user = local == "alice" || local == "bob" || local == "carol";
    // Only the three people with calendar accounts may be reported as known; other channel members
    // must still be listed, marked as unknown.
    EXPECT_EQ(p.find("known")->as_bool(), calendar_user) << email;
    if (email != "bob@acme.test") continue;
    saw_bob = true;
    std::vector<std::string> busy;
    for (const JsonValue& b : p.find("busy")->as_array())
      busy.push_back(b.find("startsAt")->as_string() + "/" + b.find("endsAt")->as_string());
    // The transparent event from 11:00 to 12:00 is missing, and the other two come in order of
    // start.
    EXPECT_EQ(busy, (std::vector<std::string>{"2030-03-06T09:00:00Z/2030-03-06T10:00:00Z",
                                              "2030-03-06T14:00:00Z/2030-03-06T15:00:00Z"}));
  }
  // Without this the busy check would pass unnoticed if Bob were not in the list at all.
  EXPECT_TRUE(saw_bob);
}

TEST_F(Calendar, MeetingStatusJoinsTouchingEventsFromTheCalendar) {
  auto put = [](std::string_view uid, std::string_view start, std::string_view end) {
    return put_event("alice", uid, start, end, "ORGANIZER:mailto:alice@acme.test\r\n");
  };
  // The events run from 09:30 to 10:15 and from 10:15 to 11:00, and the clock stands at 10:00,
  // inside the first. Because they touch, the status must last until 11:00, not 10:15.
  ASSERT_EQ(put("ms-first", "20300307T093000Z", "20300307T101500Z"), 201u);
  ASSERT_EQ(put("ms-second", "20300307T101500Z", "20300307T110000Z"), 201u);
  auto linked = integrations_for_account(*alice_->core_, alice_->account).value();
  ::talvenor::testing::FakeClock clock(common::parse_rfc3339("2030-03-07T10:00:00Z")->micros);
  const auto mark = Service::get().mark();
  // Waiting on the future keeps the local clock and account data alive until the coroutine ends,
  // makes its request visible to the check below, and rethrows an exception it ended with.
  boost::asio::co_spawn(alice_->core_->executor(),
                        check_meeting_status(alice_->core_, alice_->account, linked, clock),
                        boost::asio::use_future)
      .get();
  const auto puts = Service::get().requests_since(mark, "PUT", "/api/v1/me/meeting");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].find("body")->as_string(), R"({"until":"2030-03-07T11:00:00Z"})");
}

// Radicale ends a line at a lone carriage return as well as at CR LF: a title that holds one must
// stay a title, not add an attendee to the stored event.
TEST_F(Calendar, ALoneCarriageReturnInTheTitleStaysInTheSummary) {
  const std::size_t mark = Peers::get().front_mark();
  // In a raw string "\r" stays two characters, a JSON escape, so the command itself decodes it
  // into the carriage return.
  const std::string args =
      fmt::format(R"({{"accountId":"{}","channelId":"{}","draft":{{"title":)"
                  R"("Plan\rATTENDEE:mailto:mallory@evil.test","startsAt":"2030-03-08T09:00:00Z",)"
                  R"("endsAt":"2030-03-08T10:00:00Z","attendees":[],"withMeet":false}}}})",
                  alice_->account, Service::get().general);
  Answer planned = alice_->invoke("core_schedule_meeting", args);
  ASSERT_TRUE(planned.ok) << planned.json;
  // Keeps the path of the last PUT. If there was none it stays empty, and the prefix check stops
  // the case before substr is reached.
  std::string path;
  for (const JsonValue& r : Peers::get().front_since(mark))
    if (r.find("method")->as_string() == "PUT") path = r.find("path")->as_string();
  ASSERT_TRUE(path.starts_with("/dav/")) << path;
  auto stored = RadicalePeer::get().request("GET", "alice", path.substr(4));
  ASSERT_EQ(stored.status, 200u);
  JsonValue read = ical_read(stored.body);
  const JsonValue& event = read.find("events")->as_array().at(0);
  // The carriage return comes back as a newline inside the summary, so the text after it is still
  // part of the title.
  EXPECT_EQ(event.find("summary")->as_string(), "Plan\nATTENDEE:mailto:mallory@evil.test")
      << stored.body;
  const auto& attendees = event.find("attendees")->as_array();
  // The draft names no attendees, so the organizer is the only one allowed; a second would mean
  // the title had been split into a property line.
  ASSERT_EQ(attendees.size(), 1u) << stored.body;
  EXPECT_EQ(attendees[0].find("address")->as_string(), "mailto:alice@acme.test");
}

// The drafts and ranges a command refuses before it looks anything up: an account that does not
// exist is only noticed by the ones that pass.
TEST_F(Calendar, InvalidDraftsAndRangesAreRefusedFirst) {
  const std::string nobody = "0f8f9b8e-6a3c-4d5e-9f10-2b3c4d5e6f70";
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Repeats one and the same id, so the limit is seen to apply to the list as sent: 51 copies of
  // Bob are refused although they name one person.
  auto ids = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{}\"{}\"", i ? "," : "", Service::get().bob);
    return out;
  };
  auto meeting = [&](std::string_view title, std::string_view ends, const std::string& attendees) {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","draft":{{"title":"{}",)"
                       R"("startsAt":"2030-03-05T09:00:00Z","endsAt":"{}","attendees":[{}],)"
                       R"("withMeet":false}}}})",
                       nobody, Service::get().general, title, ends, attendees);
  };
  // The bounds are pasted in as JSON numbers in microseconds: 31 days are 2,678,400 seconds, hence
  // 2678400000000 is the last accepted end for a start of 0, and one more is refused.
  auto range = [&](std::string_view from, std::string_view to) {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","from":{},"to":{}}})", nobody,
                       Service::get().general, from, to);
  };
  const std::string later = "2030-03-05T10:00:00Z";
  const std::string unknown = R"({"code":"NOT_FOUND","message":"unknown account"})";
  auto refused = [](std::string_view text) {
    return fmt::format(R"({{"code":"VALIDATION_ERROR","message":"invalid: {}"}})", text);
  };
  struct Case {
    std::string cmd, args, answer;
  };
  // The title limit counts characters after trimming: 255 times "é" is 510 bytes in UTF-8 and
  // passes even with a space at each end, while 256 is refused. A title of spaces only trims to
  // nothing and is refused too.
  const Case cases[] = {
      {"core_schedule_meeting", meeting(" " + repeat("\u00e9", 255) + " ", later, ids(50)), unknown},
      {"core_schedule_meeting", meeting(repeat("\u00e9", 256), later, ""),
       refused("title must be 1 to 255 characters")},
      {"core_schedule_meeting", meeting("   ", later, ""), refused("title must be 1 to 255 characters")},
      {"core_schedule_meeting", meeting("Plan", "2030-03-05T09:00:00Z", ""),
       refused("the meeting must end after it starts")},
      {"core_schedule_meeting", meeting("Plan", later, ids(51)), refused("too many attendees")},
      {"core_free_busy", range("5", "5"), refused("free/busy range must be 1 second to 31 days")},
      {"core_free_busy", range("6", "5"), refused("free/busy range must be 1 second to 31 days")},
      {"core_free_busy", range("5", "6"), unknown},
      {"core_free_busy", range("0", "2678400000000"), unknown},
      {"core_free_busy", range("0", "2678400000001"),
       refused("free/busy range must be 1 second to 31 days")},
      {"core_respond_to_event",
       fmt::format(R"({{"accountId":"{}","uid":"u","startsAt":0,"endsAt":0,"answer":null}})", nobody),
       R"({"code":"VALIDATION_ERROR","message":"answer is required"})"},
      {"core_event_answer",
       fmt::format(R"({{"accountId":"{}","uid":"u","startsAt":0,"endsAt":0}})", nobody), unknown},
  };
  for (const Case& c : cases) {
    Answer a = alice_->invoke(c.cmd, c.args);
    // The arguments are cut to 200 characters in the failure message because the long titles and
    // id lists would swamp it.
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.substr(0, 200);
    EXPECT_EQ(a.json, c.answer) << c.cmd << " " << c.args.substr(0, 200);
  }
}

}  // namespace
}  // namespace talvenor::features::calls::calendar_cases
