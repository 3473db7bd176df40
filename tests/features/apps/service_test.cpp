// The app, webhook, slash command and card commands through the dispatcher over a started core
// whose account (Alice's, the company's owner) runs online at the reference service: what reaches
// the service (its log), what the page gets, and what the channel's bot list keeps. The service
// lets only owners and admins manage apps.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "codec/json_value.hpp"
#include "common/log.hpp"
#include "manager/accounts.hpp"
#include "manager/active_channel.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "manager/removal.hpp"
#include "support/fakes.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::apps {
namespace {

using namespace std::chrono_literals;
using codec::JsonValue;

// The one service of this program; every TLS configuration of the program trusts its CA.
class Service {
 public:
  // Started on first use and shared by all tests of the program. What one test leaves at the
  // service is visible to the next, which is why tests take a mark before they count requests and
  // often delete what they made.
  static Service& get() {
    static Service s;
    return s;
  }
  // The ids stay empty when the service did not start or a lookup gave nothing, so checking two of
  // them covers the seed data as well.
  bool ok() const { return svc_.ok() && !alice.empty() && !general.empty(); }
  const talvenor::testing::ReferenceService& svc() const { return svc_; }

  // A position in the service's log. Requests logged before it, by earlier tests or by setup
  // steps, are not counted.
  std::uint64_t mark() const { return svc_.mark(); }
  // The logged REST requests with this method and path (a trailing '*' matches a prefix) since
  // the mark.
  std::vector<JsonValue> requests_since(std::uint64_t mark, std::string_view method,
                                        std::string_view path) const {
    return svc_.requests_since(mark, method, path);
  }
  // True once a request has reached the named hold, which tells a test that the request is in
  // flight and its answer is still open.
  bool held_since(std::uint64_t mark, std::string_view hold) const {
    return svc_.held_since(mark, hold);
  }
  // Replaces the real answer for a matching request. An entry is used up by one request: after a
  // single rate-limit entry the retry gets the real answer, and three entries for one route answer
  // three loads in turn.
  void script(const std::string& json) const { svc_.admin("POST", "/script", json); }
  // Unlike a script entry a setting stays, so a test that changes one sets it back.
  void settings(const std::string& json) const { svc_.admin("PATCH", "/settings", json); }

  std::string alice, general, random, lobby;

