// The CalDAV client against a scripted HTTPS server, for what no real calendar server does on
// purpose (redirect chains, foreign locations, oversized and malformed answers, refusals, a
// resource that keeps changing), and the answer readers as tables.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "features/integrations/caldav/caldav.hpp"
#include "support/https_server.hpp"

namespace talvenor::features::integrations::caldav_cases {
namespace {

using common::Timestamp;
using state::CoreError;
using talvenor::testing::HttpsServer;
using talvenor::testing::Reply;

// Dereferences the parse result without a check, so pass only literals known to be valid RFC 3339.
Timestamp at(std::string_view rfc3339) { return *common::parse_rfc3339(rfc3339); }

// An href is accepted as an absolute path, which is appended to the origin, or as a full URL that
// repeats the origin and goes on with a slash. Scheme-relative, path-relative and empty hrefs are
// refused, and so is the bare origin without a path.
TEST(CalDavHref, ResolvesOnTheServerOnly) {
  const std::string origin = "http://127.0.0.1:5232";
  struct Case {
    std::string_view href;
    std::string_view url;  // empty: refused
  };
  // The port 52321 row begins with the whole origin string, so a plain prefix comparison would
  // accept it. The character after the origin has to be a slash.
  const Case cases[] = {
      {" /dav/x/ ", "http://127.0.0.1:5232/dav/x/"},
      {"http://127.0.0.1:5232/dav/", "http://127.0.0.1:5232/dav/"},
      {"http://127.0.0.1:52321/x", ""},
      {"//127.0.0.1:5232/x", ""},
      {"http://127.0.0.1:5232", ""},
      {"https://127.0.0.1:5232/x", ""},
      {"dav/x/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = resolve_caldav_href(origin, c.href);
    if (c.url.empty()) {
      // The message quotes the href after trimming, so the expectation trims it the same way. An
      // empty href leaves two spaces in a row in the text.
      EXPECT_EQ(got.error(), CoreError::protocol(fmt::format(
                                 "caldav: {} is not on the mail server",
                                 common::trim_white_space(c.href))))
          << c.href;
    } else {
      // The fallback to an empty string turns an unexpected refusal into an ordinary mismatch that
      // prints the href.
      EXPECT_EQ(got.value_or(""), c.url) << c.href;
    }
  }
}

// A UID of letters, digits, dots, hyphens and underscores becomes the file name as it is, up to
// 200 characters. Anything else is replaced by 32 lower-case hex digits, so a space or an overlong
// UID cannot reach the resource path.
TEST(CalDavNames, PlainUidsStayAndOthersAreHashed) {
  EXPECT_EQ(caldav_resource_name("a b"), "c8687a08aa5d6ed2044328fa6a697ab8.ics");
  EXPECT_EQ(caldav_resource_name("A-1.b_c"), "A-1.b_c.ics");
  const std::string longest(200, 'a');
  EXPECT_EQ(caldav_resource_name(longest), longest + ".ics");
  // 201 characters is one over the limit: 32 hex digits plus the four of ".ics" make 36, and the
  // first character that is not a hex digit is the dot at index 32.
  const std::string hashed = caldav_resource_name(longest + "a");
  EXPECT_EQ(hashed.size(), 36u);
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), 32u);
  // An empty UID is hashed as well, since it would otherwise give a name that is only an
  // extension.
  EXPECT_EQ(caldav_resource_name("").size(), 36u);
}

TEST(CalDavFreeBusy, RequestDropsControlsAndListsEveryAddress) {
  // The second address carries a CR LF. Both controls are dropped and the rest stays in the
  // address, so "X-EVIL:1" ends up as the tail of an ATTENDEE value and not as a property of its
  // own. The organizer is listed among the attendees too and keeps its ATTENDEE line.
  const std::string doc =
      free_busy_request("u-1", at("2024-03-01T00:00:00Z"), at("2024-03-05T09:00:00Z"),
                        at("2024-03-05T17:00:00Z"), "a@x.io", {"a@x.io", "b@x.io\r\nX-EVIL:1"});
  EXPECT_EQ(doc,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//morquel//Talvenor//EN\r\nMETHOD:REQUEST\r\n"
            "BEGIN:VFREEBUSY\r\nUID:u-1\r\nDTSTAMP:20240301T000000Z\r\nDTSTART:20240305T090000Z\r\n"
            "DTEND:20240305T170000Z\r\nORGANIZER:mailto:a@x.io\r\nATTENDEE:mailto:a@x.io\r\n"
            "ATTENDEE:mailto:b@x.ioX-EVIL:1\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n");
}

// The root element declares the D and C prefixes that the fragments from fb_response use, so those
// fragments can be parsed only inside this wrapper.
std::string schedule_response(std::initializer_list<std::string_view> responses) {
  std::string out = R"(<?xml version="1.0"?><C:schedule-response xmlns:D="DAV:" )"
                    R"(xmlns:C="urn:ietf:params:xml:ns:caldav">)";
  for (auto r : responses) out += r;
  return out + "</C:schedule-response>";
}

// Empty data leaves the calendar-data element out altogether instead of writing an empty one. The
// arguments are inserted without XML escaping, so they must not contain markup characters.
std::string fb_response(std::string_view href, std::string_view status, std::string_view data) {
  return fmt::format("<C:response><C:recipient><D:href>{}</D:href></C:recipient>"
                     "<C:request-status>{}</C:request-status>{}</C:response>",
                     href, status,
                     data.empty() ? std::string() : fmt::format("<C:calendar-data>{}</C:calendar-data>", data));
}

// Answers are matched to the asked addresses after normalizing, and the results follow the order
// in which the addresses were asked, not the order of the answers.
TEST(CalDavFreeBusy, ScheduleAnswerReading) {
  // Three periods count: 13:00 to 14:00, 10:00 plus PT30M, and the tentative one, whose end is
  // folded in the middle: "20240305T1" and "11500Z" join to 11:15. The FREE line is left out, and
  // so are the period of zero length, the word without a slash and the period with an unreadable
  // end. The lower-case property without FBTYPE shows that a bad period is skipped without failing
  // the whole answer.
  const std::string bob_data =
      "BEGIN:VCALENDAR\r\nBEGIN:VFREEBUSY\r\n"
      "FREEBUSY;FBTYPE=BUSY:20240305T130000Z/20240305T140000Z,20240305T100000Z/PT30M\r\n"
      "FREEBUSY;FBTYPE=FREE:20240305T080000Z/20240305T090000Z\r\n"
      "FREEBUSY;FBTYPE=BUSY-TENTATIVE:20240305T110000Z/20240305T1\r\n"
      " 11500Z\r\n"
      "freebusy:20240305T120000Z/20240305T120000Z,nonsense,20240305T150000Z/x\r\n"
      "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
  // Bob's recipient differs from the asked address in case and surrounding spaces and must still
  // match. Carol's answer has data but a 3.7 status, so the data is not used. The answer for an
  // address nobody asked about and the one without a recipient must not produce rows.
  auto root = parse_xml(schedule_response({
      fb_response(" MAILTO:Bob@X.io ", "2.0;Success", bob_data),
      fb_response("mailto:carol@x.io", "3.7;Invalid calendar user", bob_data),
      fb_response("mailto:dave@x.io", "2.0;Success", ""),
      fb_response("mailto:nobody@x.io", "2.0;Success", bob_data),
      "<C:response><C:request-status>2.0</C:request-status></C:response>",
  }));
  ASSERT_TRUE(root);
  auto results = read_schedule_response(*root, {"bob@x.io", "carol@x.io", "dave@x.io", "bob@x.io"});
  ASSERT_EQ(results.size(), 4u);
  // The periods come out sorted by start although 13:00 stands first in the data.
  EXPECT_EQ(results[0], (FreeBusyResult{"bob@x.io",
                                        {{at("2024-03-05T10:00:00Z"), at("2024-03-05T10:30:00Z")},
                                         {at("2024-03-05T11:00:00Z"), at("2024-03-05T11:15:00Z")},
                                         {at("2024-03-05T13:00:00Z"), at("2024-03-05T14:00:00Z")}},
                                        true}));
  EXPECT_EQ(results[1], (FreeBusyResult{"carol@x.io", {}, false}));
  // A success without calendar data means a known answer with no busy time, so the flag is true.
  // Carol's row above has an equally empty list but false, and callers need the flag to tell the
  // two apart.
  EXPECT_EQ(results[2], (FreeBusyResult{"dave@x.io", {}, true}));
  // An address asked twice gets its data in its first row only.
  EXPECT_EQ(results[3], (FreeBusyResult{"bob@x.io", {}, false}));
}

// ---- against a scripted server ----

class ScriptedCalDav : public ::testing::Test {
 protected:
  using Handler = std::function<Reply(const HttpsServer::Request&)>;

