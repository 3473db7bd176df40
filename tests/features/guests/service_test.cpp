// Guest administration end to end: the seeded Alice, Bob (a member who manages "partners") and
// Carol (an admin) signed in through their account files, the guest command driven through the
// dispatcher, the reference service as the peer and its log as the witness of what was sent; the
// seeded guest Gina as a managed guest account whose lease and revoked project are checked here.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "common/log.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/requests.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/fakes.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::guests {
namespace {

using namespace std::chrono_literals;
using bridge::testing::Answer;
using state::CoreError;

// One request as the reference service logged it. The body stays nullopt when the entry carries
// none, which lets a test tell a request sent without a body from one whose body is the text null.
struct Logged {
  std::string method, path, query;
  std::optional<std::string> body;
  codec::JsonValue headers;
  // Gives an empty string for an absent header, so comparing with "" in a test means the header
  // was not sent.
  std::string header(const std::string& name) const {
    const auto* h = headers.find(name);
    return h ? h->as_string() : std::string();
  }
};

// Built once and shared by the whole suite, so leases, runtime state and the core's clock carry
// over from one test to the next unless a test puts them back. The service is the first member and
// is therefore destroyed last, after the core that talks to it.
struct World {
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  bridge::CoreSlot slot;
  // Read with operator[], which adds an empty entry for a misspelt key instead of failing.
  std::map<std::string, common::Uuid> accounts;  // "alice", "bob", "carol", "gina"
  std::map<std::string, std::string> users, channels;
  // A constructor cannot use ASSERT, so problems are kept here as text and SetUp turns them into a
  // test failure. Empty means the world is ready; a later problem overwrites an earlier one.
  std::string failure;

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
    for (const auto& c : ws.find("channels")->as_array()) {
      const auto* name = c.find("name");
      // Channels whose name is absent or null are left out, since the tests find a channel by its
      // name.
      if (name && !name->is_null()) channels[name->as_string()] = c.find("id")->as_string();
    }
    // The process id keeps test processes running side by side apart, and the removal clears what
    // an earlier process with the same id may have left.
    dir = std::filesystem::temp_directory_path() / ("talvenor-guests-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    std::vector<state::AccountRecord> records;
    int n = 0;
    for (const std::string& key : {std::string("alice"), std::string("bob"), std::string("carol"), std::string("gina")}) {
      state::AccountRecord r;
      // Setting the last byte to 1 for alice up to 4 for gina keeps the four account ids distinct
      // and the same on each run.
      r.id.bytes[15] = static_cast<std::uint8_t>(++n);
      accounts[key] = r.id;
      r.managed_guest = key == "gina";
      r.email = key + "@acme.test";
      r.display_name = key;
      r.company_name = "Acme";
      r.company_color = "#123456";
      r.environment.issuer = *net::validate_service_url(svc.base_url());
      r.environment.talvenor = *net::validate_service_url(svc.base_url());
      r.user_id = *common::parse_uuid(users[key]);
      // Gina's subject is a UUID in text form, the same one the leases below carry as identity_id;
      // the other accounts simply use their key.
      r.sub = key == "gina" ? "01890f3e-7a5b-7c3d-8e9f-0123456789ab" : key;
      // n has already been incremented for the id, so alice gets position 0 and gina 3.
      r.position = static_cast<std::uint32_t>(n - 1);
      // The session token is stored before the core starts, so the accounts come up signed in
      // without any login step.
      if (!secrets->set(manager::session_key(r.id), "token-" + key)) failure = "no secret";
      records.push_back(r);
    }
    (void)manager::JsonFile::replace_file(dir / "accounts.json",
                                          state::format_accounts_json(records));
    // By now the account file and the secrets are in the data directory. The core has to be
    // started after them, since it is from these that it learns which accounts to bring online.
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    config.guest_hooks = std::make_shared<CoreGuestHooks>();
    auto started = manager::start_core(config, [](views::CoreEvent) {});
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
    // The dispatcher reaches the core through this slot, whose address invoke() hands to each
    // bridge it makes.
    slot.set(bridge::adapt_client_core(core));
    const common::Uuid partners = *common::parse_uuid(channels["partners"]);
    for (const auto& [key, id] : accounts) {
      // The state is read under its shared lock because the runtime changes it at the same time.
      // For gina the partners channel must be there too: the lease and revoke tests take it as
      // already known to her runtime.
      if (!wait_for([&] {
            bool ready = false;
            core->visit_entry(id, [&](const manager::AccountEntry& e) {
              std::shared_lock lock(e.runtime_state->lock);
              // Online and its own profile in: a guest is usable only once its Me has come.
              ready = e.runtime_state->value.connection == state::ConnectionState::Online &&
                      e.runtime_state->value.me &&
                      (key != "gina" || e.runtime_state->value.channels.contains(partners));
            });
            return ready;
          })) {
        // The loop goes on after a failure, so the text names the last account that did not make
        // it.
        failure = key + " did not come online";
      }
    }
  }
  ~World() {
    // The slot is emptied and the core given up before the directory is deleted, because the
    // core's store and preferences live in it.
    slot.set(nullptr);
    core.reset();
    std::filesystem::remove_all(dir);
  }
  template <class F>
  bool wait_for(F done) {
    return talvenor::testing::eventually(std::move(done));
  }
  // Matches by prefix, so "/guests" also returns "/guests/audit", and a channel's path also
  // returns its messages. Callers that need one exact path filter the result further.
  std::vector<Logged> requests(const std::string& path_prefix) {
    std::vector<Logged> out;
    for (const codec::JsonValue& e : svc.log_of("http")) {
      Logged r;
      r.method = e.find("method")->as_string();
      r.path = e.find("path")->as_string();
      if (!r.path.starts_with("/api/v1" + path_prefix)) continue;
      if (const auto* q = e.find("query")) r.query = q->as_string();
      if (const auto* b = e.find("body")) r.body = b->as_string();
      if (const auto* h = e.find("headers")) r.headers = *h;
      out.push_back(std::move(r));
    }
    return out;
  }
};

World* world = nullptr;

class GuestsAgainstTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One World serves all tests of the suite, so the service is started and the four accounts are
    // brought online only once.
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // Must come first: after a failed start the core may be null, and the assertion ends the test
    // before its body runs. Clearing the log then lets each test count only requests made since
    // its own start.
    ASSERT_TRUE(world->failure.empty()) << world->failure;
    world->svc.admin("DELETE", "/log");
  }

  // Pastes args unquoted into the command, so a test can send shapes that guest() cannot build,
  // such as a null accountId. The resolver and the bridge go out of scope before the loop runs, so
  // the answer has to arrive through what the dispatch itself kept.
  Answer invoke(const std::string& args) {
    bridge::testing::Recorder rec;
    boost::asio::io_context io;
    {
      bridge::Resolver r = rec.resolver();
      bridge::Bridge b{&world->slot, nullptr, io.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, "core_guest_operation", R"({"args":)" + args + "}", r));
    }
    io.run();
    // A command must be answered exactly once: neither dropped nor resolved a second time.
    EXPECT_EQ(rec.answers->size(), 1u);
    // Calling front() on an empty vector is undefined, so a missing answer becomes a default one
    // and the expectation above reports it.
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
  // The action as the user; the request as JSON text.
  Answer guest(const std::string& who, const std::string& action, const std::string& request) {
    // The request travels as a string inside the JSON, not as a nested object. Building a tree and
    // writing it out leaves the escaping of its quotes to the codec.
    codec::JsonValue::Object args;
    args.emplace_back("accountId", codec::JsonValue(common::to_string(world->accounts[who])));
    args.emplace_back("action", codec::JsonValue(action));
    args.emplace_back("request", codec::JsonValue(request));
    std::string text;
    codec::write_json_value_tree(codec::JsonValue::object(std::move(args)), text);
    return invoke(text);
  }
  // A failed answer is only recorded and the test goes on; text that does not parse gives a
  // default value.
  codec::JsonValue ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    auto v = codec::parse_json_value(a.json);
    return v ? *v : codec::JsonValue();
  }
  std::string partners() { return world->channels["partners"]; }
  std::string grant_of(const std::string& expires) {
    // expires is pasted as raw JSON, so "null" yields a grant without an end and a number would
    // yield a time.
    return fmt::format(R"([{{"channel_id":"{}","expires_at":{},"full_history":false}}])", partners(),
                       expires);
  }
  // Returns a pointer into the list, or null when nothing matches, so the list must outlive the
  // result. Entries whose value under the key is not a string are passed over.
  const codec::JsonValue* find_by(const codec::JsonValue& list, const std::string& key,
                                  const std::string& value) {
    for (const auto& e : list.as_array())
      if (const auto* v = e.find(key); v && v->kind() == codec::JsonValue::Kind::String &&
                                       v->as_string() == value)
        return &e;
    return nullptr;
  }
  // Runs the task on the core's executor and blocks the test thread until it ends; get() rethrows
  // what the task threw. Calling it from the executor's own thread could wait forever, as that
  // thread would be needed to run the task.
  template <class T>
  T on_core(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(world->core->executor(), std::move(task), boost::asio::use_future)
        .get();
  }
};