 private:
  // Runs once, from get(). The settings restrict app management to owners and admins, which the
  // FORBIDDEN check for another user relies on.
  Service() : svc_({"--seed", "small", "--settings", R"({"appManagers":["owner","admin"]})"}) {
    // Returns with the ids still empty, so ok() is false and SetUp stops each test with a clear
    // failure.
    if (!svc_.ok()) return;
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    alice = svc_.user_id("alice@acme.test");
    general = svc_.channel_id("general");
    random = svc_.channel_id("random");
    lobby = svc_.channel_id("lobby");
  }
  talvenor::testing::ReferenceService svc_;
};

// What the page would see of one command: whether it succeeded, and the exact JSON text. Comparing
// text and not parsed values also fixes the order of the keys.
struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// Lets gtest print an Answer readably when a comparison fails.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.json; }

// The answer of a command that succeeds without a result.
const Answer kNull{true, "null"};

// An absent header reads "(none)", which keeps it apart from one sent with an empty value.
std::string header(const JsonValue& request, std::string_view name) {
  const JsonValue* h = request.find("headers");
  const JsonValue* v = h ? h->find(name) : nullptr;
  return v ? v->as_string() : std::string("(none)");
}
std::string body_of(const JsonValue& request) {
  const JsonValue* b = request.find("body");
  return b ? b->as_string() : std::string();
}
// The keys of an object and of the objects in it, in the order written.
std::string keys_of(std::string_view json) {
  // Works on the text because the order of the keys is what is tested. Each `":` may end a key: in
  // {"url":"x"} it is found after url, the quote before it opens the name, and the brace before
  // that quote confirms a key.
  std::string out;
  for (std::size_t at = json.find("\":"); at != std::string_view::npos;
       at = json.find("\":", at + 2)) {
    const std::size_t open = json.rfind('"', at - 1);
    // A key follows an opening brace or a comma. Anything else before the quote means the match
    // lies inside a value and is skipped.
    if (open == std::string_view::npos || open == 0 ||
        (json[open - 1] != '{' && json[open - 1] != ','))
      continue;
    out += (out.empty() ? "" : " ") + std::string(json.substr(open + 1, at - open - 1));
  }
  return out;
}
JsonValue parse(const std::string& json) {
  auto v = codec::parse_json_value(json);
  // Text that is not JSON becomes a default value, not a failure at this point.
  return v ? std::move(*v) : JsonValue();
}

// Each test gets its own directory, core and slot, while the service behind them is shared.
// Commands go in through invoke(), and their effects are read from three places: the answer, the
// service's log and the core's own state and events.
class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Service::get().ok());
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/talvenor-apps-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    account_.bytes[15] = 1;
    account_.bytes[0] = 0xa9;
    auto& s = Service::get();
    state::AccountRecord r;
    r.id = account_;
    r.email = "alice@acme.test";
    r.display_name = "Alice Archer";
    r.company_name = "Acme";
    r.company_color = "#123456";
    // Sign-in and application addresses are the same here, as the one service plays both parts.
    r.environment.issuer = *net::validate_service_url(s.svc().base_url());
    r.environment.talvenor = *net::validate_service_url(s.svc().base_url());
    r.user_id = *common::parse_uuid(s.alice);
    r.sub = "alice";
    std::vector<state::AccountRecord> records{r};
    // Preferences, account record and session token must all be in place before start_core. The
    // account is thus already signed in when the core starts, and no login has to be played
    // through.
    ASSERT_TRUE(manager::JsonFile::replace_file(dir_ / "prefs.json",
                                                manager::format_prefs_json(manager::LocalPrefs{})));
    ASSERT_TRUE(manager::JsonFile::replace_file(dir_ / "accounts.json",
                                                state::format_accounts_json(records)));
    secrets_ = std::make_shared<net::FileSecretStore>(dir_ / "secrets");
    ASSERT_TRUE(secrets_->set(manager::session_key(account_), "token-alice"));
    manager::CoreConfig config;
    config.data_dir = dir_;
    config.client_version = "talvenor-desktop-test 1.0";
    // The core and the fixture share this store, so a test can swap or remove the token while the
    // core is running.
    config.secret_store = secrets_;
    // A command still running when the test ends keeps the core, and its runtime's events, alive
    // past the fixture: they land in a sink the callback shares.
    auto core = manager::start_core(config, [sink = sink_](views::CoreEvent e) {
      std::string text;
      // Events without a payload text are not recorded.
      if (!views::core_event_payload(e, text)) return;
      // The callback does not run on the test's own thread, so the lock guards the list against
      // resets_of().
      std::lock_guard lock(sink->mutex);
      sink->events.push_back(std::move(text));
    });
    ASSERT_TRUE(core) << state::fmt_core_error(core.error());
    core_ = *core;
    slot_ = std::make_unique<bridge::CoreSlot>();
    // The dispatcher reaches the core through this slot, so commands can be sent once it is
    // filled.
    ASSERT_TRUE(slot_->set(bridge::adapt_client_core(core_)));
  }
  void TearDown() override {
    // Goes in reverse of SetUp: the slot holds an adapter around the core and is dropped first,
    // and the directory is removed after the fixture has let go of both.
    slot_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends one command as the page would and blocks until its answer is there. Arguments may be an
  // object with named fields or an array by position; the tests use both forms.
  Answer invoke(std::string_view cmd, const std::string& args) {
    auto answers = std::make_shared<std::vector<Answer>>();
    // A context for each call, with nothing shared between calls, so a test may invoke from a
    // second thread.
    boost::asio::io_context io;
    {
      // Resolver and bridge end with this block, before io.run(). From then on the command itself
      // has to hold what it needs to answer, as it must in the program.
      bridge::Resolver r([answers](bool ok, std::string json) {
        answers->push_back({ok, std::move(json)});
      });
      bridge::Bridge b{slot_.get(), nullptr, io.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, cmd, R"({"args":)" + args + "}", r));
    }
    io.run();
    // One answer for each command: none would leave the page waiting, and a second would be an
    // answer to nothing.
    EXPECT_EQ(answers->size(), 1u) << cmd;
    return answers->empty() ? Answer{} : answers->front();
  }
  std::string account() const { return common::to_string(account_); }
  std::string channel_args(const std::string& channel) const {
    // Doubled braces are fmt's way to write a single brace, so the result starts with
    // {"accountId".
    return fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", account(), channel);
  }
  std::string account_args() const { return fmt::format(R"({{"accountId":"{}"}})", account()); }

  // Until `done` holds; the bound only stops a broken test from hanging.
  template <class F>
  bool eventually(F done) {
    return talvenor::testing::eventually(std::move(done));
  }
  // Counts timelineReset events that mention the channel's id, as plain text matches. The event is
  // how the page learns that the channel's bot list has changed.
  std::size_t resets_of(const std::string& channel) {
    std::lock_guard lock(sink_->mutex);
    return static_cast<std::size_t>(std::count_if(sink_->events.begin(), sink_->events.end(), [&](auto& e) {
      return e.find(R"("type":"timelineReset")") != std::string::npos &&
             e.find(channel) != std::string::npos;
    }));
  }
  // An empty optional means that no list is kept for the channel, an empty vector that a list
  // without bots is kept. The tests tell the two apart.
  std::optional<std::vector<model::rest::ChannelBot>> kept_bots(const std::string& channel) {
    std::optional<std::vector<model::rest::ChannelBot>> out;
    core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
      // The runtime changes this state on its own threads, so the list is copied out under the
      // shared lock.
      std::shared_lock lock(e.runtime_state->lock);
      auto& kept = e.runtime_state->value.channel_bots;
      if (auto it = kept.find(*common::parse_uuid(channel)); it != kept.end()) out = it->second;
    });
    return out;
  }
  // Starts the load on the core's executor and returns at once, so a test can act while the
  // request is under way. The clock is passed by reference and has to live until the future is
  // ready.
  std::future<std::optional<std::vector<model::rest::ChannelBot>>> load_bots(
      const std::string& channel, const common::Clock& clock) {
    return boost::asio::co_spawn(
        core_->executor(),
        manager::load_channel_bots(core_, account_, *common::parse_uuid(channel), clock),
        boost::asio::use_future);
  }
  void remove_account() {
    // Waits for the removal to finish, so whatever a test does next meets a core without the
    // account.
    auto removed =
        boost::asio::co_spawn(core_->executor(), manager::remove_account(core_, account_, false),
                              boost::asio::use_future)
            .get();
    // An assertion in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(removed) << state::fmt_core_error(removed.error());
  }
  // The channel records arrive with the runtime's first sync.
  void wait_for_channel(const std::string& channel) {
    ASSERT_TRUE(eventually([&] {
      // Starts false on each poll, so an account that cannot be found counts as not ready.
      bool found = false;
      core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
        std::shared_lock lock(e.runtime_state->lock);
        found = e.runtime_state->value.channels.contains(*common::parse_uuid(channel));
      });
      return found;
    }));
  }

  std::filesystem::path dir_;
  common::Uuid account_;
  std::shared_ptr<net::FileSecretStore> secrets_;
  std::shared_ptr<manager::ClientCore> core_;
  std::unique_ptr<bridge::CoreSlot> slot_;
  // Held by shared_ptr from the fixture and from the core's callback. The mutex guards the events,
  // as the core adds to them while a test counts.
  struct Sink {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// ---- webhooks ----

TEST_F(Apps, WebhooksAreListedCreatedAndDeleted) {
  auto& s = Service::get();
  // Needs the channel to have no webhooks yet. Another test in this program creates one there and
  // leaves it, so this test has to come first.
  EXPECT_EQ(invoke("core_webhooks", channel_args(s.random)), (Answer{true, "[]"}));

  const auto mark = s.mark();
  const std::string create =
      fmt::format(R"({{"accountId":"{}","channelId":"{}","name":"Deploys"}})", account(), s.random);
  Answer first = invoke("core_create_webhook", create);
  // The same arguments again: a second request by the user is a second webhook, not a repeat of
  // the first.
  Answer second = invoke("core_create_webhook", create);
  ASSERT_TRUE(first.ok && second.ok) << first.json << second.json;
  JsonValue made = parse(first.json);
  EXPECT_EQ(keys_of(first.json), "webhook id channelId name createdAt slackUrl url");

  auto posts = s.requests_since(mark, "POST", "/api/v1/channels/" + s.random + "/webhooks");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(body_of(posts[0]), R"({"name":"Deploys"})");
  const std::string k1 = header(posts[0], "idempotency-key"),
                    k2 = header(posts[1], "idempotency-key");
  // Each creation carries a key of its own. With equal keys the service could take the second
  // request for a retry of the first.
  EXPECT_NE(k1, k2);
  for (const auto& k : {k1, k2}) {
    ASSERT_EQ(k.size(), 36u) << k;
    // In the 36-character form of a UUID, position 14 holds the version digit: after 8 digits, a
    // dash, 4 digits and a dash.
    EXPECT_EQ(k[14], '7');
  }

  // A rate-limited creation is answered at once, without another try.
  const auto limited = s.mark();
  s.script(fmt::format(R"({{"route":"POST /api/v1/channels/{}/webhooks","retry_after_ms":100}})",
                       s.random));
  Answer refused = invoke("core_create_webhook", create);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(parse(refused.json).find("code")->as_string(), "RATE_LIMITED");
  // One logged request shows that the creation was not retried, in contrast to the app listing,
  // which waits and asks again.
  EXPECT_EQ(s.requests_since(limited, "POST", "/api/v1/channels/" + s.random + "/webhooks").size(),
            1u);

  const std::string id = made.find("webhook")->find("id")->as_string();
  const std::string del = R"({"accountId":")" + account() + R"(","webhookId":")";
  EXPECT_EQ(invoke("core_delete_webhook", del + id + R"("})"), kNull);
  // Deleting the same id again reaches the service, and its refusal comes through with the
  // service's own message.
  Answer unknown = invoke("core_delete_webhook", del + id + R"("})");
  EXPECT_EQ(
      unknown,
      (Answer{false, R"({"code":"NOT_FOUND","message":"server: NotFound: webhook not found"})"}));
}