  // The server callback holds mu_ while the script runs, so a script is never swapped in the
  // middle of a request. The mutex is not recursive, so a script must not call script() itself.
  // Until a script is set, requests get a 404.
  ScriptedCalDav()
      : server_(talvenor::testing::trusted_test_ca().issue("IP:127.0.0.1"),
                [this](const HttpsServer::Request& r) {
                  std::lock_guard lock(mu_);
                  return handler_ ? handler_(r) : Reply{404};
                }) {
    auto http = net::build_http_client(net::default_http_options());
    // Built in the constructor body because the origin is known only once server_ exists. The
    // client runs on ioc_, the same context that run() drives.
    caldav_ = std::make_unique<CalDavServer>(ioc_.get_executor(), origin(),
                                             origin() + "/.well-known/caldav", *http);
  }

  std::string origin() const { return server_.url(); }
  // Replaces the script and nothing else. The recorded requests, propfinds_ and whatever caldav_
  // has already discovered carry over, so counts checked later in a test are running totals.
  void script(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return talvenor::testing::run_awaitable(ioc_, std::move(a));
  }
  // 207 is the status the client wants for a REPORT; RefusalsAndBadAnswers shows that a 200 is
  // turned down.
  static Reply multistatus(std::string body) {
    return {207, {{"Content-Type", "application/xml"}}, std::move(body)};
  }
  // A server whose discovery ends at /cal/default/, with /outbox/ when asked.
  Handler discovery(bool outbox, Handler rest) {
    // Plays the discovery steps in turn: the well-known address, the root for the principal, the
    // principal for the calendar home, and the home for its calendars. Requests that are not one
    // of these PROPFINDs go to rest, or get a 404 when rest is empty. Both arguments are captured
    // by value because the returned handler outlives this call.
    return [this, outbox, rest](const HttpsServer::Request& r) -> Reply {
      const std::string target(r.target());
      if (r.method_string() == "PROPFIND") {
        // Counted before the target is looked at, so the 404 for the well-known address is
        // included: that one, "/", "/p/" and "/home/" make the four the discovery test expects.
        ++propfinds_;
        // The refusal here makes the client fall back to the root of the server.
        if (target == "/.well-known/caldav") return {404};
        if (target == "/")
          return multistatus("<d:multistatus xmlns:d='DAV:'><d:response><d:href>/</d:href><d:propstat>"
                             "<d:prop><d:current-user-principal><d:href>/p/</d:href>"
                             "</d:current-user-principal></d:prop></d:propstat></d:response>"
                             "</d:multistatus>");
        // The home is given as a full URL while the principal came as a path, so both href forms
        // are resolved on the way. Without an outbox the element is present but empty, and that
        // must read as no outbox.
        if (target == "/p/")
          return multistatus(
              "<d:multistatus xmlns:d='DAV:' xmlns:c='urn:ietf:params:xml:ns:caldav'><d:response>"
              "<d:href>/p/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>" +
              origin() + "/home/</d:href></c:calendar-home-set>" +
              (outbox ? "<c:schedule-outbox-URL><d:href>/outbox/</d:href></c:schedule-outbox-URL>"
                      : "<c:schedule-outbox-URL/>") +
              "</d:prop></d:propstat></d:response></d:multistatus>");
        // The home itself is a plain collection and the tasks calendar takes only VTODO, so
        // neither can hold events. The work calendar names no components. The one to be chosen
        // comes last, lacks the trailing slash that the discovered URL has, and names its
        // component as lower-case "vevent" ahead of a second name attribute, so the reader has to
        // accept that spelling and the first of the two names.
        if (target == "/home/")
          return multistatus(
              "<d:multistatus xmlns:d='DAV:' xmlns:c='urn:ietf:params:xml:ns:caldav'>"
              "<d:response><d:href>/home/</d:href><d:propstat><d:prop><d:resourcetype>"
              "<d:collection/></d:resourcetype></d:prop></d:propstat></d:response>"
              "<d:response><d:href>/home/tasks/</d:href><d:propstat><d:prop><d:resourcetype>"
              "<d:collection/><c:calendar/></d:resourcetype><c:supported-calendar-component-set>"
              "<c:comp name='VTODO'/></c:supported-calendar-component-set></d:prop></d:propstat>"
              "</d:response>"
              "<d:response><d:href>/home/work/</d:href><d:propstat><d:prop><d:resourcetype>"
              "<d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>"
              "<d:response><d:href>/cal/default</d:href><d:propstat><d:prop><d:resourcetype>"
              "<c:calendar/></d:resourcetype><c:supported-calendar-component-set>"
              "<c:comp x='1' name='vevent' name='VTODO'/></c:supported-calendar-component-set>"
              "</d:prop></d:propstat></d:response></d:multistatus>");
      }
      return rest ? rest(r) : Reply{404};
    };
  }
  // The objects share one href, so an answer to any of them writes to /cal/default/e.ics. An empty
  // etag leaves out the getetag element. The data is inserted without escaping and must hold no
  // markup characters.
  static std::string report_answer(std::initializer_list<std::pair<std::string, std::string>> objects) {
    std::string out = "<d:multistatus xmlns:d='DAV:' xmlns:c='urn:ietf:params:xml:ns:caldav'>";
    for (const auto& [etag, data] : objects) {
      out += "<d:response><d:href>/cal/default/e.ics</d:href><d:propstat><d:prop>";
      if (!etag.empty()) out += "<d:getetag>" + etag + "</d:getetag>";
      out += "<c:calendar-data>" + data + "</c:calendar-data></d:prop></d:propstat></d:response>";
    }
    return out + "</d:multistatus>";
  }