TEST_F(GuestsAgainstTheService, DispatchOrderBeforeAnyRequest) {
  // One byte more than 64 KiB. The request also names an unknown account and an unknown action, so
  // the error shows that size is checked before either of them.
  const std::string big(65537, ' ');
  EXPECT_EQ(invoke(R"({"accountId":"01890f3e-7a5b-7c3d-8e9f-0123456789ff","action":"Nope","request":")" +
                   big + "\"}"),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: guest request too large"})"}));
  // Both the account and the action are bad here, and the account is reported: it is resolved
  // before the action is looked at.
  EXPECT_EQ(invoke(R"({"accountId":null,"action":"Nope","request":"{}"})"),
            (Answer{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}));
  EXPECT_EQ(guest("carol", "overview", "{} x").json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: invalid guest request"})");
  // A channel_id alone does not say whose access to update, so the request is refused locally.
  EXPECT_EQ(guest("carol", "updateAccess", fmt::format(R"({{"channel_id":"{}"}})", partners())).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: missing guest reference"})");
  EXPECT_EQ(guest("carol", "StartLogin", "{}").json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: unknown guest action"})");
  // None of the five refused commands above reached the service.
  EXPECT_TRUE(world->requests("/guests").empty());

  // Valid JSON that is not an object is accepted. The overview is a GET, so nothing of the request
  // is sent: the log shows no body and no content type.
  const auto overview = ok_json(guest("carol", "overview", " [1] "));
  EXPECT_TRUE(overview.find("is_admin")->as_bool());
  const auto sent = world->requests("/guests");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_FALSE(sent[0].body);
  EXPECT_EQ(sent[0].header("content-type"), "");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  // 36 characters is the length of a UUID in text form; the key is sent even with a GET.
  EXPECT_EQ(sent[0].header("idempotency-key").size(), 36u);
}

