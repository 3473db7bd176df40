// Guest projects end to end: the participants of "partners", projects made from the seeded group
// conversation, whom people may write to and the conversations they open, driven through the
// dispatcher as the web page drives them. The seeded Alice (owner), Bob (member), Carol (admin)
// and the guest Gina are signed in through their account files; the reference service is the peer
// and its log the witness of what was sent.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "features/guests/leases.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::guests {
namespace {

using namespace std::chrono_literals;
using bridge::testing::Answer;

// One REST request as the service logged it. The query keeps its leading question mark, as in
// "?limit=100", and is empty when the log entry has none, so it can be compared as plain text.
struct Logged {
  std::string method, path, query;
  // Empty optional when the log entry has no body. In an expected step it means instead that the
  // body is not compared.
  std::optional<std::string> body;
};

// Service, core and ids shared by the tests of the suite. The service is declared first and so is
// destroyed last, after the members that talk to it.
struct World {
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  // The dispatcher reaches the core through this slot; each call to guest() builds a new bridge on
  // the same slot.
  bridge::CoreSlot slot;
  std::map<std::string, common::Uuid> accounts;  // "alice", "bob", "carol", "gina"
  std::map<std::string, std::string> users, channels;
  std::string group, dm;  // the seeded group conversation and Alice's with Bob
  // Empty when the world is ready for use. The constructor notes problems here because a fatal
  // gtest assertion cannot be used in a constructor; SetUp turns the text into a test failure.
  std::string failure;