  boost::asio::io_context ioc_;
  // Guards handler_, which the test body replaces and the server callback reads. Both are declared
  // before server_, so they exist before it can take a request and are destroyed after it.
  std::mutex mu_;
  Handler handler_;
  HttpsServer server_;
  std::unique_ptr<CalDavServer> caldav_;
  std::atomic<int> propfinds_{0};
};

TEST_F(ScriptedCalDav, DiscoveryChoosesTheDefaultEventCalendarOnce) {
  script(discovery(true, nullptr));
  auto found = run(caldav_discover(*caldav_, "tok"));
  ASSERT_TRUE(found) << state::fmt_core_error(found.error());
  EXPECT_EQ(found->calendar_url, origin() + "/cal/default/");
  EXPECT_EQ(found->outbox_url, origin() + "/outbox/");
  EXPECT_EQ(propfinds_.load(), 4);
  // The second call is answered from what caldav_ remembers: the URL is the same and the PROPFIND
  // count stays at four.
  auto again = run(caldav_discover(*caldav_, "tok"));
  EXPECT_EQ(again->calendar_url, found->calendar_url);
  EXPECT_EQ(propfinds_.load(), 4);
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r["Authorization"], "Bearer tok");
    // Only the home is asked with depth 1, because its children are wanted. The other steps read
    // properties of the resource itself.
    EXPECT_EQ(r["Depth"], r.target() == "/home/" ? "1" : "0");
  }
}