TEST_F(GuestsAgainstTheService, AuditQueriesAndBodies) {
  const std::string x = "01890f3e-7a5b-7c3d-8e9f-0123456789ab";
  // The third request has a negative limit. It is not refused: the limit is dropped, and as
  // nothing else is given the query ends up empty.
  for (const std::string& request :
       {fmt::format(R"({{"limit":20,"before":"{}"}})", x), fmt::format(R"({{"before":"{}"}})", x),
        std::string(R"({"limit":-1})")}) {
    (void)guest("carol", "audit", request);
  }
  const auto audit = world->requests("/guests/audit");
  ASSERT_EQ(audit.size(), 3u);
  // The logged query keeps its leading question mark, and limit comes before before.
  EXPECT_EQ(audit[0].query, "?limit=20&before=" + x);
  EXPECT_EQ(audit[1].query, "?before=" + x);
  EXPECT_EQ(audit[2].query, "");

  world->svc.admin("DELETE", "/log");
  (void)guest("carol", "settings", R"({"request":null})");
  (void)guest("carol", "settings", R"({})");
  const auto put = world->requests("/guests/settings");
  ASSERT_EQ(put.size(), 2u);
  // A request key that is present but null sends the JSON text null with a content type, while a
  // missing key sends neither body nor content type.
  EXPECT_EQ(put[0].body, "null");
  EXPECT_EQ(put[0].header("content-type"), "application/json");
  EXPECT_FALSE(put[1].body);
  EXPECT_EQ(put[1].header("content-type"), "");
  // Two commands are two operations, so each gets a key of its own.
  EXPECT_NE(put[0].header("idempotency-key"), put[1].header("idempotency-key"));
}