  // Builds the world in a fixed order: read the ids from the service, write secrets and account
  // file to disk, start the core on that directory, then wait until the accounts have what the
  // tests rely on. Without a service or a core it returns early, and the destructor still copes
  // with the half-built object.
  World() {
    if (!svc.ok()) {
      failure = svc.failure();
      return;
    }
    ::setenv("SSL_CERT_FILE", svc.ca_file().c_str(), 1);
    auto ws = svc.admin("GET", "/workspace");
    for (const auto& u : ws.find("users")->as_array()) {
      const std::string email = u.find("email")->as_string();
      users[email.substr(0, email.find('@'))] = u.find("id")->as_string();
    }
    // The seeded direct and group conversations are found by kind. Channels with a missing or null
    // name stay out of the map by name; if a kind occurred twice, the last one would win.
    for (const auto& c : ws.find("channels")->as_array()) {
      const auto* name = c.find("name");
      const std::string id = c.find("id")->as_string();
      if (name && !name->is_null()) channels[name->as_string()] = id;
      if (c.find("kind")->as_string() == "group") group = id;
      if (c.find("kind")->as_string() == "dm") dm = id;
    }
    // The process id keeps test processes that run at once apart. The directory is cleared first
    // because an earlier process with the same id may have left files there.
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-guest-projects-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    std::vector<state::AccountRecord> records;
    int n = 0;
    // The counter gives each account its own id and its place: Alice gets last byte 1 and position
    // 0, Gina last byte 4 and position 3.
    for (const std::string key : {"alice", "bob", "carol", "gina"}) {
      state::AccountRecord r;
      r.id.bytes[15] = static_cast<std::uint8_t>(++n);
      accounts[key] = r.id;
      // Gina's is the one account marked as a managed guest; the other three are ordinary accounts
      // of the same company.
      r.managed_guest = key == "gina";
      r.email = key + "@acme.test";
      r.display_name = key;
      r.company_name = "Acme";
      r.company_color = "#123456";
      r.environment.issuer = *net::validate_service_url(svc.base_url());
      r.environment.talvenor = *net::validate_service_url(svc.base_url());
      r.user_id = *common::parse_uuid(users[key]);
      r.sub = key;
      r.position = static_cast<std::uint32_t>(n - 1);
      // The session token is put where the core looks for it under the account's session key, so
      // no sign-in has to run. The service knows the tokens by the form "token-alice".
      if (!secrets->set(manager::session_key(r.id), "token-" + key)) failure = "no secret";
      records.push_back(r);
    }
    (void)manager::JsonFile::replace_file(dir / "accounts.json",
                                          state::format_accounts_json(records));
    // The account file and the tokens have to be on disk by now, since the core takes its accounts
    // from this directory when it starts.
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    config.guest_hooks = std::make_shared<CoreGuestHooks>();
    // The core's events are ignored. The tests look at answers, at stored state and at the
    // service's log instead.
    auto started = manager::start_core(config, [](views::CoreEvent) {});
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
    slot.set(bridge::adapt_client_core(core));
    const common::Uuid partners = *common::parse_uuid(channels["partners"]);
    const common::Uuid known_dm = *common::parse_uuid(dm);
    const common::Uuid known_group = *common::parse_uuid(group);
    // Being online is not enough for some accounts. Gina must already know the shared project, and
    // Alice her direct conversation with Bob and the group with its right kind; otherwise a test
    // that expects an existing conversation to be reused could run before it has arrived.
    for (const auto& [key, id] : accounts) {
      if (!wait_for([&] {
            bool ready = false;
            // The runtimes change this state on other threads, so it is read under the shared
            // lock, and only the resulting flag leaves the callback.
            core->visit_entry(id, [&](const manager::AccountEntry& e) {
              std::shared_lock lock(e.runtime_state->lock);
              const auto& s = e.runtime_state->value;
              ready = s.connection == state::ConnectionState::Online &&
                      (key != "gina" || s.channels.contains(partners)) &&
                      (key != "alice" || s.channels.contains(known_dm)) &&
                      (key != "alice" || (s.channels.contains(known_group) &&
                                          s.channels.at(known_group).kind == model::ChannelKind::Group));
            });
            return ready;
          })) {
        failure = key + " did not come online";
      }
    }
  }
  // The slot lets go of its adapter before the world drops its own reference to the core. The
  // directory goes last, because the account file and the secrets lie in it.
  ~World() {
    slot.set(nullptr);
    core.reset();
    std::filesystem::remove_all(dir);
  }
  // Polls until the condition holds. False means that it did not come true in time, and the
  // callers have to check for that.
  template <class F>
  bool wait_for(F done) {
    return talvenor::testing::eventually(std::move(done));
  }
  // The REST requests whose path starts with the prefix (under /api/v1), oldest first.
  std::vector<Logged> requests(const std::string& path_prefix) {
    std::vector<Logged> out;
    for (const codec::JsonValue& e : svc.log_of("http")) {
      Logged r{e.find("method")->as_string(), e.find("path")->as_string(), {}, {}};
      // The prefix is matched as text, so "/channels" also returns the members and role requests
      // below a channel, and "/" returns whatever was sent under the API root. Callers that count
      // requests filter the result further.
      if (!r.path.starts_with("/api/v1" + path_prefix)) continue;
      if (const auto* q = e.find("query")) r.query = q->as_string();
      if (const auto* b = e.find("body")) r.body = b->as_string();
      out.push_back(std::move(r));
    }
    return out;
  }
};

// One world serves the whole suite, so what a test changes in it is still there for the next one.
// A test that alters preferences or membership has to put them back.
World* world = nullptr;

// Sends actions as one of the four accounts and reads the JSON answers. Its helpers return values,
// so they use non-fatal expectations and leave it to the test to go on or stop.
class GuestProjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a world that did not start fails
    // with its reason and no test works on missing accounts.
    ASSERT_TRUE(world->failure.empty()) << world->failure;
    // Starting from an empty log lets a test count requests without those of the tests before it.
    // The runtimes go on sending their own requests, so exact counts still need a filter.
    world->svc.admin("DELETE", "/log");
  }

  // The action as the user; the request as JSON text.
  Answer guest(const std::string& who, const std::string& action, const std::string& request) {
    // The request travels as a string field that itself holds JSON, not as a nested object.
    // Building the outer object with the JSON writer escapes the quotes of the inner text.
    codec::JsonValue::Object args;
    args.emplace_back("accountId", codec::JsonValue(common::to_string(world->accounts[who])));
    args.emplace_back("action", codec::JsonValue(action));
    args.emplace_back("request", codec::JsonValue(request));
    std::string text;
    codec::write_json_value_tree(codec::JsonValue::object(std::move(args)), text);
    bridge::testing::Recorder rec;
    boost::asio::io_context io;
    {
      // The bridge and this resolver go out of scope before the context runs, so an operation that
      // finishes later must itself hold what it still needs of them.
      bridge::Resolver r = rec.resolver();
      bridge::Bridge b{&world->slot, nullptr, io.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, "core_guest_operation", R"({"args":)" + text + "}", r));
    }
    // Returns when no work is left, so guest() blocks until the action is over, including its
    // requests to the service. Exactly one answer is expected, for success and for refusal alike.
    io.run();
    EXPECT_EQ(rec.answers->size(), 1u);
    // With no answer recorded a default one is returned, so the failed expectation above is
    // reported and front() is not called on an empty list.
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
  // For answers that must succeed. A refusal fails the test with the error text shown, and text
  // that cannot be parsed yields a default value.
  codec::JsonValue ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    auto v = codec::parse_json_value(a.json);
    return v ? *v : codec::JsonValue();
  }
  // The whole error answer for a refused request. The doubled braces are escapes of the format
  // string: for "missing guest reference" the message reads "invalid: missing guest reference".
  static std::string invalid(std::string_view text) {
    return fmt::format(R"({{"code":"VALIDATION_ERROR","message":"invalid: {}"}})", text);
  }
  // Works for any seeded user, also for Dave, who has no account in this core: he can be named in
  // a request but cannot act. An unknown key gives an empty string.
  std::string user(const std::string& key) { return world->users[key]; }
  std::string partners() { return world->channels["partners"]; }
  // The user ids of a participants answer, in its order.
  static std::vector<std::string> member_ids(const codec::JsonValue& page) {
    std::vector<std::string> out;
    for (const auto& m : page.find("members")->as_array())
      out.push_back(m.find("user")->find("id")->as_string());
    return out;
  }
  // Makes the service answer the route, written as method and path, with status 200 and this body.
  // The tests use it to hand the client a successful answer of the wrong shape, after their last
  // ordinary use of that route.
  void script_body(const std::string& route, const std::string& body) {
    codec::JsonValue::Object s;
    s.emplace_back("route", codec::JsonValue(route));
    s.emplace_back("status", codec::JsonValue(std::uint64_t{200}));
    s.emplace_back("body", codec::JsonValue(body));
    std::string text;
    codec::write_json_value_tree(codec::JsonValue::object(std::move(s)), text);
    world->svc.admin("POST", "/script", text);
  }
};