// The first chain goes /r1, /r2, /r3, /done: three redirects in four requests, which is still
// allowed. From /r4 on each answer is another 308, so /r5, /r6 and /r7 are fetched and the
// redirect that /r7 gives is the fourth and is refused. That is again four requests, eight in
// total.
TEST_F(ScriptedCalDav, RedirectsAreFollowedThreeTimesWithMethodAndBody) {
  script([this](const HttpsServer::Request& r) -> Reply {
    const std::string t(r.target());
    if (t.size() == 3 && t[1] == 'r') {
      const int hop = t[2] - '0';
      // HTTP clients commonly turn a 303 into a GET without a body. Here the method and the body
      // have to be kept, because a REPORT makes no sense as a GET.
      if (hop < 3) return {303, {{"Location", fmt::format("/r{}", hop + 1)}}, ""};
      if (hop == 3) return {307, {{"Location", origin() + "/done"}}, ""};
      return {308, {{"Location", "/r" + std::to_string(hop + 1)}}, ""};
    }
    // Echoes the method and body of the final request, so the test can see that both survived the
    // hops. An unexpected path gives a 500 and fails the status check.
    return {t == "/done" ? 207u : 500u, {}, std::string(r.method_string()) + " " + r.body()};
  });
  auto done = run(caldav_send(*caldav_, "REPORT", origin() + "/r1", {{"Depth", "1"}}, "q", "t"));
  ASSERT_TRUE(done) << state::fmt_core_error(done.error());
  EXPECT_EQ(done->status, 207u);
  EXPECT_EQ(done->body, "REPORT q");
  EXPECT_EQ(server_.requests().size(), 4u);

  auto chain = run(caldav_send(*caldav_, "POST", origin() + "/r4", {}, "q", "t"));
  EXPECT_EQ(chain.error(), CoreError::protocol("caldav: too many redirects"));
  EXPECT_EQ(server_.requests().size(), 8u);
}