TEST_F(GuestsAgainstTheService, InvitationsPolicyAndRequests) {
  const auto inv = ok_json(guest(
      "carol", "invite",
      fmt::format(R"({{"request":{{"email":"pat@partner.test","display_name":"Pat","grants":{}}}}})",
                  grant_of("null"))));
  const std::string id = inv.find("id")->as_string();
  // The status is kept by the service, so the overview is fetched again after each step to see it
  // change.
  auto overview = ok_json(guest("carol", "overview", "{}"));
  EXPECT_EQ(find_by(*overview.find("invitations"), "id", id)->find("status")->as_string(), "pending");
  ASSERT_TRUE(guest("carol", "resend", fmt::format(R"({{"id":"{}"}})", id)).ok);
  EXPECT_EQ(guest("carol", "revokeInvitation", fmt::format(R"({{"id":"{}"}})", id)),
            (Answer{true, "null"}));
  overview = ok_json(guest("carol", "overview", "{}"));
  // A revoked invitation stays in the list with its new status instead of disappearing.
  EXPECT_EQ(find_by(*overview.find("invitations"), "id", id)->find("status")->as_string(), "revoked");

  // A policy change names the revision it was based on. 99 is not the current one, so the service
  // answers with a conflict, and both its code and its reason must survive into the command's
  // error.
  const Answer stale = guest(
      "carol", "policy",
      fmt::format(R"({{"channel_id":"{}","request":{{"expected_revision":99}}}})", partners()));
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.json.find(R"("code":"CONFLICT")"), std::string::npos) << stale.json;
  EXPECT_NE(stale.json.find(R"("reason":"guest_policy_revision")"), std::string::npos) << stale.json;

  // Bob sends the same request twice by different routes. As an invite it is turned down for
  // needing an admin; as requestAccess it is recorded, and Carol can then approve it by its id.
  const std::string sam =
      fmt::format(R"({{"request":{{"email":"sam@partner.test","grants":{}}}}})", grant_of("null"));
  const Answer beyond = guest("bob", "invite", sam);
  EXPECT_NE(beyond.json.find(R"("reason":"admin_approval_required")"), std::string::npos)
      << beyond.json;
  const auto asked = ok_json(guest("bob", "requestAccess", sam));
  const std::string request_id = asked.find("id")->as_string();
  ASSERT_TRUE(guest("carol", "approve", fmt::format(R"({{"id":"{}"}})", request_id)).ok);
  overview = ok_json(guest("carol", "overview", "{}"));
  EXPECT_EQ(find_by(*overview.find("requests"), "id", request_id)->find("status")->as_string(),
            "approved");
}

TEST_F(GuestsAgainstTheService, ThrottledAndBrokenAnswers) {
  // A REST client for the same account, used further down to call send_with_retry directly,
  // without the guest command in between.
  auto api = manager::account_rest_client(*world->core, world->accounts["carol"]);
  ASSERT_TRUE(api);
  // Three throttled answers and then a normal one make four requests in the log. They share one
  // idempotency key because they are attempts at the same operation.
  world->svc.admin("POST", "/script", R"({"route":"GET /api/v1/guests","retry_after_ms":100,"times":3})");
  ASSERT_TRUE(guest("carol", "overview", "{}").ok);
  auto sent = world->requests("/guests");
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.header("idempotency-key"), sent[0].header("idempotency-key"));
  ASSERT_TRUE(guest("carol", "overview", "{}").ok);
  sent = world->requests("/guests");
  // The log was not cleared, so this is the four attempts plus one; the new command has a new key.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[4].header("idempotency-key"), sent[0].header("idempotency-key"));

  world->svc.admin("POST", "/script",
                   "{\"route\":\"GET /api/v1/channels/" + partners() +
                       "\",\"retry_after_ms\":100,\"times\":3}");
  auto refreshed = on_core(refresh_guest_channel(world->core, world->accounts["gina"],
                                                 *common::parse_uuid(partners())));
  EXPECT_TRUE(refreshed) << state::fmt_core_error(refreshed.error());
  auto channel_gets = world->requests("/channels/" + partners());
  // The prefix also matches longer paths under the channel, so everything but the exact GET is
  // removed. Three throttled attempts and the one that succeeds leave four.
  std::erase_if(channel_gets, [&](const Logged& r) {
    return r.method != "GET" || r.path != "/api/v1/channels/" + partners();
  });
  EXPECT_EQ(channel_gets.size(), 4u);

  // 1048577 is one byte more than 1 MiB, enough to trip the limit on the response body even though
  // the status is 200.
  world->svc.admin("POST", "/script",
                   fmt::format(R"({{"route":"GET /api/v1/guests","status":200,"body":"{}"}})",
                               std::string(1048577, 'a')));  // sent as it is
  auto big = on_core(engine::send_with_retry(*api, "GET", "/guests"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, CoreError::Kind::Account);
  EXPECT_NE(state::fmt_core_error(big.error()).find("response body too large"), std::string::npos);

  // An empty body with status 200 counts as a protocol error, a different kind from the oversized
  // one.
  world->svc.admin("POST", "/script", R"({"route":"GET /api/v1/guests","status":200,"body":""})");
  auto empty = on_core(engine::send_with_retry(*api, "GET", "/guests"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, CoreError::Kind::Protocol);

  world->svc.admin("DELETE", "/log");
  // A method with a space in it is not a valid HTTP token. The log is cleared just before, so its
  // emptiness afterwards proves that the call was refused before anything was sent.
  auto method = on_core(engine::send_with_retry(*api, "GE T", "/guests"));
  EXPECT_EQ(method.error(), CoreError::invalid("method"));
  EXPECT_TRUE(world->requests("/guests").empty());

  // The service withholds this answer until the release, so the shortened timeout of 300 ms is
  // what ends the call. The release comes before the assertions, so a failing one does not leave
  // the request held.
  world->svc.admin("POST", "/script", R"({"route":"GET /api/v1/guests","hold":"slow"})");
  engine::RestSeams seams = engine::default_rest_seams();
  seams.request_timeout = 300ms;
  auto held = on_core(engine::detail::send_with_retry(*api, "GET", "/guests", std::nullopt, seams));
  world->svc.admin("POST", "/release/slow");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, CoreError::Kind::Network);
}