// Bad input and an ended grant are refused inside the client. The error text alone would not prove
// that, so the end of the test also searches the log for requests the actions would have made.
TEST_F(GuestProjects, RefusedBeforeAnythingIsSent) {
  const std::string p = partners();
  const std::string gina = user("gina");
  struct Case {
    std::string action, request, error;
  };
  // The cases also fix what counts as missing and what as invalid: a user_id of 7 is missing,
  // while the text "partners" is an invalid reference. A role may be a string or an object with
  // one key, and "owner" is refused in both forms. For a new project the name is checked before
  // the members. The cursor of 4097 bytes is one byte over the limit.
  const Case cases[] = {
      {"participants", "{}", invalid("missing participant reference")},
      {"participants", R"({"channel_id":"partners"})", invalid("invalid participant reference")},
      {"participants", fmt::format(R"({{"channel_id":"{}","cursor":"{}"}})", p, std::string(4097, 'c')),
       invalid("invalid participant cursor")},
      {"memberRole", fmt::format(R"({{"channel_id":"{}","role":"manager"}})", p),
       invalid("missing participant reference")},
      {"memberRole", fmt::format(R"({{"channel_id":"{}","user_id":"{}","role":"owner"}})", p, gina),
       invalid("invalid project role")},
      {"memberRole", fmt::format(R"({{"channel_id":"{}","user_id":"{}"}})", p, gina),
       invalid("invalid project role")},
      {"memberRole", fmt::format(R"({{"channel_id":"{}","user_id":"{}","role":{{"owner":null}}}})", p, gina),
       invalid("invalid project role")},
      {"removeParticipant", fmt::format(R"({{"channel_id":"{}","user_id":7}})", p),
       invalid("missing participant reference")},
      {"groupProjectContext", "{}", invalid("missing guest reference")},
      {"createProject", fmt::format(R"({{"channel_id":"{}","request":{{"members":[]}}}})", world->group),
       invalid("project name required")},
      {"createProject", fmt::format(R"({{"channel_id":"{}","request":{{"name":"joint"}}}})", world->group),
       invalid("invalid project members")},
      {"createProject",
       fmt::format(R"({{"channel_id":"{}","request":{{"name":"joint","members":["bob"]}}}})", world->group),
       invalid("invalid project members")},
      {"createProject",
       fmt::format(R"({{"channel_id":"{}","request":{{"name":"Café","members":[]}}}})", world->group),
       invalid("has an invalid format")},
      {"guestDmProjects", R"({"user_id":"x"})", invalid("invalid conversation reference")},
      {"startGuestDm", fmt::format(R"({{"user_id":"{}"}})", gina), invalid("missing conversation reference")},
      {"startConversation", R"({"people":"bob"})", invalid("invalid recipients")},
      {"startConversation", "{}", invalid("invalid recipients")},
      {"startConversation", fmt::format(R"({{"people":["{}"]}})", user("alice")),
       invalid("a conversation has one to eight other people")},
  };
  // The cases run as Alice, who is allowed to do these things, so a refusal comes from the request
  // and not from her rights. The complete answer is compared, code and message.
  for (const Case& c : cases) EXPECT_EQ(guest("alice", c.action, c.request).json, c.error) << c.request;

  // Nine others, some named twice and the user among them: still nine.
  std::vector<std::string> nine;
  // The two-digit padding completes the last group of the id, from 000000000001 to 000000000009.
  // The quotes are part of each entry, so the list can be joined straight into a JSON array.
  for (int i = 1; i <= 9; ++i) nine.push_back(fmt::format("\"01890f3e-7a5b-7c3d-8e9f-0000000000{:02}\"", i));
  // Eleven entries are sent: Alice, the nine, and the first of the nine again. Without her and the
  // repeat nine people remain, one more than the eight allowed.
  EXPECT_EQ(guest("alice", "startConversation",
                  fmt::format(R"({{"people":["{}",{},{}]}})", user("alice"), fmt::join(nine, ","), nine[0]))
                .json,
            invalid("a conversation has one to eight other people"));

  // A guest whose grant on the project has ended.
  const common::Uuid gina_account = world->accounts["gina"];
  // The grant on the project ends at the core's present time, which has been reached when the
  // action is checked. Writing the lease straight into the preferences needs no help from the
  // service.
  world->core->change_prefs([&](manager::LocalPrefs& prefs) {
    prefs.guest_leases[gina_account] = {{}, std::nullopt, {{*common::parse_uuid(p), world->core->now()}}};
  });
  EXPECT_EQ(guest("gina", "participants", fmt::format(R"({{"channel_id":"{}"}})", p)).json,
            invalid("guest_access_ended"));
  // The world is shared, so the ended grant is taken out again; left in place, it would have
  // Gina's later actions on this project refused.
  world->core->change_prefs([&](manager::LocalPrefs& prefs) { prefs.guest_leases.erase(gina_account); });
  // The runtimes fetch channels and history meanwhile; none of the actions' requests went out.
  for (const auto& r : world->requests("/")) {
    EXPECT_TRUE(r.method == "GET" && r.path.find("/members") == std::string::npos &&
                r.path.find("guest") == std::string::npos)
        << r.method << " " << r.path;
  }
}