// Discovery always succeeds here, so the odd reply reaches only the REPORT of the listing, and the
// error must come out of caldav_list_events unchanged.
TEST_F(ScriptedCalDav, RefusalsAndBadAnswers) {
  struct Case {
    std::string_view name;
    Reply reply;
    CoreError error;
  };
  const std::string far = "https://127.0.0.2:1/x";
  // Both 401 and 403 ask for a new sign-in. A Location with bytes outside ASCII is treated like a
  // missing one. A redirect to another host is refused, since following it would send the bearer
  // token there. The last row uses elements without a namespace: its href must still be read, and
  // then refused because it leaves the server.
  const Case cases[] = {
      {"401", {401, {}, "no"}, CoreError::sign_in_required()},
      {"403", {403, {}, ""}, CoreError::sign_in_required()},
      {"REPORT 200", {200, {}, "<x/>"}, CoreError::network("caldav: REPORT gave HTTP 200")},
      {"no location", {302, {}, ""}, CoreError::protocol("caldav: redirect without location")},
      {"bad location", {302, {{"Location", "/caf\xc3\xa9"}}, ""},
       CoreError::protocol("caldav: redirect without location")},
      {"far location", {301, {{"Location", far}}, ""},
       CoreError::protocol("caldav: " + far + " is not on the mail server")},
      {"malformed", multistatus("<d:multistatus><d:response>"),
       CoreError::protocol("caldav: unclosed element")},
      {"foreign href",
       multistatus("<m><response><href>https://evil.test/x.ics</href>"
                   "<calendar-data>BEGIN:VCALENDAR</calendar-data></response></m>"),
       CoreError::protocol("caldav: https://evil.test/x.ics is not on the mail server")},
  };
  for (const Case& c : cases) {
    script(discovery(false, [&](const HttpsServer::Request&) { return c.reply; }));
    auto got = run(caldav_list_events(*caldav_, "t", at("2024-03-05T00:00:00Z"),
                                      at("2024-03-06T00:00:00Z")));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << state::fmt_core_error(got.error());
  }

  // One byte over the limit, made of spaces, so that the size is refused before the content
  // matters.
  script(discovery(false, [](const HttpsServer::Request&) {
    return multistatus(std::string(kCalDavBodyLimit + 1, ' '));
  }));
  auto big = run(caldav_list_events(*caldav_, "t", at("2024-03-05T00:00:00Z"),
                                    at("2024-03-06T00:00:00Z")));
  ASSERT_FALSE(big);
  EXPECT_EQ(state::fmt_core_error(big.error()), "protocol: response body too large");

  // The scripts of this test report no outbox, so the outcome is the same whether discovery is
  // repeated or remembered.
  script(discovery(false, nullptr));
  EXPECT_EQ(run(caldav_free_busy(*caldav_, "t", "a@x.io", {"b@x.io"}, at("2024-03-05T00:00:00Z"),
                                 at("2024-03-06T00:00:00Z")))
                .error(),
            CoreError::invalid("the mail server offers no free/busy"));
}

