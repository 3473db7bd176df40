// A guest's way in, end to end: Carol (an admin) invites an address through the guest command,
// the test reads the mailed invitation and code from the service's mail box, and the sign-in,
// access-key, bootstrap and acceptance actions run through the dispatcher against the reference
// service, whose request log is the witness of what was sent. Alice is a company account, the
// seeded Gina a managed guest.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "account/token_state.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/signin.hpp"
#include "features/guests/sync_task.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/fakes.hpp"
#include "support/provider_peer.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::guests {
namespace {

using namespace std::chrono_literals;
using bridge::testing::Answer;
using codec::JsonValue;

// Text that does not parse gives a default JsonValue and no error, so tests that care assert on
// the raw answer text first.
JsonValue parse(const std::string& text) {
  auto v = codec::parse_json_value(text);
  return v ? *v : JsonValue();
}
// A missing key, a value that is no string and an empty string all come back as "". Where the
// difference matters, as in sent_key below, the test looks the key up itself.
std::string text_at(const JsonValue& v, std::string_view key) {
  const JsonValue* f = v.find(key);
  return f && f->kind() == JsonValue::Kind::String ? f->as_string() : std::string();
}
std::string compact(const JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}
template <class F>
bool wait_for(F done) {
  return talvenor::testing::eventually(std::move(done));
}

// One core over its own directory, with the given accounts and their session tokens.
struct CoreUnderTest {
  // Holds the secrets, accounts.json and the core's own data. The process id in the name keeps
  // test processes running side by side apart; within one process every core needs its own `name`.
  std::filesystem::path dir;
  std::shared_ptr<net::FileSecretStore> secrets;
  std::shared_ptr<manager::ClientCore> core;
  // The way dispatched commands reach the core. It stays unset when the start fails.
  bridge::CoreSlot slot;
  bridge::testing::FakeShell shell;
  // Empty after a good start. A constructor cannot use the ASSERT macros, so it leaves its reason
  // here and whoever builds the core must check it before using `core`, which is null after a
  // failed start.
  std::string failure;