// The three participant actions answer with the same kind of page, so one page is followed through
// listing, promotion, demotion and removal. Both the answers and the requests behind them are
// checked.
TEST_F(GuestProjects, ParticipantsPagesRolesAndRemoval) {
  const std::string p = partners();
  // A bare JSON member without braces, so that each request below can add its own fields after it.
  const std::string channel = fmt::format(R"("channel_id":"{}")", p);
  const std::string page_path = "/api/v1/channels/" + p + "/members";

  // A cursor that is not a string counts as none: this request succeeds, and its logged query
  // further down is just "?limit=100".
  auto first = ok_json(guest("alice", "participants", "{" + channel + R"(,"cursor":7})"));
  EXPECT_EQ(first.find("header")->find("channelId")->as_string(), p);
  EXPECT_EQ(first.find("header")->find("label")->as_string(), "partners");
  EXPECT_TRUE(first.find("next_cursor")->is_null());
  EXPECT_EQ(member_ids(first), (std::vector<std::string>{user("alice"), user("gina")}));  // page order
  const auto& gina_row = first.find("members")->as_array()[1];
  EXPECT_EQ(gina_row.find("role")->as_string(), "member");
  EXPECT_TRUE(gina_row.find("user")->find("guest")->as_bool());
  EXPECT_EQ(gina_row.find("user")->find("name")->as_string(), "Gina Guest");

  // A guest lists the project too; a cursor of 4096 bytes goes out percent-encoded.
  ASSERT_TRUE(guest("gina", "participants", "{" + channel + "}").ok);
  (void)guest("alice", "participants", "{" + channel + R"(,"cursor":")" + std::string(4095, 'c') + " \"}");
  auto sent = world->requests("/channels/" + p + "/members");
  // The runtimes may read the same members with another page size, and role changes lie below the
  // same path. Only reads of exactly this path with a limit of 100 belong to the action.
  std::erase_if(sent, [&](const Logged& r) {
    return r.method != "GET" || r.path != page_path || !r.query.starts_with("?limit=100");
  });
  // One request each for Alice's first page, Gina's page and Alice's page with the long cursor, in
  // the order they were made.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "?limit=100");
  EXPECT_EQ(sent[1].query, "?limit=100");
  // The cursor is 4095 letters and a space, 4096 bytes and so just within the limit. The limit
  // applies before encoding: on the wire the space becomes three characters and the value 4098
  // long.
  EXPECT_EQ(sent[2].query, "?limit=100&cursor=" + std::string(4095, 'c') + "%20");

  // A role change answers with the first page, whatever cursor came with it.
  world->svc.admin("DELETE", "/log");
  auto promoted = ok_json(guest("alice", "memberRole",
                                fmt::format(R"({{{},"user_id":"{}","role":"manager","cursor":"x"}})",
                                            channel, user("gina"))));
  EXPECT_EQ(promoted.find("members")->as_array()[1].find("role")->as_string(), "manager");
  // In this order, whatever else the runtimes ask meanwhile: the change, the reload, the page.
  sent = world->requests("/channels/" + p);
  // The search for each step starts where the last one was found, so a request sent too early does
  // not count. Other requests in between are skipped, and as the three steps differ, one log entry
  // cannot satisfy two of them.
  auto at = sent.begin();
  for (const Logged& step : {Logged{"PUT", page_path + "/" + user("gina") + "/role", "", R"({"role":"manager"})"},
                             Logged{"GET", "/api/v1/channels/" + p, "", std::nullopt},
                             Logged{"GET", page_path, "?limit=100", std::nullopt}}) {
    at = std::find_if(at, sent.end(), [&](const Logged& r) {
      return r.method == step.method && r.path == step.path && r.query == step.query &&
             (!step.body || r.body == step.body);
    });
    ASSERT_NE(at, sent.end()) << step.method << " " << step.path;
  }
  // The role is given here as an object with one key, which has the same effect as the plain
  // string used for the promotion.
  auto demoted = ok_json(guest("alice", "memberRole",
                               fmt::format(R"({{{},"user_id":"{}","role":{{"member":null}}}})", channel,
                                           user("gina"))));
  EXPECT_EQ(demoted.find("members")->as_array()[1].find("role")->as_string(), "member");

  // The service decides who may change roles: a guest may not.
  const Answer refused = guest("gina", "memberRole",
                               fmt::format(R"({{{},"user_id":"{}","role":"manager"}})", channel, user("alice")));
  // The refusal comes from the service, so only its code is looked for and its message is left
  // open.
  EXPECT_NE(refused.json.find(R"("code":"FORBIDDEN")"), std::string::npos) << refused.json;

  // Dave joins and is removed again; the answer no longer lists him.
  world->svc.admin("POST", "/events",
                   fmt::format(R"({{"op":"join","channel":"{}","user":"{}"}})", p, user("dave")));
  // Dave was added on the service's side, not by an action of this core. His removal also brings
  // the membership back to what the later tests expect.
  auto removed = ok_json(guest("alice", "removeParticipant",
                               fmt::format(R"({{{},"user_id":"{}"}})", channel, user("dave"))));
  EXPECT_EQ(member_ids(removed), (std::vector<std::string>{user("alice"), user("gina")}));

  // The status is a success but the members are a number, so it is the reading of the page that
  // fails. That is reported as an internal protocol error, not as a validation error.
  script_body("GET " + page_path, R"({"members":7})");
  EXPECT_EQ(guest("alice", "participants", "{" + channel + "}").json,
            R"({"code":"INTERNAL","message":"protocol: invalid participant page"})");
}