// ---- slash commands and card actions ----

TEST_F(Apps, CommandsAreOfferedInTheirChannels) {
  auto& s = Service::get();
  Answer made =
      invoke("core_create_app", fmt::format(R"({{"accountId":"{}","name":"Twice"}})", account()));
  ASSERT_TRUE(made.ok) << made.json;
  const std::string app = parse(made.json).find("app")->find("id")->as_string();
  // A new app has neither channels nor commands; both arrive with this update, which sends the
  // complete settings.
  Answer changed = invoke(
      "core_update_app",
      fmt::format(R"({{"accountId":"{}","appId":"{}","settings":{{"name":"Twice",)"
                  R"("channels":["{}","{}"],"commands":[{{"command":"/twice"}}],"events":[],)"
                  R"("socketMode":false}}}})",
                  account(), app, s.general, s.random));
  ASSERT_TRUE(changed.ok) << changed.json;
  const std::string row = R"({"command":"/twice","appName":"Twice"})";
  for (const auto& channel : {s.general, s.random}) {
    Answer listed = invoke("core_commands", channel_args(channel));
    ASSERT_TRUE(listed.ok);
    // Looks for the row inside the list, because other apps may offer commands in these channels
    // as well.
    EXPECT_NE(listed.json.find(row), std::string::npos) << listed.json;
  }
  // The app was not given this channel, and here the list must be exactly empty.
  EXPECT_EQ(invoke("core_commands", channel_args(s.lobby)), (Answer{true, "[]"}));
  // Removes the app so that its command does not appear in the lists of later tests.
  EXPECT_EQ(invoke("core_delete_app",
                   fmt::format(R"({{"accountId":"{}","appId":"{}"}})", account(), app)),
            kNull);
}