  // `extra` are further secrets (name, value) stored before the core starts.
  CoreUnderTest(const std::string& name, const std::vector<state::AccountRecord>& records,
                const std::vector<std::pair<std::string, std::string>>& extra = {})
      : dir(std::filesystem::temp_directory_path() /
            fmt::format("talvenor-signin-{}-{}", name, ::getpid())) {
    // Process ids are reused, so a directory left by a run that never reached the destructor could
    // otherwise hand its accounts to this core.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    // The session token follows from the display name: the record named "alice" gets
    // "token-alice".
    for (const auto& r : records)
      if (!secrets->set(manager::session_key(r.id), "token-" + r.display_name)) failure = "secret";
    for (const auto& [key, value] : extra)
      if (!secrets->set(key, value)) failure = "secret";
    (void)manager::JsonFile::replace_file(dir / "accounts.json",
                                          state::format_accounts_json(records));
    manager::CoreConfig config;
    config.data_dir = dir;
    config.device_name = "test desk";
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    config.guest_hooks = std::make_shared<CoreGuestHooks>();
    auto started = manager::start_core(config, [](views::CoreEvent) {});
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
    slot.set(bridge::adapt_client_core(core));
  }
  // The slot lets go of the adapter before the core reference is dropped, and the directory goes
  // last because the core's data lives in it.
  ~CoreUnderTest() {
    slot.set(nullptr);
    core.reset();
    std::filesystem::remove_all(dir);
  }
  // Runs one command to its end on the calling thread and returns its answer. Each call has its
  // own io_context, so nothing left over from one command can answer the next.
  Answer dispatch(const std::string& command, const std::string& payload) {
    bridge::testing::Recorder rec;
    boost::asio::io_context io;
    {
      // The resolver and the bridge end with this block, before the context runs, so a command
      // that answers later must rely on what it kept for itself.
      bridge::Resolver r = rec.resolver();
      bridge::Bridge b{&slot, &shell, io.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, command, payload, r));
    }
    io.run();
    // Catches a command that never answers as well as one that answers twice. With no answer the
    // caller gets a default Answer, so front() is not called on an empty list.
    EXPECT_EQ(rec.answers->size(), 1u);
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
  Answer guest(std::optional<common::Uuid> account, const std::string& action,
               const std::string& request) {
    // The request goes in as JSON text inside a JSON string, not as a nested object. Building the
    // arguments as a tree leaves the escaping to the writer, and lets a test pass a request of the
    // wrong shape, such as "[1]".
    JsonValue::Object args;
    args.emplace_back("accountId",
                      account ? JsonValue(common::to_string(*account)) : JsonValue());
    args.emplace_back("action", JsonValue(action));
    args.emplace_back("request", JsonValue(request));
    return dispatch("core_guest_operation",
                    R"({"args":)" + compact(JsonValue::object(std::move(args))) + "}");
  }
  // The context's JSON text (the command answers it as a JSON string).
  std::string ui_context(bool consume) {
    const Answer a = dispatch("core_guest_ui_context",
                              fmt::format(R"({{"consumeInvitation":{}}})", consume));
    EXPECT_TRUE(a.ok) << a.json;
    const JsonValue v = parse(a.json);
    // Takes off the outer string. If the command answered something else, the raw text is returned
    // so that a failed comparison shows it.
    return v.kind() == JsonValue::Kind::String ? v.as_string() : a.json;
  }
  // Finds an account by its user id at the service, which stays the same across cores, whereas the
  // local account id is only known to the core that holds it.
  std::optional<state::AccountRecord> record_of_user(const std::string& user_id) {
    for (auto& r : core->account_records())
      if (common::to_string(r.user_id) == user_id) return r;
    return std::nullopt;
  }
  // Reads the state under the entry's shared lock, since the core changes it from its own threads.
  // The result stays empty if the visitor is not run for the id.
  std::string connection_of(const common::Uuid& id) {
    std::string out;
    core->visit_entry(id, [&](const manager::AccountEntry& e) {
      std::shared_lock lock(e.runtime_state->lock);
      out = state::connection_state_text(e.runtime_state->value.connection);
    });
    return out;
  }
};

// The service and the main core that all tests of the suite share. What one test leaves behind,
// such as installed guests and remembered identities, is still there for the next, so each test
// that signs a guest in uses its own address, guest1 to guest5.
struct World {
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  // Service ids: users by the part of their address before the "@", channels by name.
  std::map<std::string, std::string> users, channels;
  std::map<std::string, common::Uuid> accounts;  // "alice", "carol", "gina"
  // Declared after the service, so it is destroyed first and the core shuts down while its service
  // still exists.
  std::unique_ptr<CoreUnderTest> main;
  std::string failure;