TEST_F(GuestsAgainstTheService, LeasesAndGrantsOnAClock) {
  auto& core = *world->core;
  const common::Uuid gina = world->accounts["gina"];
  const common::Uuid project = *common::parse_uuid(partners());
  const common::Uuid other = *common::parse_uuid(world->channels["general"]);
  const common::Timestamp now{1714564800000000};
  // Freezing the core's clock makes the boundary exact: an end equal to now can be tested without
  // a race.
  core.set_clock([now] { return now; });
  EXPECT_TRUE(manager::ensure_account_usable(core, gina));
  EXPECT_TRUE(manager::ensure_guest_channel_access(core, gina, other));  // no lease yet
  core.change_prefs([&](manager::LocalPrefs& p) {
    // The lease is written as identity, end of the whole lease, and projects with their own ends.
    // Here only the project ends now, so the account stays usable while the channel does not.
    p.guest_leases[gina] = {{}, std::nullopt, {{project, now}}};
  });
  EXPECT_TRUE(manager::ensure_account_usable(core, gina));
  EXPECT_EQ(manager::ensure_guest_channel_access(core, gina, project).error(),
            CoreError::invalid("guest_access_ended"));  // a grant ending now has ended
  // Once a lease exists, a channel it does not list is refused like an ended one, although the
  // same channel passed before there was a lease.
  EXPECT_EQ(manager::ensure_guest_channel_access(core, gina, other).error(),
            CoreError::invalid("guest_access_ended"));
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina] = {{}, now, {{project, std::nullopt}}};
  });
  // Now the whole lease has ended, which outweighs the project's open grant. The account is
  // reported as unknown, and the guest command gives the same NOT_FOUND as for an id that does not
  // exist.
  EXPECT_EQ(manager::ensure_account_usable(core, gina).error(), CoreError::unknown_account());
  EXPECT_EQ(guest("gina", "overview", "{}").json, R"({"code":"NOT_FOUND","message":"unknown account"})");
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina] = {{}, std::nullopt, {{project, std::nullopt}}};
  });
  EXPECT_TRUE(manager::ensure_guest_channel_access(core, gina, project));

  // A member signed in where a guest is expected, and a guest still connecting.
  auto set_state = [&](const std::function<void(state::AccountState&)>& change) {
    // Changes the live state under the exclusive lock, as the runtime shares it. What is set here
    // has to be put back by hand before the next test.
    core.visit_entry(gina, [&](const manager::AccountEntry& e) {
      std::unique_lock lock(e.runtime_state->lock);
      change(e.runtime_state->value);
    });
  };
  set_state([](state::AccountState& s) { s.me->user.role = model::Role::Member; });
  EXPECT_EQ(manager::ensure_account_usable(core, gina).error(), CoreError::sign_in_required());
  // The role is put right again, so the connection alone is now the reason for the refusal.
  set_state([](state::AccountState& s) {
    s.me->user.role = model::Role::Guest;
    s.connection = state::ConnectionState::Connecting;
  });
  EXPECT_EQ(manager::ensure_account_usable(core, gina).error(), CoreError::sign_in_required());
  EXPECT_TRUE(manager::ensure_account_usable(core, world->accounts["alice"]));
  set_state([](state::AccountState& s) { s.connection = state::ConnectionState::Online; });
  core.set_clock([] { return common::now_micros(); });

  // A granted channel the runtime never learns: tried every 50 ms, given up after 10 s.
  const common::Uuid unknown = *common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0123456789ee");
  // The channel is granted in the lease, so the wait cannot end with a null channel; it is only
  // missing from the runtime's state.
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina].projects[unknown] = std::nullopt;
  });
  // This clock moves only when told to, so ten seconds of waiting take little real time.
  talvenor::testing::FakeClock clock;
  auto waiting = boost::asio::co_spawn(
      core.executor(), await_guest_channel(world->core, gina, unknown, clock), boost::asio::use_future);
  int steps = 0;
  while (waiting.wait_for(0s) != std::future_status::ready && steps < 400) {
    // Time is advanced only while the wait sleeps on the clock; otherwise a step could pass
    // unnoticed and spoil the count.
    if (clock.pending_waits() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    clock.advance(50ms);
    ++steps;
  }
  auto pending = waiting.get();
  EXPECT_EQ(pending.error(), CoreError::invalid("guest_connection_pending"));
  // 200 steps of 50 ms are 10,000 ms, the whole 10 s limit.
  EXPECT_EQ(steps, 200);
  // Nobody advances the clock during this call, so the answer has to come on the first try,
  // without a sleep.
  auto known = on_core(await_guest_channel(world->core, gina, project, clock));
  EXPECT_EQ(*known, fmt::format(R"({{"account_id":"{}","channel_id":"{}"}})",
                                common::to_string(gina), partners()));
  // A channel that is no longer granted is not an error for the wait: it succeeds with a null
  // channel_id.
  auto dropped = on_core(await_guest_channel(world->core, gina, other, clock));
  EXPECT_EQ(*dropped, fmt::format(R"({{"account_id":"{}","channel_id":null}})",
                                  common::to_string(gina)));
}