// Access is checked before the request goes out and again when its answer arrives. Since the
// request has reached the service before anything changes, these errors can only come from the
// second check.
TEST_F(GuestProjects, AGuestPageOutlivedByItsSession) {
  // The page is held at the service while something changes for the guest; the page is dropped.
  const std::string p = partners();
  const common::Uuid gina = world->accounts["gina"];
  struct Case {
    std::string what;
    // The change runs while the page is held and the undo after the answer, so that the next case
    // starts from a working guest.
    std::function<void()> change, undo;
    std::string error;
  };
  // Raising the generation makes the value the running action started with out of date. It needs
  // no undo: later actions start from the new value, which is why the second case gets its own
  // error and not this one again.
  const Case cases[] = {
      {"a guest session installed", [] { world->core->guest_state().generation.fetch_add(1); }, [] {},
       R"({"code":"INTERNAL","message":"account runtime stopped"})"},
      {"the grant ended",
       [&] {
         world->core->change_prefs([&](manager::LocalPrefs& prefs) {
           prefs.guest_leases[gina] = {{}, std::nullopt, {{*common::parse_uuid(p), world->core->now()}}};
         });
       },
       [&] { world->core->change_prefs([&](manager::LocalPrefs& prefs) { prefs.guest_leases.erase(gina); }); },
       invalid("guest_access_ended")},
  };
  for (const Case& c : cases) {
    // Clears the first case's traces as well, so that the wait below sees this case's held request
    // and not an earlier one.
    world->svc.admin("DELETE", "/log");
    world->svc.admin("POST", "/script",
                     fmt::format(R"({{"route":"GET /api/v1/channels/{}/members","hold":"page"}})", p));
    Answer answer;
    // The call blocks until the page is released, so it needs a thread of its own. The answer is
    // written there and read here only after the join.
    std::thread asking([&] { answer = guest("gina", "participants", fmt::format(R"({{"channel_id":"{}"}})", p)); });
    // The change must not come before the request is held, or the first check would already refuse
    // it. The result is kept for later: a fatal assertion here would leave the function with the
    // thread still running and end the process.
    const bool held = world->wait_for([] { return !world->svc.log_of("held").empty(); });
    c.change();
    // The page is released even if the wait failed, since the join could otherwise block for good.
    world->svc.admin("POST", "/release/page");
    asking.join();
    // Undone before the assertions, so that a failing case does not leave its change behind in the
    // shared world.
    c.undo();
    ASSERT_TRUE(held) << c.what;
    EXPECT_EQ(answer.json, c.error) << c.what;
  }
}