  // Starts the service, points the process at its certificate authority and only then starts the
  // core, whose connections need that authority to verify the service. A step that fails leaves
  // its reason in `failure` and the rest is skipped.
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
    // Channels without a name cannot be looked up by one and are left out.
    for (const auto& c : ws.find("channels")->as_array())
      if (const auto* name = c.find("name"); name && !name->is_null())
        channels[name->as_string()] = c.find("id")->as_string();
    std::vector<state::AccountRecord> records;
    std::uint8_t n = 0;
    for (const std::string key : {"alice", "carol", "gina"}) {
      state::AccountRecord r;
      // Fixed local ids ending in 1, 2 and 3 for alice, carol and gina, with positions 0, 1 and 2.
      // UiContext relies on alice coming first.
      r.id.bytes[15] = ++n;
      accounts[key] = r.id;
      r.managed_guest = key == "gina";
      r.email = key + "@acme.test";
      r.display_name = key;
      r.company_name = "Acme";
      r.company_color = "#123456";
      r.environment.issuer = *net::validate_service_url(svc.base_url());
      r.environment.talvenor = *net::validate_service_url(svc.base_url());
      r.user_id = *common::parse_uuid(users[key]);
      // A managed guest's subject is its identity id and has to parse as a UUID; the company
      // accounts get by with a plain name.
      r.sub = key == "gina" ? "01890f3e-7a5b-7c3d-8e9f-0123456789ab" : key;
      r.position = n - 1u;
      records.push_back(r);
    }
    main = std::make_unique<CoreUnderTest>("main", records);
    if (!main->failure.empty()) {
      failure = main->failure;
      return;
    }
    // The tests expect connected accounts, so the constructor waits for each in turn. The id is
    // copied into the capture because a structured binding cannot be captured by reference before
    // C++20.
    for (const auto& [key, id] : accounts)
      if (!wait_for([&, id = id] { return main->connection_of(id) == "online"; }))
        failure = key + " did not come online";
  }
  std::string base() const { return svc.base_url(); }
  // The bodies the client sent to a path since the log was last cleared, parsed.
  std::vector<JsonValue> bodies(const std::string& path) {
    // Keeps the order of the log, so index 0 is the earliest request. A request without a body
    // still adds a default value, which makes the size the number of requests sent.
    std::vector<JsonValue> out;
    for (const JsonValue& e : svc.log_of("http"))
      if (e.find("path")->as_string() == "/api/v1" + path)
        out.push_back(e.find("body") ? parse(e.find("body")->as_string()) : JsonValue());
    return out;
  }
  // The newest mail to the address.
  JsonValue last_mail(const std::string& to) {
    // Relies on the mail box listing the oldest mail first. An address without mail gives a
    // default value.
    auto box = svc.admin("GET", "/mail?to=" + to);
    const auto& list = box.find("mails")->as_array();
    return list.empty() ? JsonValue() : list.back();
  }
  // Carol invites the address to the project; the invitation token from the mail.
  std::string invite(const std::string& email, const std::string& project) {
    // The grant has no end and leaves out the channel's earlier history. The invitation goes out
    // through the main core, so it shows up in the request log too; tests that count requests to a
    // path clear the log afterwards where it matters.
    const Answer a = main->guest(
        accounts["carol"], "invite",
        fmt::format(R"({{"request":{{"email":"{}","display_name":"Guest One","grants":[{{"channel_id":"{}","expires_at":null,"full_history":false}}]}}}})",
                    email, channels[project]));
    EXPECT_TRUE(a.ok) << a.json;
    return text_at(last_mail(email), "token");
  }
  // Wraps the body as the sign-in actions expect it: {"server":...,"request":...}.
  std::string sign_in_request(const JsonValue& body) {
    return compact(JsonValue::object({{"server", JsonValue(base())}, {"request", body}}));
  }
};

// A pointer, so that the service starts with the suite and not during static initialisation, and
// stops before the program's static objects are destroyed.
World* world = nullptr;

class GuestSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    // Lets a repeated run in the same process build a new world in SetUpTestSuite.
    world = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a world that is only half
    // built.
    ASSERT_TRUE(world->failure.empty()) << world->failure;
    // From here on the log holds only what this test causes, which the request counts below depend
    // on.
    world->svc.admin("DELETE", "/log");
  }
  CoreUnderTest& main() { return *world->main; }

  // A full sign-in of an invited address on `core`: its answer.
  Answer invited_sign_in(CoreUnderTest& core, const std::string& email, const std::string& project) {
    // The steps depend on their order: the mailed token starts the login, the answer names the
    // challenge, and the code is read only after the start, because until then the newest mail to
    // the address is the invitation.
    const std::string token = world->invite(email, project);
    const Answer started = core.guest(
        std::nullopt, "startLogin",
        world->sign_in_request(JsonValue::object({{"email", JsonValue(email)},
                                                  {"invitation", JsonValue(token)}})));
    EXPECT_TRUE(started.ok) << started.json;
    return core.guest(
        std::nullopt, "verifyLogin",
        world->sign_in_request(JsonValue::object(
            {{"challenge_id", JsonValue(text_at(parse(started.json), "challenge_id"))},
             {"code", JsonValue(text_at(world->last_mail(email), "code"))}})));
  }
};