TEST_F(Apps, ACommandRunSendsItsTextAndRendersTheAnswer) {
  auto& s = Service::get();
  const std::string route = "POST /api/v1/channels/" + s.general + "/commands";
  const auto mark = s.mark();
  Answer ran = invoke("core_run_command",
                      fmt::format(R"({{"accountId":"{}","channelId":"{}","command":"/deploy",)"
                                  R"("text":"prod"}})",
                                  account(), s.general));
  EXPECT_EQ(ran.ok, true) << ran.json;
  // By position the fifth argument is the thread. The call above leaves it out.
  ran = invoke("core_run_command",
               fmt::format(R"(["{}","{}","/deploy","prod",0])", account(), s.general));
  EXPECT_EQ(ran.ok, true) << ran.json;
  auto runs = s.requests_since(mark, "POST", "/api/v1/channels/" + s.general + "/commands");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(body_of(runs[0]), R"({"command":"/deploy","text":"prod"})");
  // A command run is sent without an idempotency key, unlike a creation or an update.
  EXPECT_EQ(header(runs[0], "idempotency-key"), "(none)");
  // Thread 0 is a value and is sent; just an absent thread leaves the key out, as in the first
  // run.
  EXPECT_EQ(body_of(runs[1]), R"({"command":"/deploy","text":"prod","thread_root_seq":0})");

  // The answer's mention is named from the channel's bot list.
  wait_for_channel(s.general);
  // This clock is not moved, so the load cannot run into its time limit here.
  talvenor::testing::FakeClock clock;
  auto bots = load_bots(s.general, clock).get();
  ASSERT_TRUE(bots && !bots->empty());
  const std::string bot = common::to_string(bots->front().id);
  // The scripted answer mentions a bot by id and carries three attachments: a card, a file and one
  // of a kind named hologram.
  s.script(fmt::format(
      R"({{"route":"{}","body":{{"body":"**hi** <@{}>","in_channel":true,"attachments":[)"
      R"({{"kind":"card","data":{{"fallback":"f","blocks":[{{"type":"actions","block_id":"b",)"
      R"("buttons":[{{"text":"Approve","action_id":"approve","value":"v"}}]}}]}}}},)"
      R"({{"kind":"file","data":{{"drive":"personal:x","node_id":"00000000-0000-7000-8000-000000000001",)"
      R"("version":"00000000-0000-7000-8000-000000000002","name":"a.pdf","size":1,"mime":"application/pdf"}}}},)"
      R"({{"kind":"hologram","data":{{}}}}]}}}})",
      route, bot));
  ran = invoke("core_run_command",
               fmt::format(R"(["{}","{}","/deploy","",null])", account(), s.general));
  ASSERT_TRUE(ran.ok) << ran.json;
  JsonValue view = parse(ran.json);
  // These checks on the start, the middle and the end fix the order of the view's keys: blocks,
  // cards, inChannel.
  EXPECT_TRUE(ran.json.starts_with(R"({"blocks":[)")) << ran.json;
  EXPECT_NE(ran.json.find(R"(],"cards":[)"), std::string::npos);
  EXPECT_TRUE(ran.json.ends_with(R"(],"inChannel":true})")) << ran.json;
  // The answer holds the bot's id alone. The name can come from the list loaded above, so the load
  // has to happen before this run.
  EXPECT_NE(ran.json.find(R"("label":"CI Bot")"), std::string::npos) << ran.json;
  // Three attachments go in and two cards come out: one is left out without spoiling the answer.
  EXPECT_EQ(view.find("cards")->as_array().size(), 2u);
  EXPECT_TRUE(view.find("inChannel")->as_bool());

  // The same route without in_channel. A missing required field fails the whole answer instead of
  // being read as false.
  s.script(fmt::format(R"({{"route":"{}","body":{{"body":"x","attachments":[]}}}})", route));
  Answer broken = invoke("core_run_command",
                         fmt::format(R"(["{}","{}","/deploy","",null])", account(), s.general));
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(parse(broken.json).find("code")->as_string(), "INTERNAL");
  EXPECT_TRUE(parse(broken.json).find("message")->as_string().starts_with("protocol: REST body: "))
      << broken.json;
}