TEST_F(ScriptedCalDav, AnswerRetriesOnceWhenTheEventChanges) {
  const std::string invited =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20240301T000000Z\r\n"
      "DTSTART:20240305T090000Z\r\nDTEND:20240305T100000Z\r\nORGANIZER:mailto:a@x.io\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:b@x.io\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::atomic<int> puts{0}, reports{0};
  std::atomic<unsigned> put_status{412};
  std::string etag = "\"e1\"";
  // The script refers to the locals, so changing etag or put_status later in the test takes effect
  // without installing a new one.
  script(discovery(false, [&](const HttpsServer::Request& r) -> Reply {
    if (r.method_string() == "REPORT") {
      ++reports;
      return multistatus(report_answer({{etag, invited}}));
    }
    ++puts;
    return {put_status.load()};
  }));
  const auto from = at("2024-03-05T09:00:00Z"), to = at("2024-03-05T10:00:00Z");
  EXPECT_EQ(run(caldav_answer_event(*caldav_, "t", "u1", from, to, "b@x.io", EventAnswer::Tentative))
                .error(),
            CoreError::network("caldav: the event keeps changing"));
  // 412 says that the stored event no longer matches the etag. The client reads the event again
  // and writes once more, which gives two reports and two puts, and then gives up instead of
  // looping.
  EXPECT_EQ(puts.load(), 2);
  EXPECT_EQ(reports.load(), 2);
  auto requests = server_.requests();
  // The etag goes back exactly as the report gave it, quotes included.
  EXPECT_EQ(requests.back()["If-Match"], "\"e1\"");
  EXPECT_NE(requests.back().body().find("PARTSTAT=TENTATIVE:mailto:b@x.io"), std::string::npos);

  EXPECT_EQ(run(caldav_answer_event(*caldav_, "t", "u1", from, to, "a@x.io", EventAnswer::Accepted))
                .error(),
            CoreError::invalid("not invited to this event"));
  // UIDs are compared with regard to case, so "U1" does not find "u1", whereas mail addresses are
  // matched without it.
  EXPECT_EQ(run(caldav_answer_event(*caldav_, "t", "U1", from, to, "b@x.io", EventAnswer::Accepted))
                .error(),
            CoreError::invalid("event not found in the calendar"));
  // Still two: both refusals above happen before anything is written.
  EXPECT_EQ(puts.load(), 2);

  // Without a getetag the write goes without If-Match.
  etag.clear();
  put_status = 204;
  EXPECT_TRUE(run(caldav_answer_event(*caldav_, "t", "u1", from, to, "b@x.io", EventAnswer::Declined)));
  EXPECT_FALSE(server_.requests().back().count("If-Match"));
  // Any status like this one is reported with its number and not as a changed event.
  put_status = 500;
  EXPECT_EQ(run(caldav_answer_event(*caldav_, "t", "u1", from, to, "b@x.io", EventAnswer::Declined))
                .error(),
            CoreError::network("caldav: PUT gave HTTP 500"));
}