TEST_F(GuestSignIn, RequestsTheClientRefuses) {
  struct Case {
    std::string action, request, error;
  };
  const std::string server = fmt::format(R"("server":"{}")", world->base());
  // The server is checked before the request, so "{}" reports the server. A server of the wrong
  // type counts as missing, while a request that is present but no object is invalid, as is a top
  // level that is an array.
  const std::vector<Case> cases = {
      {"startLogin", "{}", "missing server"},
      {"verifyLogin", R"({"server":5,"request":{}})", "missing server"},
      {"bootstrap", "{" + server + "}", "missing request"},
      {"startLogin", "[1]", "invalid guest request"},
      {"startLogin", "{" + server + R"(,"request":[1]})", "invalid guest request"},
      {"verifyLogin", "{" + server + R"(,"request":"code"})", "invalid guest request"},
  };
  // The whole error text is compared, so the code and the message are both fixed.
  for (const Case& c : cases)
    EXPECT_EQ(main().guest(std::nullopt, c.action, c.request).json,
              R"({"code":"VALIDATION_ERROR","message":"invalid: )" + c.error + "\"}")
        << c.action << " " << c.request;
  EXPECT_EQ(main().guest(world->accounts["alice"], "accept", R"({"request":5})").json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: invalid guest request"})");
  // Alice is a company account and has no guest access key to give out.
  EXPECT_EQ(main().guest(world->accounts["alice"], "accessKey", "{}").json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: not a guest identity"})");
  // The refusals happen in the client: no challenge and no acceptance reached the service.
  EXPECT_TRUE(world->bodies("/guest/challenge").empty());
  EXPECT_TRUE(world->bodies("/guests/accept").empty());
}