TEST_F(Apps, ACardPressIsPostedForItsMessage) {
  auto& s = Service::get();
  // The largest 64-bit unsigned number. Passed through a double it would become
  // 18446744073709551616, so this shows that the sequence number stays an integer from the page to
  // the path.
  const std::string path =
      "/api/v1/channels/" + s.general + "/messages/18446744073709551615/actions";
  // A 204 has no body, and the command must then answer null without trying to read one.
  s.script(fmt::format(R"({{"route":"POST {}","status":204}})", path));
  const auto mark = s.mark();
  EXPECT_EQ(invoke("core_card_action",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","seq":18446744073709551615,)"
                               R"("actionId":"approve","blockId":null,"value":""}})",
                               account(), s.general)),
            kNull);
  auto posts = s.requests_since(mark, "POST", path);
  ASSERT_EQ(posts.size(), 1u);
  // A null blockId is left out, while the empty value is sent: empty is something the button can
  // say, null is not.
  EXPECT_EQ(body_of(posts[0]), R"({"action_id":"approve","value":""})");
  // No Accept header goes out, in keeping with an answer that has no body to describe.
  EXPECT_EQ(header(posts[0], "accept"), "(none)");
  EXPECT_EQ(header(posts[0], "content-type"), "application/json");
}

// ---- apps ----