// Reading what a new project could be made from and creating it are separate actions with
// different guards: the first is refused in the client, the second by the service.
TEST_F(GuestProjects, ProjectsFromAGroupConversation) {
  const std::string group = fmt::format(R"("channel_id":"{}")", world->group);
  auto context = ok_json(guest("alice", "groupProjectContext", "{" + group + "}"));
  EXPECT_TRUE(context.find("name")->kind() == codec::JsonValue::Kind::String);
  std::string members;
  // Comparing the written text fixes the order of the members and their exact fields. Only the
  // caller's own entry has isMe set, here Alice's.
  codec::write_json_value_tree(*context.find("members"), members);
  EXPECT_EQ(members, fmt::format(R"([{{"user":{{"guest":false,"id":"{}","isMe":true,"name":"Alice Archer"}}}},)"
                                 R"({{"user":{{"guest":false,"id":"{}","isMe":false,"name":"Bob Baker"}}}},)"
                                 R"({{"user":{{"guest":false,"id":"{}","isMe":false,"name":"Carol Chen"}}}}])",
                                 user("alice"), user("bob"), user("carol")));
  // The runtimes read the group's members with the same page size; no other size went out.
  auto sent = world->requests("/channels/" + world->group + "/members");
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(sent.empty());
  for (const auto& r : sent) EXPECT_EQ(r.query, "?limit=200");

  // Only a company admin in the group may; a named channel never.
  EXPECT_EQ(guest("bob", "groupProjectContext", "{" + group + "}").json,
            invalid("company admin group participant required"));
  // Alice passes as company admin for the group above, so it is the channel that leads to the
  // refusal here. The error is the same as for a caller who is no admin.
  EXPECT_EQ(guest("alice", "groupProjectContext",
                  fmt::format(R"({{"channel_id":"{}"}})", world->channels["general"]))
                .json,
            invalid("company admin group participant required"));

  world->svc.admin("DELETE", "/log");
  // The name is cleaned before it is sent: surrounding blanks and the leading hash sign go and
  // capitals become small, so " #Joint-Work " is logged below as "joint-work".
  const std::string request = fmt::format(R"({{{},"request":{{"name":" #Joint-Work ","members":["{}"]}}}})",
                                          group, user("bob"));
  auto made = ok_json(guest("carol", "createProject", request));
  // The answer names the account along with the channel, because several accounts are open in the
  // same core.
  EXPECT_EQ(made.find("account_id")->as_string(), common::to_string(world->accounts["carol"]));
  const std::string project = made.find("channel_id")->as_string();
  sent = world->requests("/channels");
  // The prefix also matches reads by the runtimes; only the creation itself is a POST.
  std::erase_if(sent, [](const Logged& r) { return r.method != "POST"; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, fmt::format(R"({{"kind":"private","source_group":"{}","name":"joint-work","members":["{}"]}})",
                                      world->group, user("bob")));
  // Listing the new project straight away shows that Carol's account can already use it once the
  // creation has been answered.
  auto listed = ok_json(guest("carol", "participants", fmt::format(R"({{"channel_id":"{}"}})", project)));
  EXPECT_EQ(listed.find("header")->find("kind")->as_string(), "private");

  // A member of the group who is no admin is refused by the service.
  const Answer member = guest("bob", "createProject",
                              fmt::format(R"({{{},"request":{{"name":"bobs","members":[]}}}})", group));
  // Bob's request is well formed, so it passes the checks in the client and reaches the service,
  // whose refusal is handed back.
  EXPECT_NE(member.json.find("admin_required"), std::string::npos) << member.json;
}

// Follows the ways to a conversation: finding people, writing to them directly or as a group, and
// writing through a shared project, which is the way open to a guest.
TEST_F(GuestProjects, RecipientsAndConversations) {
  auto found = ok_json(guest("alice", "recipientPeople", R"({"query":" gina "})"));
  std::string text;
  codec::write_json_value_tree(found, text);
  // The same id is used twice, in the text to insert for a mention and in the target. The query
  // was " gina " with blanks on both sides and still finds her.
  EXPECT_EQ(text, fmt::format(R"([{{"detail":"gina@acme.test","guest":true,"insert":"<@{0}>",)"
                              R"("label":"Gina Guest","target":{{"id":"{0}","type":"user"}}}}])",
                              user("gina")));
  // A guest reaches the people of the projects granted to it, and no one else.
  auto reach = ok_json(guest("gina", "recipientPeople", "{}"));
  // Gina shares only this project, whose other member is Alice, and she is not offered herself.
  // This relies on Dave having been removed again in the participants test.
  ASSERT_EQ(reach.as_array().size(), 1u);
  EXPECT_EQ(reach.as_array()[0].find("label")->as_string(), "Alice Archer");
  (void)guest("alice", "recipientPeople", R"({"query":" a b "})");
  (void)guest("alice", "recipientPeople", R"({"query":"  "})");
  auto sent = world->requests("/guests/recipients");
  // The four searches in order: outer blanks are cut, while the one inside "a b" stays and is
  // encoded. A missing query and one of blanks only both go out as an empty q.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].query, "?q=gina");
  EXPECT_EQ(sent[1].query, "?q=");
  EXPECT_EQ(sent[2].query, "?q=a%20b");
  EXPECT_EQ(sent[3].query, "?q=");
  script_body("GET /api/v1/guests/recipients", R"({"users":{}})");
  EXPECT_EQ(guest("alice", "recipientPeople", "{}").json,
            R"({"code":"INTERNAL","message":"protocol: invalid recipients"})");

  // The own id and one other: the direct conversation Alice already has, without a request.
  world->svc.admin("DELETE", "/log");
  const std::string alice_account = common::to_string(world->accounts["alice"]);
  // Alice herself and the second mention of Bob drop out, which leaves one other person and so a
  // direct conversation, not a group.
  EXPECT_EQ(ok_json(guest("alice", "startConversation",
                          fmt::format(R"({{"people":["{}","{}","{}"]}})", user("alice"), user("bob"), user("bob")))),
            *codec::parse_json_value(fmt::format(R"({{"account_id":"{}","channel_id":"{}"}})",
                                                 alice_account, world->dm)));
  for (const auto& r : world->requests("/channels")) EXPECT_EQ(r.method, "GET") << r.path;
  // Eight others make a group; the service knows only some of them and says so.
  std::vector<std::string> eight = {user("bob"), user("carol"), user("dave"), user("gina")};
  // Four real users and four ids the service does not know make exactly eight, the largest number
  // the client lets through.
  for (int i = 1; i <= 4; ++i) eight.push_back(fmt::format("01890f3e-7a5b-7c3d-8e9f-0000000000{:02}", i));
  const Answer unknown = guest("alice", "startConversation",
                               fmt::format(R"({{"people":["{}"]}})", fmt::join(eight, R"(",")")));
  EXPECT_NE(unknown.json.find(R"("code":"NOT_FOUND")"), std::string::npos) << unknown.json;
  sent = world->requests("/channels");
  std::erase_if(sent, [](const Logged& r) { return r.method != "POST"; });
  ASSERT_EQ(sent.size(), 1u);
  // The separator holds the quotes between two ids, and the format string supplies the outermost
  // ones. The order given by the caller is kept.
  EXPECT_EQ(sent[0].body, fmt::format(R"({{"kind":"group","members":["{}"]}})", fmt::join(eight, R"(",")")));
  // Two others are enough for a group, and this time the service knows both of them.
  auto group = ok_json(guest("alice", "startConversation",
                             fmt::format(R"({{"people":["{}","{}"]}})", user("dave"), user("carol"))));
  auto details = ok_json(guest("alice", "participants",
                               fmt::format(R"({{"channel_id":"{}"}})", group.find("channel_id")->as_string())));
  EXPECT_EQ(details.find("header")->find("kind")->as_string(), "group");

  // Through a project: the projects the two share, then their direct conversation in it.
  world->svc.admin("DELETE", "/log");
  EXPECT_EQ(ok_json(guest("alice", "guestDmProjects", fmt::format(R"({{"user_id":"{}"}})", user("gina")))),
            *codec::parse_json_value(
                fmt::format(R"({{"projects":[{{"channel_id":"{}","name":"partners"}}]}})", partners())));
  const std::string through = fmt::format(R"({{"project_id":"{}","user_id":"{}"}})", partners(), user("alice"));
  auto direct = ok_json(guest("gina", "startGuestDm", through));
  EXPECT_EQ(direct.find("account_id")->as_string(), common::to_string(world->accounts["gina"]));
  const std::string conversation = direct.find("channel_id")->as_string();
  // Asking again gives the same conversation. Two requests are counted below, so it is the service
  // that recognises the pair, not the client.
  EXPECT_EQ(ok_json(guest("gina", "startGuestDm", through)).find("channel_id")->as_string(), conversation);
  sent = world->requests("/channels/" + partners() + "/guest-direct");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, fmt::format(R"({{"user_id":"{}"}})", user("alice")));
  // Each one ran the linked sync after the conversation was made, which brought the
  // conversation into Gina's lease with the project's end, so her access check passed.
  std::vector<std::string> order;
  // A sync is noted only when it directly follows a conversation request, so earlier or repeated
  // syncs by the runtimes do not disturb the list. For linked, direct, linked, linked, direct,
  // linked it still yields direct, linked, direct, linked.
  for (const Logged& r : world->requests("/")) {
    if (r.path.ends_with("/guest-direct")) order.push_back("direct");
    if (r.path == "/api/v1/guests/linked" && !order.empty() && order.back() == "direct")
      order.push_back("linked");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"direct", "linked", "direct", "linked"}));
  // The lease keeps the conversation beside the projects under its own channel id. Its end must
  // equal that of the project, so that access to both stops together.
  world->core->with_prefs([&](const manager::LocalPrefs& p) {
    const auto lease = p.guest_leases.find(world->accounts["gina"]);
    ASSERT_NE(lease, p.guest_leases.end());
    const auto held = lease->second.projects.find(*common::parse_uuid(conversation));
    ASSERT_NE(held, lease->second.projects.end());
    EXPECT_EQ(held->second, lease->second.projects.at(*common::parse_uuid(partners())));
  });
  // The stored channel must also name the project it was opened through. The lease and the channel
  // record are kept apart, so both are checked.
  world->core->visit_entry(world->accounts["gina"], [&](const manager::AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    const auto record = e.runtime_state->value.channels.find(*common::parse_uuid(conversation));
    ASSERT_NE(record, e.runtime_state->value.channels.end());
    EXPECT_EQ(record->second.guest_project, std::optional<common::Uuid>(*common::parse_uuid(partners())));
  });
  // Bob is not in the project, so there is nothing to write through.
  const Answer outside = guest("alice", "startGuestDm",
                               fmt::format(R"({{"project_id":"{}","user_id":"{}"}})", partners(), user("bob")));
  EXPECT_NE(outside.json.find(R"("code":"NOT_A_MEMBER")"), std::string::npos) << outside.json;
  // A number stands where the channel object belongs. The conversation request is otherwise the
  // one that has just succeeded twice.
  script_body("POST /api/v1/channels/" + partners() + "/guest-direct", R"({"channel":1})");
  EXPECT_EQ(guest("gina", "startGuestDm", through).json,
            R"({"code":"INTERNAL","message":"protocol: invalid direct conversation"})");
}

}  // namespace
}  // namespace talvenor::features::guests