TEST_F(GuestSignIn, StartKeepsThePendingLoginAndVerifyInstallsTheGuest) {
  const std::string email = "guest1@partner.test";
  const std::string token = world->invite(email, "partners");
  // The moment at which the client takes the time is unknown, so the readings before and after the
  // call enclose it. The stored end must lie 900'000'000 microseconds, fifteen minutes, after some
  // point between them.
  const auto before = common::now_micros();
  const Answer ok = main().guest(
      std::nullopt, "startLogin",
      world->sign_in_request(JsonValue::object(
          {{"email", JsonValue(email)}, {"invitation", JsonValue(token)}})));
  ASSERT_TRUE(ok.ok) << ok.json;
  const auto after = common::now_micros();
  const std::string challenge = text_at(parse(ok.json), "challenge_id");
  auto pending = read_pending_guest_login(*main().secrets);
  // Two checks in one: the store could be read, and it held a pending login.
  ASSERT_TRUE(pending && *pending);
  const PendingGuestLogin stored = **pending;
  EXPECT_EQ(common::to_string(stored.challenge_id), challenge);
  EXPECT_EQ(stored.server, world->base());
  EXPECT_EQ(stored.email, email);
  EXPECT_GE(stored.until.micros, before.micros + 900'000'000);
  EXPECT_LE(stored.until.micros, after.micros + 900'000'000);
  EXPECT_FALSE(stored.device.push_token);

  // Kept until the fifteen minutes have passed, then gone (on a copy of the stored text).
  {
    // Reading an expired login deletes it, so this is tried on a separate store and the real one
    // stays usable for the verification below.
    const auto copy_dir = main().dir / "copy";
    net::FileSecretStore copy(copy_dir);
    ASSERT_TRUE(copy.set(kPendingLoginKey, *pending_guest_login_to_json(stored)));
    // One microsecond before the end the login is still returned. Advancing by one reaches the end
    // exactly, and it is gone: the end itself no longer counts as valid.
    talvenor::testing::FakeClock clock(stored.until.micros - 1);
    EXPECT_TRUE(read_pending_guest_login(copy, clock).value());
    clock.advance(1us);
    EXPECT_FALSE(read_pending_guest_login(copy, clock).value());
    // The expired entry was removed from the store by the read, not just hidden from it.
    EXPECT_FALSE(copy.get(kPendingLoginKey).value());
  }

  // The pending login's own installation id travels only with its challenge id as written.
  PendingGuestLogin marked = stored;
  // An id unlike the core's own, so the request sent shows which of the two was used.
  marked.installation_id = *common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-00000000beef");
  ASSERT_TRUE(main().secrets->set(kPendingLoginKey, *pending_guest_login_to_json(marked)));
  // The same UUID in capitals. Since the ids are compared as text, this does not match the pending
  // login, and the core's own installation id is sent.
  std::string upper = challenge;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Answer wrong = main().guest(
      std::nullopt, "verifyLogin",
      world->sign_in_request(JsonValue::object(
          {{"challenge_id", JsonValue(upper)}, {"code", JsonValue("not the code")}})));
  EXPECT_NE(wrong.json.find("invalid_code"), std::string::npos) << wrong.json;
  const std::string own = common::to_string(*installation_identity(*main().core));
  EXPECT_NE(own, "01890f3e-7a5b-7c3d-8e9f-00000000beef");
  // A refused code leaves the pending login in place for another try.
  EXPECT_TRUE(read_pending_guest_login(*main().secrets).value());

  const Answer verified = main().guest(
      std::nullopt, "verifyLogin",
      world->sign_in_request(JsonValue::object(
          {{"challenge_id", JsonValue(challenge)},
           {"code", JsonValue(text_at(world->last_mail(email), "code"))}})));
  ASSERT_TRUE(verified.ok) << verified.json;
  // The refused attempt comes first and the accepted one second; they differ in the installation
  // id they carry.
  const auto sent = world->bodies("/guest/verify");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(text_at(sent[0], "installation_id"), own);
  EXPECT_EQ(text_at(sent[1], "installation_id"), "01890f3e-7a5b-7c3d-8e9f-00000000beef");
  // Name and version come from the CoreConfig built above, and the keys are written in
  // alphabetical order. The platform ties this check to Linux.
  EXPECT_EQ(compact(*sent[1].find("device")),
            R"({"client_version":"talvenor-desktop-test 1.0","name":"test desk","platform":"linux"})");
  EXPECT_FALSE(read_pending_guest_login(*main().secrets).value());

  const JsonValue answer = parse(verified.json);
  EXPECT_EQ(text_at(answer, "channel_id"), world->channels["partners"]);
  const auto account = common::parse_uuid(text_at(answer, "account_id"));
  ASSERT_TRUE(account);
  auto record = main().core->find_active_account(*account);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->managed_guest);
  EXPECT_EQ(record->email, email);
  EXPECT_EQ(record->environment.issuer.url,
            world->base() + "/guest/identity/" + common::to_string(record->company_id));
  // Checked without waiting: the account must already be online when verifyLogin answers.
  EXPECT_EQ(main().connection_of(*account), "online");
  // The service's own view: the user behind the new account has the guest role there.
  auto welcomed = world->svc.admin("GET", "/workspace");
  bool guest_role = false;
  for (const auto& u : welcomed.find("users")->as_array())
    if (u.find("id")->as_string() == common::to_string(record->user_id))
      guest_role = u.find("role")->as_string() == "guest";
  EXPECT_TRUE(guest_role);
}