TEST_F(Apps, TheListingWaitsOutARateLimitAndIsForManagersOnly) {
  auto& s = Service::get();
  // The limit applies to one request, so the retry gets the real listing.
  s.script(R"({"route":"GET /api/v1/bots","retry_after_ms":200})");
  const auto mark = s.mark();
  const auto started = std::chrono::steady_clock::now();
  Answer listed = invoke("core_apps", account_args());
  // The wait is real time here, not a fake clock, so the command must have taken at least the 200
  // ms it was told to wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_NE(listed.json.find(R"("name":"CI Bot")"), std::string::npos) << listed.json;
  EXPECT_EQ(s.requests_since(mark, "GET", "/api/v1/bots").size(), 2u);

  // The next command uses whatever token the store holds, so replacing it acts as another user
  // without restarting the core.
  ASSERT_TRUE(secrets_->set(manager::session_key(account_), "token-dave"));
  Answer dave = invoke("core_apps", account_args());
  // Without a token the command ends with a sign-in error, which is not the same as the service
  // refusing a known user.
  ASSERT_TRUE(secrets_->remove(manager::session_key(account_)));
  Answer signed_out = invoke("core_apps", account_args());
  // Alice's token comes back before the last part, which needs a listing that gets past the
  // sign-in check.
  ASSERT_TRUE(secrets_->set(manager::session_key(account_), "token-alice"));
  EXPECT_EQ(parse(dave.json).find("code")->as_string(), "FORBIDDEN") << dave.json;
  EXPECT_EQ(signed_out,
            (Answer{false, R"({"code":"SESSION_EXPIRED","message":"sign in required"})"}));

  // One event this client does not know spoils the whole answer.
  s.script(fmt::format(
      R"({{"route":"GET /api/v1/bots","body":{{"bots":[{{"id":"{}","name":"x","channels":[],)"
      R"("events":["typing"],"created_by":"{}","created_at":"2026-01-01T00:00:00Z"}}]}}}})",
      s.alice, s.alice));
  Answer odd = invoke("core_apps", account_args());
  EXPECT_EQ(parse(odd.json).find("code")->as_string(), "INTERNAL");
  EXPECT_TRUE(parse(odd.json).find("message")->as_string().starts_with("protocol: REST body: "))
      << odd.json;
}