// A page of the project's history asked for before the revoke and answered after it is dropped,
// not applied to the state the revoke just cleaned.
// A guest account that is still connecting when the wait begins: its channel is tried within a few
// milliseconds of the wait's clock after the account becomes usable, not a retry period later.
TEST_F(GuestsAgainstTheService, ChannelWaitTriesOnceTheAccountIsUsable) {
  auto& core = *world->core;
  const common::Uuid gina = world->accounts["gina"];
  const common::Uuid project = *common::parse_uuid(partners());
  core.set_clock([] { return common::now_micros(); });
  // Earlier tests share this account and may have left another lease, so its end is removed and
  // the project granted without one. The wait after it covers a runtime that is still coming
  // online.
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina].until.reset();
    p.guest_leases[gina].projects[project] = std::nullopt;
  });
  ASSERT_TRUE(world->wait_for([&] { return manager::ensure_account_usable(core, gina).has_value(); }));
  auto set_connection = [&](state::ConnectionState c) {
    core.visit_entry(gina, [&](const manager::AccountEntry& e) {
      std::unique_lock lock(e.runtime_state->lock);
      e.runtime_state->value.connection = c;
    });
  };
  set_connection(state::ConnectionState::Connecting);
  talvenor::testing::FakeClock clock;
  auto waiting = boost::asio::co_spawn(
      core.executor(), await_guest_channel(world->core, gina, project, clock),
      boost::asio::use_future);
  // However the test ends, the wait ends too: its deadline passes.
  struct EndWait {
    talvenor::testing::FakeClock& clock;
    // 11 s is beyond the wait's 10 s limit. The guard is declared after the clock and so runs
    // before the clock is destroyed, while the coroutine still refers to it; a future from
    // use_future does not wait in its destructor.
    ~EndWait() { clock.advance(11s); }
  } end_wait{clock};
  auto ready = [&] { return waiting.wait_for(0s) == std::future_status::ready; };
  // One millisecond of the clock once the wait sleeps on it; false when it ended instead.
  auto advanced = 0ms;
  // Waiting until the coroutine either sleeps or has finished keeps the two threads in step, so
  // advanced counts only time the wait really slept through.
  auto step = [&] {
    EXPECT_TRUE(world->wait_for([&] { return clock.pending_waits() > 0 || ready(); }));
    if (ready()) return false;
    clock.advance(1ms);
    advanced += 1ms;
    return true;
  };
  // Connecting for 30 ms of the clock, then online.
  while (advanced < 30ms) ASSERT_TRUE(step());
  set_connection(state::ConnectionState::Online);
  const auto online_at = advanced;
  // The cap ends the loop if the channel is never tried, so the test fails on the next assertion
  // instead of hanging.
  while (advanced < 200ms && step()) {
  }
  ASSERT_TRUE(ready());
  auto known = waiting.get();
  ASSERT_TRUE(known) << state::fmt_core_error(known.error());
  EXPECT_EQ(*known, fmt::format(R"({{"account_id":"{}","channel_id":"{}"}})",
                                common::to_string(gina), partners()));
  // Online comes at 30 ms, so the answer is due by 35 ms. A wait that only tried every 50 ms would
  // answer at 50 ms, 20 ms after the account became usable, and fail here.
  EXPECT_LE(advanced - online_at, 5ms);
}