// Simple writers fold lines at 75 octets in the middle of a character, and servers that store
// what they were given hand it on: the fold must be taken out before the bytes are read as
// UTF-8, or the answer written back replaces the character for good.
TEST_F(ScriptedCalDav, ACharacterSplitByALineFoldSurvivesTheAnswer) {
  // The summary holds two characters cut by folds: C3 | A9 and E2 82 | AC, the second continued
  // with a tab instead of a space. Removing the line break and exactly one white-space character
  // joins the bytes again to "Café €"; the space before E2 belongs to the text and stays.
  const std::string stored =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20240301T000000Z\r\n"
      "DTSTART:20240305T090000Z\r\nDTEND:20240305T100000Z\r\n"
      "SUMMARY:Caf\xc3\r\n \xa9 \xe2\x82\r\n\t\xac\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:b@x.io\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  script(discovery(false, [&](const HttpsServer::Request& r) -> Reply {
    if (r.method_string() == "REPORT") return multistatus(report_answer({{"\"e1\"", stored}}));
    return {204};
  }));
  const auto from = at("2024-03-05T09:00:00Z"), to = at("2024-03-05T10:00:00Z");
  auto listed = run(caldav_list_events(*caldav_, "t", from, to));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().summary, "Caf\u00e9 \u20ac");

  ASSERT_TRUE(
      run(caldav_answer_event(*caldav_, "t", "u1", from, to, "b@x.io", EventAnswer::Accepted)));
  const auto put = server_.requests().back();
  EXPECT_EQ(put.method_string(), "PUT");
  // The summary is now short enough for one line, so it is searched for together with its line
  // breaks. U+FFFD would be the trace of bytes decoded before unfolding.
  EXPECT_NE(put.body().find("\r\nSUMMARY:Caf\u00e9 \u20ac\r\n"), std::string::npos) << put.body();
  EXPECT_EQ(put.body().find("\ufffd"), std::string::npos) << put.body();
}

TEST_F(ScriptedCalDav, ListingKeepsOverlappingEventsInStartOrder) {
  auto event = [](std::string_view uid, std::string_view start, std::string_view end) {
    return fmt::format("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:{}\r\nDTSTART:{}\r\nDTEND:{}\r\n"
                       "END:VEVENT\r\nEND:VCALENDAR\r\n",
                       uid, start, end);
  };
  // The script ignores the queried range, as a loose server may, so the client has to filter by
  // itself. For the window 10:00 to 11:00 an event ending at 10:00 or starting at 11:00 is
  // outside. An event of zero length at 10:30 is inside, and blank calendar data is skipped
  // without an error.
  script(discovery(false, [&](const HttpsServer::Request&) {
    return multistatus(report_answer({
        {"", event("before", "20240305T090000Z", "20240305T100000Z")},
        {"", event("long", "20240305T090000Z", "20240305T120000Z")},
        {"", "  \r\n "},
        {"", event("after", "20240305T110000Z", "20240305T120000Z")},
        {"", event("point", "20240305T103000Z", "20240305T103000Z")},
        {"", event("same", "20240305T090000Z", "20240305T113000Z")},
    }));
  }));
  auto listed = run(caldav_list_events(*caldav_, "t", at("2024-03-05T10:00:00Z"),
                                       at("2024-03-05T11:00:00Z")));
  ASSERT_TRUE(listed);
  std::vector<std::string> uids;
  for (const auto& e : *listed) uids.push_back(e.uid);
  // "long" and "same" both start at 09:00 and keep the order in which the server gave them.
  EXPECT_EQ(uids, (std::vector<std::string>{"long", "same", "point"}));
  const auto report = server_.requests().back();
  EXPECT_EQ(report.method_string(), "REPORT");
  EXPECT_EQ(report.body(), calendar_query_body(at("2024-03-05T10:00:00Z"), at("2024-03-05T11:00:00Z")));
}

}  // namespace
}  // namespace talvenor::features::integrations::caldav_cases