TEST_F(Apps, CreatedAppsShowTheirCredentialsOnceAndLogNone) {
  auto& s = Service::get();
  // The most detailed level, so that nothing is held back from the capture below. The level is
  // shared by the whole program and is set back further down.
  common::set_log_level(common::LogLevel::Trace);
  // Has to exist before the first command, or the lines of the creation would be missed.
  common::LogCapture capture;
  const auto mark = s.mark();
  Answer blank = invoke("core_create_app", fmt::format(R"(["{}","x","  "])", account()));
  Answer spaced = invoke("core_create_app",
                         fmt::format(R"(["{}","y"," https://a.example.test/x "])", account()));
  ASSERT_TRUE(blank.ok && spaced.ok) << blank.json << spaced.json;
  auto posts = s.requests_since(mark, "POST", "/api/v1/bots");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(body_of(posts[0]), R"({"name":"x","channels":[]})");
  EXPECT_EQ(body_of(posts[1]),
            R"({"name":"y","channels":[],"request_url":" https://a.example.test/x "})");

  JsonValue created = parse(blank.json);
  const std::string token = created.find("token")->as_string();
  const std::string secret = created.find("signingSecret")->as_string();
  // The service calls it `key`, the page gets it as `token`. The log keeps the response as text,
  // so it is parsed a second time.
  EXPECT_EQ(parse(posts[0].find("response")->as_string()).find("key")->as_string(), token);
  EXPECT_EQ(created.find("apiUrl")->as_string(), s.svc().base_url() + "/api/slack/");

  Answer hook =
      invoke("core_create_webhook", fmt::format(R"(["{}","{}","Secretive"])", account(), s.random));
  ASSERT_TRUE(hook.ok) << hook.json;
  // A webhook's URL is enough to post through it, so it counts as a credential in the log check,
  // next to the token and the signing secret.
  const std::string url = parse(hook.json).find("url")->as_string();

  // Contains line breaks, so it goes into the arguments through json_string, which escapes them.
  const std::string yaml =
      "display_information:\n  name: Yaml App\nfeatures:\n  slash_commands:\n"
      "    - command: /yam\n      description: From YAML\n";
  Answer imported = invoke(
      "core_import_app_manifest",
      fmt::format(R"({{"accountId":"{}","manifest":{}}})", account(), codec::json_string(yaml)));
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_NE(imported.json.find(R"("name":"Yaml App")"), std::string::npos) << imported.json;
  EXPECT_NE(imported.json.find(R"("commands":[{"command":"/yam","description":"From YAML"}])"),
            std::string::npos);

  for (const auto& e : capture.entries()) {
    std::string line = e.target + " " + e.message;
    // Joins target, message and fields into one text, so a credential is found wherever it was
    // logged. An empty credential would match each line, so the check also fails if one of the
    // three was not delivered.
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    for (const auto& credential : {token, secret, url}) {
      EXPECT_EQ(line.find(credential), std::string::npos) << line;
    }
  }

  common::set_log_level(common::LogLevel::Info);

  s.settings(R"({"verifyRequestUrl":true})");
  Answer unverified =
      invoke("core_create_app", fmt::format(R"(["{}","z","https://127.0.0.1:1/hook"])", account()));
  // Set back before the checks, so that later creations are not verified whatever the outcome
  // here.
  s.settings(R"({"verifyRequestUrl":false})");
  EXPECT_EQ(parse(unverified.json).find("code")->as_string(), "VALIDATION_ERROR");
  // The service's reason has to reach the page, because the user can act on it.
  EXPECT_NE(unverified.json.find("url_verification"), std::string::npos) << unverified.json;
}

TEST_F(Apps, UpdatesCheckTheirEventsBeforeSending) {
  auto& s = Service::get();
  Answer made = invoke("core_create_app", fmt::format(R"(["{}","Upd",null])", account()));
  ASSERT_TRUE(made.ok) << made.json;
  const std::string app = parse(made.json).find("app")->find("id")->as_string();
  const std::string path = "/api/v1/bots/" + app;
  // The settings go by position: name, channels, request URL, commands, events, socket mode.
  // Commands come before events there, although this helper takes the events first.
  auto update = [&](const std::string& events, const std::string& commands) {
    return invoke("core_update_app", fmt::format(R"(["{}","{}",["Upd",[],null,{},{},false]])",
                                                 account(), app, commands, events));
  };
  auto mark = s.mark();
  Answer twice = update(R"(["message","message"])", "[]");
  ASSERT_TRUE(twice.ok) << twice.json;
  EXPECT_NE(twice.json.find(R"("events":["message","message"])"), std::string::npos);
  // No events and no commands, so neither key is sent; compare the second body below.
  Answer bare = update("[]", "[]");
  ASSERT_TRUE(bare.ok) << bare.json;
  auto puts = s.requests_since(mark, "PUT", path);
  ASSERT_EQ(puts.size(), 2u);
  // The duplicate event is sent as given; this client does not merge it.
  EXPECT_EQ(body_of(puts[0]),
            R"({"name":"Upd","channels":[],"events":["message","message"],"socket_mode":false})");
  EXPECT_EQ(body_of(puts[1]), R"({"name":"Upd","channels":[],"socket_mode":false})");
  // Two updates of the same app are two operations, each with its own key.
  EXPECT_NE(header(puts[0], "idempotency-key"), header(puts[1], "idempotency-key"));

  mark = s.mark();
  EXPECT_EQ(
      update(R"(["Message"])", "[]"),
      (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: unknown event Message"})"}));
  // An unknown event is found before anything is sent, so the log has no PUT after the mark.
  EXPECT_TRUE(s.requests_since(mark, "PUT", path).empty());
  EXPECT_EQ(invoke("core_delete_app", fmt::format(R"(["{}","{}"])", account(), app)), kNull);
}

// A key issued while the account goes away still reaches the page; an account unknown from the
// start sends nothing.
TEST_F(Apps, ACreationOutlivesItsAccount) {
  auto& s = Service::get();
  // Holds the service's answer back until the release below, which opens a gap in which the
  // account can be removed.
  s.script(R"({"route":"POST /api/v1/bots","hold":"create"})");
  const auto mark = s.mark();
  Answer created;
  // invoke() blocks until its answer is there, so the creation needs its own thread. `created` is
  // written there and read here after the join.
  std::thread creating([&] {
    created = invoke("core_create_app", fmt::format(R"(["{}","Held",null])", account()));
  });
  // An expectation, not an assertion: returning now would destroy a thread that has not been
  // joined, and that ends the program. The wait makes sure the request is at the service before
  // the account goes.
  EXPECT_TRUE(eventually([&] { return s.held_since(mark, "create"); }));
  remove_account();
  // Just now does the service answer, to a core that no longer has the account.
  s.svc().admin("POST", "/release/create");
  creating.join();
  ASSERT_TRUE(created.ok) << created.json;
  // The token is shown once, so dropping the answer would leave an app whose key nobody has.
  EXPECT_TRUE(parse(created.json).find("token")->as_string().starts_with("xapp-"));

  const auto later = s.mark();
  EXPECT_EQ(invoke("core_create_app", fmt::format(R"(["{}","Gone",null])", account())),
            (Answer{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}));
  // The account is looked up before sending: the error comes from the client, and the service logs
  // nothing.
  EXPECT_TRUE(s.requests_since(later, "POST", "/api/v1/bots").empty());
}

// ---- the channel's bot list ----

TEST_F(Apps, TheBotListSignalsOnlyChanges) {
  auto& s = Service::get();
  talvenor::testing::FakeClock clock;
  const std::string route = "GET /api/v1/channels/" + s.lobby + "/bots";
  auto first = load_bots(s.lobby, clock).get();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(kept_bots(s.lobby), std::vector<model::rest::ChannelBot>{});
  // Going from no list to an empty list counts as a change, so the first load signals although the
  // channel has no bots.
  EXPECT_EQ(resets_of(s.lobby), 1u);
  ASSERT_TRUE(load_bots(s.lobby, clock).get());
  // The same answer again is not a change, so the count stays.
  EXPECT_EQ(resets_of(s.lobby), 1u);

  // Any valid UUID will do as a bot id; these two are borrowed from a user and a channel.
  const std::string a = fmt::format(R"({{"id":"{}","name":"A"}})", s.alice);
  const std::string b = fmt::format(R"({{"id":"{}","name":"B"}})", s.general);
  const std::string renamed = fmt::format(R"({{"id":"{}","name":"B2"}})", s.general);
  // Three answers, used in turn: [A, B], then the same bots as [B, A], then [B2, A] with one of
  // them renamed.
  s.script(fmt::format(R"([{{"route":"{}","body":{{"bots":[{},{}]}}}},)"
                       R"({{"route":"{}","body":{{"bots":[{},{}]}}}},)"
                       R"({{"route":"{}","body":{{"bots":[{},{}]}}}}])",
                       route, a, b, route, b, a, route, renamed, a));
  ASSERT_TRUE(load_bots(s.lobby, clock).get());
  EXPECT_EQ(resets_of(s.lobby), 2u);
  ASSERT_TRUE(load_bots(s.lobby, clock).get());
  // The same bots in another order count as a change, since the kept list follows the service's
  // order.
  EXPECT_EQ(resets_of(s.lobby), 3u);
  auto kept = kept_bots(s.lobby);
  ASSERT_TRUE(kept && kept->size() == 2);
  EXPECT_EQ(kept->front().name, "B");
  ASSERT_TRUE(load_bots(s.lobby, clock).get());
  // A new name under an unchanged id is a change as well, so the comparison covers more than the
  // ids.
  EXPECT_EQ(resets_of(s.lobby), 4u);
  kept = kept_bots(s.lobby);

  // The rate limit's wait outlasts the two seconds: nothing is kept and nothing is said.
  s.script(fmt::format(R"({{"route":"{}","retry_after_ms":2500}})", route));
  auto late = load_bots(s.lobby, clock);
  // Two waits are open once the rate limit has been read: the load's own time limit and the pause
  // before the retry. Moving the clock earlier could miss one that had not begun.
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() == 2; }));
  // Reaches the limit at 2000 ms but not the retry at 2500 ms, so the load ends without a second
  // request.
  clock.advance(2s);
  EXPECT_EQ(late.get(), std::nullopt);
  // The list from the last good load stays in place; a late answer does not clear it.
  EXPECT_EQ(kept_bots(s.lobby), kept);
  EXPECT_EQ(resets_of(s.lobby), 4u);
}

TEST_F(Apps, ABotListAnsweredAfterTheAccountWentIsNotKept) {
  auto& s = Service::get();
  talvenor::testing::FakeClock clock;
  s.script(fmt::format(R"({{"route":"GET /api/v1/channels/{}/bots","hold":"bots"}})", s.random));
  const auto mark = s.mark();
  auto loading = load_bots(s.random, clock);
  // The request has to be at the service before the account goes, or the load could end early for
  // want of an account.
  ASSERT_TRUE(eventually([&] { return s.held_since(mark, "bots"); }));
  remove_account();
  s.svc().admin("POST", "/release/bots");
  // The clock has not moved, so this empty result comes from the missing account and not from the
  // time limit.
  EXPECT_EQ(loading.get(), std::nullopt);
  // No reset is signalled either, since there is no account left whose page could reload the
  // channel.
  EXPECT_EQ(resets_of(s.random), 0u);
}

}  // namespace
}  // namespace talvenor::features::apps