TEST_F(GuestsAgainstTheService, AHistoryFetchHeldAcrossTheRevokeIsDiscarded) {
  auto& core = *world->core;
  const common::Uuid gina = world->accounts["gina"];
  const common::Uuid project = *common::parse_uuid(partners());
  std::optional<engine::RuntimeHandle> runtime;
  std::shared_ptr<state::SharedAccountState> shared;
  // The handle and the shared state are copied out so that they can be used after the visit has
  // ended.
  core.visit_entry(gina, [&](const manager::AccountEntry& e) {
    runtime = e.runtime;
    shared = e.runtime_state;
  });
  ASSERT_TRUE(runtime);
  // The discard shows only as a log entry, so the level is lowered to Debug while the test looks
  // for it and goes back to Info before the assertions.
  common::set_log_level(common::LogLevel::Debug);
  common::LogCapture log;
  world->svc.admin("POST", "/script",
                   fmt::format(R"({{"route":"GET /api/v1/channels/{}/messages*","hold":"history"}})",
                               partners()));
  ASSERT_TRUE(engine::try_send_command(runtime->commands, engine::cmd::FetchHistory{project, 100}));
  // The fetch is known to be under way only once the service reports it as held. Revoking earlier
  // could overtake the command, and there would be no stale answer to discard.
  EXPECT_TRUE(world->wait_for([&] {
    for (const auto& e : world->svc.log_of("held"))
      if (e.find("path")->as_string().find(partners()) != std::string::npos) return true;
    return false;
  }));

  // The order matters: revoke while the answer is held, then release it, so the page arrives for a
  // channel that is already gone.
  ASSERT_TRUE(revoke_guest_channel(core, gina, project));
  world->svc.admin("POST", "/release/history");
  const bool discarded = world->wait_for([&] {
    for (const auto& e : log.entries())
      if (e.message == "discarded stale guest fetch" && e.field("fetch") == "Before") return true;
    return false;
  });
  common::set_log_level(common::LogLevel::Info);
  EXPECT_TRUE(discarded);
  // The late page must not have put the channel back into the state.
  std::shared_lock lock(shared->lock);
  EXPECT_FALSE(shared->value.channels.contains(project));
}