TEST_F(GuestSignIn, KnownIdentitiesChooseTheAccessKey) {
  const std::string email = "guest2@partner.test";
  const Answer first = invited_sign_in(main(), email, "partners");
  ASSERT_TRUE(first.ok) << first.json;
  auto record = main().core->find_active_account(
      *common::parse_uuid(text_at(parse(first.json), "account_id")));
  ASSERT_TRUE(record);
  // The subject of a guest's record doubles as the identity id under which its access key is
  // stored.
  const common::Uuid identity = *common::parse_uuid(record->sub);
  const std::string key_name = guest_identity_key(world->base(), identity);
  const std::string key = main().secrets->get(key_name).value().value();
  // Clears the log on every call so that sent_key sees this start alone. The address is written in
  // capitals while the identity was stored in lower case, so finding the key also shows that case
  // is ignored.
  const auto start = [&](std::optional<std::string> access_key) {
    world->svc.admin("DELETE", "/log");
    JsonValue body = JsonValue::object({{"email", JsonValue("GUEST2@partner.test")}});
    if (access_key) body.set("access_key", JsonValue(*access_key));
    return main().guest(std::nullopt, "startLogin", world->sign_in_request(body));
  };
  // No value means exactly one challenge was sent and it had no key. Any other number of
  // challenges gives a text such as "sent 0", which matches no expected key and names the count in
  // the failure.
  const auto sent_key = [&]() -> std::optional<std::string> {
    const auto sent = world->bodies("/guest/challenge");
    if (sent.size() != 1u) return "sent " + std::to_string(sent.size());
    const JsonValue* k = sent[0].find("access_key");
    return k ? std::optional(k->as_string()) : std::nullopt;
  };

  // The local account and the index entry are one identity.
  ASSERT_TRUE(start(std::nullopt).ok);
  // Had they counted as two, the start would have been refused as ambiguous, as in the last step
  // of this test.
  EXPECT_EQ(sent_key(), key);
  // A key given, even empty, is sent as it is.
  (void)start("");
  // The stored key does not replace the empty one. Whether the service accepts it is not the
  // point, so the answer is dropped.
  EXPECT_EQ(sent_key(), "");
  // A stored key that is no UTF-8 text is not sent.
  ASSERT_TRUE(main().secrets->set(key_name, "\xff\xfe"));
  // The byte 0xff occurs nowhere in valid UTF-8. The start still goes ahead, only without a key.
  const Answer without = start(std::nullopt);
  ASSERT_TRUE(without.ok) << without.json;
  EXPECT_FALSE(sent_key());
  // Put back so that the following refusal is due to the second identity alone, and because the
  // main core outlives this test.
  ASSERT_TRUE(main().secrets->set(key_name, key));
  // A second identity for the address: the user must choose, nothing is sent.
  ASSERT_TRUE(remember_guest_identity(
      *main().secrets,
      {world->base(), *common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0000000000aa"), email}));
  EXPECT_EQ(start(std::nullopt).json,
            R"({"code":"VALIDATION_ERROR","message":"invalid: guest_identity_selection_required"})");
  EXPECT_TRUE(world->bodies("/guest/challenge").empty());
}

TEST_F(GuestSignIn, AccessKeyRestoresTheGuestOnAFreshCore) {
  const Answer in = invited_sign_in(main(), "guest3@partner.test", "partners");
  ASSERT_TRUE(in.ok) << in.json;
  const common::Uuid account = *common::parse_uuid(text_at(parse(in.json), "account_id"));
  const Answer key = main().guest(account, "accessKey", "{}");
  ASSERT_TRUE(key.ok) << key.json;
  const JsonValue access = parse(key.json);
  EXPECT_EQ(text_at(access, "server"), world->base());
  // The fresh core is searched by this id, as it need not give the account the same local id.
  const std::string user_id = common::to_string(main().core->find_active_account(account)->user_id);

  // Starts with no accounts and no secrets, so all it learns about the guest comes through the
  // access key.
  CoreUnderTest fresh("fresh", {});
  ASSERT_TRUE(fresh.failure.empty()) << fresh.failure;
  const Answer restored = fresh.guest(
      std::nullopt, "bootstrap",
      compact(JsonValue::object(
          {{"server", JsonValue(text_at(access, "server"))},
           {"request", JsonValue::object({{"access_key", JsonValue(text_at(access, "access_key"))}})}})));
  EXPECT_EQ(restored, (Answer{true, R"({"restored":true})"}));
  const auto sent = world->bodies("/guest/bootstrap");
  ASSERT_FALSE(sent.empty());
  // A core without accounts has no users to report.
  EXPECT_EQ(compact(*sent[0].find("known_users")), "[]");
  auto record = fresh.record_of_user(user_id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->managed_guest);
  EXPECT_EQ(record->company_color, "#2563EB");
  // Unlike after verifyLogin, the connection is waited for here.
  EXPECT_TRUE(wait_for([&] { return fresh.connection_of(record->id) == "online"; }));
}

TEST_F(GuestSignIn, TheBootstrapTaskPassesOverWhatItCannotUse) {
  const Answer in = invited_sign_in(main(), "guest5@partner.test", "partners");
  ASSERT_TRUE(in.ok) << in.json;
  const common::Uuid account = *common::parse_uuid(text_at(parse(in.json), "account_id"));
  const JsonValue access = parse(main().guest(account, "accessKey", "{}").json);
  const auto record = main().core->find_active_account(account);
  ASSERT_TRUE(record);

  CoreUnderTest fresh("task", {});
  ASSERT_TRUE(fresh.failure.empty()) << fresh.failure;
  const common::Uuid unreadable = *common::parse_uuid("01890f3e-7a5b-7c3d-8e9f-0000000000cc");
  // One hint has a server that is no URL, one has a key that cannot be read, and one is complete.
  // The usable one is remembered last, to show that the others do not end the run.
  for (const GuestHint& hint : {GuestHint{"not a service", unreadable, "x@partner.test"},
                                GuestHint{world->base(), unreadable, "y@partner.test"},
                                GuestHint{world->base(), *common::parse_uuid(record->sub),
                                          "guest5@partner.test"}})
    ASSERT_TRUE(remember_guest_identity(*fresh.secrets, hint));
  ASSERT_TRUE(fresh.secrets->set(guest_identity_key(world->base(), unreadable), "\xff\xfe"));
  ASSERT_TRUE(fresh.secrets->set(guest_identity_key(world->base(), *common::parse_uuid(record->sub)),
                                 text_at(access, "access_key")));
  // The test spawns the task directly, so it raises the running flag itself; the check after the
  // run shows that the task lowers it.
  fresh.core->guest_state().bootstrap_running.store(true);
  // The future blocks this thread until the task is done and rethrows an exception from it. That
  // works because the core's executor runs on other threads.
  boost::asio::co_spawn(fresh.core->executor(), guest_bootstrap_task(fresh.core),
                        boost::asio::use_future)
      .get();
  EXPECT_FALSE(fresh.core->guest_state().bootstrap_running.load());
  // One request for three hints: the two unusable ones were dropped before anything was sent.
  EXPECT_EQ(world->bodies("/guest/bootstrap").size(), 1u);
  EXPECT_TRUE(fresh.record_of_user(common::to_string(record->user_id)));
}

TEST_F(GuestSignIn, AcceptWithAManagedGuestSendsNoIdentityToken) {
  const Answer in = invited_sign_in(main(), "guest4@partner.test", "partners");
  ASSERT_TRUE(in.ok) << in.json;
  const common::Uuid account = *common::parse_uuid(text_at(parse(in.json), "account_id"));
  // A second invitation, to another channel, for a guest who already has an account here.
  const std::string token = world->invite("guest4@partner.test", "secret");
  world->svc.admin("DELETE", "/log");
  // The caller supplies a token and a device of its own; the checks below show that neither is
  // passed on. The token is sent as an explicit null, and the device is the core's description of
  // itself.
  const Answer accepted = main().guest(
      account, "accept",
      fmt::format(R"({{"request":{{"invitation":"{}","identity_token":"mine","device":1}}}})", token));
  ASSERT_TRUE(accepted.ok) << accepted.json;
  const auto sent = world->bodies("/guests/accept");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].find("identity_token") && sent[0].find("identity_token")->is_null());
  EXPECT_EQ(text_at(*sent[0].find("device"), "name"), "test desk");
  const JsonValue answer = parse(accepted.json);
  // The guest keeps its account and gains the channel; no second account is made.
  EXPECT_EQ(text_at(answer, "account_id"), common::to_string(account));
  EXPECT_EQ(text_at(answer, "channel_id"), world->channels["secret"]);
}

// Alice signed in at the company's identity provider: her acceptance carries the provider's
// access token for her address, which the service checks with the provider before it answers.
TEST_F(GuestSignIn, AcceptWithAMemberSendsItsProvidersAccessToken) {
  talvenor::testing::ProviderPeer idp(world->svc);
  ASSERT_TRUE(idp.ok());
  const std::string refresh = idp.refresh_token("alice");
  ASSERT_FALSE(refresh.empty());
  state::AccountRecord alice = *main().core->find_active_account(world->accounts["alice"]);
  alice.environment.issuer = idp.issuer_url();
  // The device id is part of the name the refresh token is stored under, so it must be set before
  // credential_key is called for the new core.
  alice.device_id.bytes[15] = 0x44;
  CoreUnderTest member(
      "member", {alice},
      {{account::credential_key(false, alice.environment.issuer, alice.sub, alice.device_id),
        refresh}});
  ASSERT_TRUE(member.failure.empty()) << member.failure;
  // The session still uses "token-alice"; the refresh token only matters for the acceptance.
  ASSERT_TRUE(wait_for([&] { return member.connection_of(alice.id) == "online"; }));

  const std::string token = world->invite("alice.partner@partner.test", "partners");
  world->svc.admin("DELETE", "/log");
  const Answer accepted = member.guest(
      alice.id, "accept",
      fmt::format(R"({{"request":{{"invitation":"{}","identity_token":null}}}})", token));
  ASSERT_TRUE(accepted.ok) << accepted.json;
  const auto sent = world->bodies("/guests/accept");
  ASSERT_EQ(sent.size(), 1u);
  const std::string identity = text_at(sent[0], "identity_token");
  EXPECT_FALSE(identity.empty());
  // The session token for the service must not be sent in place of the provider's token.
  EXPECT_NE(identity, "token-alice");
  const JsonValue answer = parse(accepted.json);
  EXPECT_EQ(text_at(answer, "channel_id"), world->channels["partners"]);
  auto guest = member.core->find_active_account(
      *common::parse_uuid(text_at(answer, "account_id")));
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->managed_guest);
  EXPECT_EQ(guest->email, "alice@acme.test");
  EXPECT_NE(guest->user_id, alice.user_id);
}