TEST_F(GuestsAgainstTheService, RevokingAProjectLeavesNothingBehind) {
  auto& core = *world->core;
  const common::Uuid gina = world->accounts["gina"];
  const common::Uuid project = *common::parse_uuid(partners());
  const common::Uuid other = *common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0123456789dd");
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina] = {*common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0123456789ab"),
                            std::nullopt,
                            {{project, std::nullopt}}};
  });
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::SharedAccountState> shared;
  core.visit_entry(gina, [&](const manager::AccountEntry& e) {
    store = e.store;
    shared = e.runtime_state;
  });
  ASSERT_TRUE(store);
  // Two rows of the project, one of another channel; the runtime does not know them.
  std::vector<store::StoreWrite> rows;
  // Rows 0 and 1 belong to the project and row 2 to the other channel, so a cleanup that removes
  // too much shows as clearly as one that removes too little.
  for (int i = 0; i < 3; ++i) {
    store::OutboxRow row;
    row.id = common::new_uuid_v7();
    row.channel = i < 2 ? project : other;
    row.status = store::OutboxStatus::Failed;
    row.order = 1000 + i;
    rows.push_back(store::put_outbox(std::move(row)));
  }
  ASSERT_TRUE(store->apply_writes(std::move(rows)));
  // Two conversations held through the project.
  common::Uuid conversations[2] = {common::new_uuid_v7(), common::new_uuid_v7()};
  {
    std::unique_lock lock(shared->lock);
    for (const auto& c : conversations) {
      store::ChannelRecord record;
      record.id = c;
      // This field is what ties a conversation to the project, and it is why the conversation has
      // to go when the project does, though its own id is a different one.
      record.guest_project = project;
      shared->value.channels[c] = record;
    }
    // With the project as the active channel, the cleanup must also clear the selection, or it
    // would point at a channel that no longer exists.
    shared->value.active_channel = project;
  }

  // The directory asked for again after the revoke waits, so that only Me is left to see.
  world->svc.admin("POST", "/script", R"({"route":"GET /api/v1/users*","hold":"people","times":5})");
  // The three checks that follow do not wait, so channels, conversations and the active channel
  // must be gone from the shared state when this call returns.
  ASSERT_TRUE(collect_matching_channel_ids(core, gina, project));
  const common::Uuid me = *common::parse_uuid(world->users["gina"]);
  {
    std::shared_lock lock(shared->lock);
    EXPECT_FALSE(shared->value.channels.contains(project));
    EXPECT_FALSE(shared->value.channels.contains(conversations[0]));
    EXPECT_FALSE(shared->value.active_channel);
  }
  // The runtime forgets the channel too, on its own strand: Me stays through both.
  EXPECT_TRUE(world->wait_for([&] {
    std::shared_lock lock(shared->lock);
    return shared->value.users.size() == 1 && shared->value.users.contains(me);
  }));
  auto outbox = store->load_outbox();
  ASSERT_TRUE(outbox);
  // Of the three rows only the other channel's is left.
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_EQ((*outbox)[0].channel, other);
  auto stored_channels = store->load_channels();
  ASSERT_TRUE(stored_channels);
  for (const auto& c : *stored_channels) EXPECT_NE(c.id, project);
  // The store is asked for every seeded user, so anyone besides Gina still kept there would show
  // up.
  std::vector<common::Uuid> everyone;
  for (const auto& [key, id] : world->users) everyone.push_back(*common::parse_uuid(id));
  auto users = store->load_users(everyone);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, me);
  world->svc.admin("POST", "/release/people");

  // An ordinary account is left as it is.
  const common::Uuid alice = world->accounts["alice"];
  const common::Uuid general = *common::parse_uuid(world->channels["general"]);
  // For an account that is not a managed guest the call succeeds and changes nothing, so the
  // channel stays.
  ASSERT_TRUE(revoke_guest_channel(core, alice, general));
  core.visit_entry(alice, [&](const manager::AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    EXPECT_TRUE(e.runtime_state->value.channels.contains(general));
  });

  // The file is read right after this call without waiting, so the lease must be on disk by the
  // time it reports success.
  ASSERT_TRUE(store_guest_lease(core, gina, {*common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0123456789ab"),
                                             std::nullopt, {{project, std::nullopt}}}));
  std::ifstream file(world->dir / "prefs.json");
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto prefs = codec::parse_json_value(written);
  ASSERT_TRUE(prefs);
  const auto* lease = prefs->find("guest_leases")->find(common::to_string(gina));
  ASSERT_TRUE(lease);
  std::string text;
  codec::write_json_value_tree(*lease, text);
  // The exact text is compared: open ends are written as null rather than left out, and the
  // projects are an object keyed by channel id.
  EXPECT_EQ(text, fmt::format(R"({{"identity_id":"01890f3e-7a5b-7c3d-8e9f-0123456789ab",)"
                              R"("projects":{{"{}":null}},"until":null}})",
                              partners()));
}

}  // namespace
}  // namespace talvenor::features::guests