TEST_F(GuestSignIn, UiContext) {
  CoreUnderTest empty("empty", {});
  ASSERT_TRUE(empty.failure.empty()) << empty.failure;
  // Without a waiting link the "invitation" key is left out altogether, even when asked to consume
  // one.
  EXPECT_EQ(empty.ui_context(true), R"({"accounts":[],"active_id":null,"pending_login":null})");
  empty.shell.invitation = "talvenor:/guest#link=x";
  // Without consuming, the link is neither shown nor used up, so the next call can still take it.
  // That call hands it out once, and the one after finds nothing.
  EXPECT_EQ(empty.ui_context(false), R"({"accounts":[],"active_id":null,"pending_login":null})");
  EXPECT_EQ(empty.ui_context(true),
            R"({"accounts":[],"active_id":null,"invitation":"talvenor:/guest#link=x","pending_login":null})");
  EXPECT_EQ(empty.ui_context(true), R"({"accounts":[],"active_id":null,"pending_login":null})");

  // Gina's lease ended a second ago: she is left out before any sync removes her.
  auto& core = *main().core;
  const common::Uuid gina = world->accounts["gina"];
  // Taken from the core's own clock, against which the lease is set 1'000'000 microseconds in the
  // past.
  const common::Timestamp now = core.now();
  // The main core is shared, so its leases are saved here and put back right after the context is
  // read, before an assertion can leave the test early.
  const auto kept = core.local_prefs().guest_leases;
  core.change_prefs([&](manager::LocalPrefs& p) {
    p.guest_leases[gina] = {{}, common::Timestamp{now.micros - 1'000'000}, {}};
  });
  const JsonValue context = parse(main().ui_context(false));
  core.change_prefs([&](manager::LocalPrefs& p) { p.guest_leases = kept; });
  const auto& accounts = context.find("accounts")->as_array();
  // Alice and carol at least; guests installed by earlier tests may follow them.
  ASSERT_GE(accounts.size(), 2u);
  EXPECT_EQ(compact(accounts[0]),
            fmt::format(R"({{"access_until":null,"company_name":"Acme","connection":"online","email":"alice@acme.test","guest":false,"id":"{}","name":"alice","server":"{}"}})",
                        common::to_string(world->accounts["alice"]), world->base()));
  for (const JsonValue& a : accounts) EXPECT_NE(text_at(a, "id"), common::to_string(gina));
  const auto active = core.current_account();
  // With no current account the context holds null, which text_at turns into "".
  EXPECT_EQ(text_at(context, "active_id"), active ? common::to_string(*active) : "");
}

}  // namespace
}  // namespace talvenor::features::guests
