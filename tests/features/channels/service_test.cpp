// The channel commands end to end: the real runtime of the seeded user signed in through its
// account files, the commands driven through the dispatcher, the reference service as the peer
// and its log as the witness of what was sent.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/client_core_adapter.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/harness.hpp"
#include "codec/json_value.hpp"
#include "common/unicode.hpp"
#include "features/channels/sidebar.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "net/secret_store.hpp"
#include "support/reference_service.hpp"
#include "support/sink_gate.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::channels {
namespace {

using namespace std::chrono_literals;
using bridge::testing::Answer;

// One request as the service recorded it. A body that was never sent stays nullopt, which the
// tests tell apart from an empty one.
struct Logged {
  std::string method, path, query;
  std::optional<std::string> body;
  unsigned status = 0;
  codec::JsonValue headers;
  // A missing header and an empty one both give "". The name is looked up exactly as passed, and
  // the tests pass it in lower case.
  std::string header(const std::string& name) const {
    const auto* h = headers.find(name);
    return h ? h->as_string() : std::string();
  }
};

// The service, the account's files and the running core, shared by the tests of this program.
struct World {
  // Declared first and therefore destroyed last, so the service is still there while the core is
  // being taken down.
  talvenor::testing::ReferenceService svc{{"--seed", "small"}};
  std::filesystem::path dir;
  std::shared_ptr<manager::ClientCore> core;
  ::talvenor::testing::SinkGate gate;
  std::shared_ptr<bridge::Core> adapter;
  // The dispatcher reaches the core through this slot: each invoke passes its address to a new
  // Bridge.
  bridge::CoreSlot slot;
  common::Uuid account;
  std::map<std::string, std::string> users;     // seeded key ("alice") -> id text
  std::map<std::string, std::string> channels;  // seeded name or "dm"/"group" -> id text
  // Empty means that the set-up worked. A constructor cannot end a test with an ASSERT, so it
  // leaves the reason here and SetUp() turns it into a test failure.
  std::string failure;

  // Guards the events list. The sink appends under it and the waiting test reads under it, with
  // the condition variable waking the test after each append.
  std::mutex mutex;
  std::condition_variable changed;
  // Events are only appended, never removed, so an index taken from event_count() stays a valid
  // starting point for a later search.
  std::vector<views::CoreEvent> events;

  // Brings up the service, writes the account's files, starts the core on them and waits until it
  // is usable. When the service or the core fails to start it returns early, leaving the core
  // unset, so nothing may use the core before the failure text has been checked.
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
      const std::string kind = c.find("kind")->as_string();
      // Conversations have no name, whether the field is missing or null, so their kind serves as
      // the key. Two unnamed channels of one kind would share a key and the later one would win,
      // so this relies on the seed having one of each.
      const std::string key = name && !name->is_null() ? name->as_string() : kind;
      channels[key] = c.find("id")->as_string();
    }
    // The process id keeps test programs running side by side out of each other's files. Ids are
    // reused over time, so what an earlier run may have left under the same name is removed first.
    dir = std::filesystem::temp_directory_path() /
          ("talvenor-channels-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    state::AccountRecord r;
    r.id.bytes[15] = 1;
    account = r.id;
    r.email = "alice@acme.test";
    r.display_name = "Alice";
    r.company_name = "Acme";
    r.company_color = "#123456";
    // One reference service plays both parts, the issuer of the sign-in and the service itself.
    r.environment.issuer = *net::validate_service_url(svc.base_url());
    r.environment.talvenor = *net::validate_service_url(svc.base_url());
    r.user_id = *common::parse_uuid(users["alice"]);
    r.sub = "alice";
    // The session secret and the account list must be on disk before start_core(). The core is
    // given only the directory and the secret store, never the record, so it has to find the
    // signed-in account there by itself.
    auto secrets = std::make_shared<net::FileSecretStore>(dir / "secrets");
    if (!secrets->set(manager::session_key(r.id), "token-alice")) failure = "no secret";
    std::vector<state::AccountRecord> records{r};
    (void)manager::JsonFile::replace_file(dir / "accounts.json",
                                          state::format_accounts_json(records));
    manager::CoreConfig config;
    config.data_dir = dir;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets;
    // The sink captures this object and writes to its members, so it must not run once they are
    // gone. The gate around it is what the destructor shuts for that reason.
    auto started = manager::start_core(config, gate.sink([this](views::CoreEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      changed.notify_all();
    }));
    if (!started) {
      failure = state::fmt_core_error(started.error());
      return;
    }
    core = *started;
    adapter = bridge::adapt_client_core(core);
    // Commands find no core through the slot until this point, so it has to come before the first
    // invoke.
    slot.set(adapter);
    // Online with the seeded channels known.
    const common::Uuid general = *common::parse_uuid(channels["general"]);
    if (!wait_for([&] {
          bool known = false;
          // Both conditions are read under one shared lock and so belong to the same moment. The
          // flag starts as false, so an account that is not visited counts as not ready and the
          // wait goes on.
          core->visit_entry(account, [&](const manager::AccountEntry& e) {
            std::shared_lock lock(e.runtime_state->lock);
            known = e.runtime_state->value.connection == state::ConnectionState::Online &&
                    e.runtime_state->value.channels.contains(general);
          });
          return known;
        })) {
      failure = "the account did not come online";
    }
  }
  // The order matters. The gate is shut first because the sink uses this object, then the slot is
  // emptied so that no command can reach the core. Both owners, the adapter and the core pointer,
  // are released next, and the directory is removed last, when the core no longer needs its files.
  ~World() {
    gate.shut();
    slot.set(nullptr);
    adapter.reset();
    core.reset();
    std::filesystem::remove_all(dir);
  }

  template <class F>
  bool wait_for(F done) {
    return talvenor::testing::eventually(std::move(done));
  }
  // Waits for a "channelChanged" of the channel after the first `seen` events.
  bool channel_changed_after(std::size_t seen, const std::string& channel) {
    const common::Uuid id = *common::parse_uuid(channel);
    std::unique_lock lock(mutex);
    // The search starts at the given index rather than at the moment of the call, so an event that
    // arrived between the command and this wait still counts. The condition is checked before
    // sleeping, hence no wake-up can be missed. After 20 seconds without a match the result is
    // false.
    return changed.wait_for(lock, 20s, [&] {
      for (std::size_t i = seen; i < events.size(); ++i) {
        if (auto* c = std::get_if<views::event::ChannelChanged>(&events[i].value)) {
          if (c->channel_id == id) return true;
        }
      }
      return false;
    });
  }
  // Take the count before sending the command. Taken afterwards, it could already include the
  // awaited event, and the wait would run out.
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }

  // Asks the service for its log anew on each call, so a result held by a test does not grow with
  // later requests. The method and path must be present in an entry; the other fields keep their
  // defaults when missing.
  std::vector<Logged> log() {
    std::vector<Logged> out;
    for (const codec::JsonValue& e : svc.log_of("http")) {
      Logged r;
      r.method = e.find("method")->as_string();
      r.path = e.find("path")->as_string();
      if (const auto* q = e.find("query")) r.query = q->as_string();
      if (const auto* b = e.find("body")) r.body = b->as_string();
      if (const auto* s = e.find("status")) r.status = static_cast<unsigned>(s->as_u64());
      if (const auto* h = e.find("headers")) r.headers = *h;
      out.push_back(std::move(r));
    }
    return out;
  }
  // Keeps the log's order, so back() is the latest matching request. The path must match exactly
  // and carries no query, which is held in a field of its own.
  std::vector<Logged> requests(const std::string& method, const std::string& path) {
    auto all = log();
    std::erase_if(all, [&](const Logged& r) { return r.method != method || r.path != path; });
    return all;
  }
};

// One instance serves the whole suite, so channels, memberships and logged requests left by one
// test are seen by the next ones.
World* world = nullptr;

// Drives the commands through the dispatcher and compares three views of the outcome: the answer,
// the state the core holds and the requests the service logged. Tests share the world, so each one
// counts requests relative to its own start or looks at paths that no other test has used.
class ChannelsAgainstTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    // Clearing the pointer lets SetUpTestSuite() build a new world if the suite is repeated in the
    // same process.
    delete world;
    world = nullptr;
  }
  // A fatal failure here keeps the test body from running, which matters because the bodies use
  // the core without checking it.
  void SetUp() override { ASSERT_TRUE(world->failure.empty()) << world->failure; }

  // One invoke through the dispatcher, run to its answer.
  Answer invoke(std::string_view name, const std::string& args) {
    // The recorder and the context live for one call only, so answers from different commands
    // cannot mix.
    bridge::testing::Recorder rec;
    boost::asio::io_context io;
    {
      // The resolver and the bridge end with this block, before the context runs. Work that the
      // command leaves for later therefore cannot lean on these two objects.
      bridge::Resolver r = rec.resolver();
      bridge::Bridge b{&world->slot, nullptr, io.get_executor()};
      // The arguments are pasted in as they are, so callers must pass a complete JSON object with
      // its text already escaped.
      EXPECT_TRUE(bridge::dispatch(b, name, R"({"args":)" + args + "}", r)) << name;
    }
    // Returns when the context has no work left, which is why the answer can be read directly
    // afterwards without a wait.
    io.run();
    // A command must answer exactly once. If it did not, the failure is recorded and an empty
    // answer is returned, so that the caller does not read from an empty list.
    EXPECT_EQ(rec.answers->size(), 1u) << name;
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
  std::string account_text() const { return common::to_string(world->account); }
  // Doubled braces are how fmt writes a literal brace; only the single pairs are filled in.
  std::string channel_args(const std::string& channel) const {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", account_text(), channel);
  }
  // Built afresh from the core on every call, so it shows the state at that moment. The error is
  // formatted only when the check fails, because gtest evaluates the streamed text just then.
  SidebarView sidebar() {
    auto v = build_sidebar(*world->core, world->account);
    EXPECT_TRUE(v) << state::fmt_core_error(v.error());
    return v ? *v : SidebarView{};
  }
  // The section kind and title the channel's row stands in (not the unread section), or "".
  std::string row_place(const std::string& channel) {
    const common::Uuid id = *common::parse_uuid(channel);
    for (const auto& s : sidebar().sections) {
      // A row found there would hide the section in which the channel is filed, and the place
      // would change with unread messages.
      if (s.kind == SidebarSectionKind::Unread) continue;
      for (const auto& item : s.items) {
        if (item.channel_id != id) continue;
        // The enum value is the index into its table of names. A channel in the section " Work "
        // gives "custom[ Work ]", and an archived one among the channels gives "channels
        // archived".
        std::string place(
            codec::EnumTraits<SidebarSectionKind>::names[static_cast<std::size_t>(s.kind)]);
        if (s.title) place += "[" + *s.title + "]";
        return place + (item.archived ? " archived" : "");
      }
    }
    return "";
  }
  // The answer is a JSON string, so cutting the first and last character removes the quotes. That
  // is enough because an id holds nothing that needs unescaping. A failed or too short answer
  // gives "", which callers can check.
  std::string id_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok || a.json.size() < 2) return "";
    return a.json.substr(1, a.json.size() - 2);
  }
  // The channel as the service answers the user, fetched by the test itself.
  state::Result<model::rest::ChannelView> service_view(const std::string& channel) {
    // Goes past the dispatcher and the state held by the core, so it can show a difference between
    // that state and the service. The coroutine runs on the core's executor while this thread
    // blocks in get(), which also keeps the client alive until the request has finished.
    auto api = manager::account_rest_client(*world->core, world->account);
    if (!api) return std::unexpected(api.error());
    return boost::asio::co_spawn(world->core->executor(),
                                 engine::get_json<model::rest::ChannelView>(
                                     *api, "/channels/" + channel),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(ChannelsAgainstTheService, CreateUpdateArchiveFileAndLeaveAChannel) {
  // The name has outer spaces, a mark and capitals on purpose: the body checked below shows that
  // the normalized form is what goes over the wire.
  const Answer made = invoke("core_create_channel",
                             fmt::format(R"({{"accountId":"{}","input":{{"name":" #Release-Notes ",)"
                                         R"("private":false}}}})",
                                         account_text()));
  const std::string id = id_of(made);
  ASSERT_FALSE(id.empty());
  auto posts = world->requests("POST", "/api/v1/channels");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().body, R"({"kind":"public","name":"release-notes"})");
  // The answer came after the runtime took the channel.
  EXPECT_EQ(row_place(id), "channels");
  // With the membership the service answered: the creator manages the channel.
  const Answer details = invoke("core_channel", channel_args(id));
  EXPECT_TRUE(details.ok) << details.json;
  EXPECT_NE(details.json.find(R"("role":"manager","canManage":true,)"), std::string::npos)
      << details.json;

  // A topic of spaces clears it, then the channel is fetched again.
  ASSERT_EQ(invoke("core_update_channel",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","topic":"Notes"}})",
                               account_text(), id)),
            (Answer{true, "null"}));
  // The topic was set to "Notes" just before, as clearing a topic that was never there would prove
  // nothing.
  ASSERT_EQ(invoke("core_update_channel",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","topic":"  "}})",
                               account_text(), id)),
            (Answer{true, "null"}));
  // The log runs from oldest to newest, so searching from the back finds the PATCH that cleared
  // the topic and not the one that set it.
  auto all = world->log();
  auto patch = std::find_if(all.rbegin(), all.rend(), [&](const Logged& r) {
    return r.method == "PATCH" && r.path == "/api/v1/channels/" + id;
  });
  ASSERT_NE(patch, all.rend());
  EXPECT_EQ(patch->body, R"({"topic":""})");
  // Then the channel is fetched again (the runtime's own requests may come in between).
  EXPECT_TRUE(std::any_of(all.rbegin(), patch, [&](const Logged& r) {
    // In the reversed log, the range from rbegin() up to the PATCH holds just the requests logged
    // after it. A GET made before the change does not count.
    return r.method == "GET" && r.path == "/api/v1/channels/" + id;
  }));
  // The empty text that was sent is held as no topic at all. The lock is needed because the
  // runtime may change its state while the test reads it, and at() throws if the channel is not
  // there.
  world->core->visit_entry(world->account, [&](const manager::AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    const auto& r = e.runtime_state->value.channels.at(*common::parse_uuid(id));
    EXPECT_EQ(r.topic, std::nullopt);
  });

  // Archiving leaves the row in its section and only marks it.
  ASSERT_EQ(invoke("core_archive_channel",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","archived":true}})",
                               account_text(), id)),
            (Answer{true, "null"}));
  EXPECT_EQ(row_place(id), "channels archived");
  ASSERT_EQ(invoke("core_archive_channel",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","archived":false}})",
                               account_text(), id)),
            (Answer{true, "null"}));
  // Bringing a channel back has its own path. The channel was created in this test, so exactly one
  // such request can exist.
  EXPECT_EQ(world->requests("POST", "/api/v1/channels/" + id + "/unarchive").size(), 1u);
  EXPECT_EQ(row_place(id), "channels");

  // Filed under " Work " once the runtime has applied it, then back among the channels.
  std::size_t seen = world->event_count();
  // The section is passed as a piece of JSON with its leading comma, or as "" to leave the key
  // out. The other settings are sent every time, so the command always receives the full set.
  auto membership = [&](const std::string& section) {
    return R"({"accountId":")" + account_text() + R"(","channelId":")" + id +
           R"(","settings":{"notify":"all","muted":false,"hidden":false)" + section + "}}";
  };
  ASSERT_EQ(invoke("core_set_membership",
                   membership(R"(,"sidebarSection":" Work ")")),
            (Answer{true, "null"}));
  // The place is read only after the event, since the command's answer is not taken as proof that
  // the sidebar already shows the change.
  ASSERT_TRUE(world->channel_changed_after(seen, id));
  EXPECT_EQ(row_place(id), "custom[ Work ]");
  // The outer spaces of the section survive both on the wire and in the sidebar.
  EXPECT_EQ(world->requests("PUT", "/api/v1/channels/" + id + "/membership").back().body,
            R"({"notify":"all","muted":false,"hidden":false,"sidebar_section":" Work "})");
  // The count must be taken again. With the old one, the event of the first change would satisfy
  // the second wait at once, and the place could be read too early.
  seen = world->event_count();
  // Leaving the section out is what takes the channel out of it; there is no separate command for
  // that here.
  ASSERT_EQ(invoke("core_set_membership", membership("")),
            (Answer{true, "null"}));
  ASSERT_TRUE(world->channel_changed_after(seen, id));
  EXPECT_EQ(row_place(id), "channels");
  // The service's copy agrees: a reload would not bring the section back.
  auto view = service_view(id);
  ASSERT_TRUE(view) << state::fmt_core_error(view.error());
  // The membership is optional, so it is checked before it is read on the next line.
  ASSERT_TRUE(view->membership);
  EXPECT_EQ(view->membership->sidebar_section, std::nullopt);

  // No event is awaited here: the row must be gone by the time the command answers.
  ASSERT_EQ(invoke("core_leave_channel", channel_args(id)), (Answer{true, "null"}));
  EXPECT_EQ(row_place(id), "");
}

}  // namespace
}  // namespace talvenor::features::channels

namespace talvenor::features::channels {
namespace {

// Failures are recorded without ending the test, and an answer that cannot be parsed becomes a
// default value. What the caller then reads from it may fail in turn, so the first message is the
// one to look at.
codec::JsonValue parsed(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.json;
  auto v = codec::parse_json_value(a.json);
  EXPECT_TRUE(v) << a.json;
  return v ? std::move(*v) : codec::JsonValue{};
}

TEST_F(ChannelsAgainstTheService, BrowseJoinAndDetails) {
  // The query is pasted in without escaping, so it must not contain quotes or backslashes.
  auto browse = [&](const std::string& query) {
    return R"({"accountId":")" + account_text() + R"(","query":")" + query + R"("})";
  };
  ASSERT_TRUE(invoke("core_browse_channels", browse("x y")).ok);
  // The space has to be percent-encoded, so "x y" arrives as "x%20y".
  EXPECT_EQ(world->requests("GET", "/api/v1/channels/browse").back().query,
            "?limit=100&archived=true&q=x%20y");

  // A 429 asking for 200 ms is waited out and sent again.
  world->svc.admin("POST", "/script",
                   R"({"route":"GET /api/v1/channels/browse","retry_after_ms":200})");
  // Counted after the reply is scripted but before the command, so the two attempts stand at known
  // places in the log. If one request was there before, gets[1] is the 429 and gets[2] the repeat
  // that succeeds.
  const std::size_t before = world->requests("GET", "/api/v1/channels/browse").size();
  const auto page = parsed(invoke("core_browse_channels", browse("  ")));
  auto gets = world->requests("GET", "/api/v1/channels/browse");
  // Exactly two more requests: the refused one and a single repeat. This must be an ASSERT,
  // because the next lines index into the list.
  ASSERT_EQ(gets.size(), before + 2);
  EXPECT_EQ(gets[before].status, 429u);
  EXPECT_EQ(gets[before + 1].status, 200u);
  // A query of spaces counts as none, so the q parameter is left out instead of being sent empty.
  EXPECT_EQ(gets[before + 1].query, "?limit=100&archived=true");
  EXPECT_EQ(page.find("accountId")->as_string(), account_text());
  std::vector<std::string> names;
  std::map<std::string, bool> joined;
  for (const auto& c : page.find("channels")->as_array()) {
    names.push_back(c.find("name")->as_string());
    // names.back() is the name added on the line before, so list and map are filled from the same
    // entry.
    joined[names.back()] = c.find("joined")->as_bool();
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << fmt::format("{}", fmt::join(names, ","));
  // Checked first because operator[] would add a missing name with the value false, and the test
  // for "lobby" would then pass without the channel having been listed.
  ASSERT_TRUE(joined.contains("lobby") && joined.contains("general"));
  EXPECT_FALSE(joined["lobby"]);
  EXPECT_TRUE(joined["general"]);

  // Unknown to the runtime until joined; found right after the join answers.
  const std::string lobby = world->channels["lobby"];
  // Being listed by the browse command does not make a channel known to the runtime, so its
  // details are still refused.
  EXPECT_EQ(invoke("core_channel", channel_args(lobby)),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: unknown channel"})"}));
  ASSERT_EQ(invoke("core_join_channel", channel_args(lobby)), (Answer{true, "null"}));
  const auto join = world->requests("POST", "/api/v1/channels/" + lobby + "/join");
  ASSERT_EQ(join.size(), 1u);
  // The join is a POST with no body at all, not an empty object, and so it must not announce a
  // content type either.
  EXPECT_EQ(join[0].body, std::nullopt);
  EXPECT_EQ(join[0].header("content-type"), "");
  // Read right after the join without waiting for an event, so the command may answer only once
  // the channel is in the runtime.
  const auto details = parsed(invoke("core_channel", channel_args(lobby)));
  EXPECT_EQ(details.find("label")->as_string(), "lobby");
  EXPECT_EQ(details.find("kind")->as_string(), "public");
  EXPECT_EQ(row_place(lobby), "channels");

}

TEST_F(ChannelsAgainstTheService, ConversationsAndNewChannels) {
  const std::string& bob = world->users["bob"];
  const std::string& carol = world->users["carol"];
  const std::string& alice = world->users["alice"];
  // The people are passed as a ready JSON list without its brackets, so a test can repeat ids or
  // include the user.
  auto open = [&](const std::string& people) {
    return R"({"accountId":")" + account_text() + R"(","people":[)" + people + "]}";
  };
  const std::size_t posts = world->requests("POST", "/api/v1/channels").size();
  // Bob twice and the user herself come down to Bob alone, and a conversation with him is already
  // in the seed. It is found without asking the service, as the unchanged count of POST requests
  // shows.
  EXPECT_EQ(id_of(invoke("core_open_conversation",
                         open(fmt::format(R"("{}","{}","{}")", bob, alice, bob)))),
            world->channels["dm"]);
  EXPECT_EQ(world->requests("POST", "/api/v1/channels").size(), posts);

  // With two other people the request is sent although the seed has this group, and the service
  // answers with the id of the existing one. The members leave out the user and keep the given
  // order.
  EXPECT_EQ(id_of(invoke("core_open_conversation",
                         open(fmt::format(R"("{}","{}")", bob, carol)))),
            world->channels["group"]);
  EXPECT_EQ(world->requests("POST", "/api/v1/channels").back().body,
            fmt::format(R"({{"kind":"group","members":["{}","{}"]}})", bob, carol));

  // Taking out the user leaves nobody, which falls below the lower limit of one.
  EXPECT_EQ(invoke("core_open_conversation",
                   open(fmt::format(R"("{}")", alice))),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: a conversation has )"
                           R"(one to eight other people"})"}));

  auto create = [&](const std::string& name, const std::string& is_private) {
    return R"({"accountId":")" + account_text() + R"(","input":{"name":")" + name +
           R"(","private":)" + is_private + "}}";
  };
  // "General" is lower-cased to "general", which the seed already has. The clash is reported by
  // code, so the test looks for the code and leaves the message open.
  const auto taken = invoke("core_create_channel", create("General", "false"));
  EXPECT_FALSE(taken.ok);
  EXPECT_NE(taken.json.find(R"("code":"NAME_TAKEN")"), std::string::npos) << taken.json;
  world->svc.admin("POST", "/script",
                   R"({"route":"POST /api/v1/channels","status":403,)"
                   R"("error":{"code":"FORBIDDEN","message":"not for you"}})");
  // An error in the service's own form keeps its code, and its message is passed on with a prefix.
  EXPECT_EQ(invoke("core_create_channel", create("fresh", "true")),
            (Answer{false, R"({"code":"FORBIDDEN","message":"server: Forbidden: not for you"})"}));
  world->svc.admin("POST", "/script",
                   R"({"route":"POST /api/v1/channels","status":500,"body":"oops"})");
  // A 500 whose body is not such an error gets a general code instead. Only the status reaches the
  // message; the text "oops" does not.
  EXPECT_EQ(invoke("core_create_channel", create("fresh", "true")),
            (Answer{false, R"({"code":"UPSTREAM_UNAVAILABLE","message":"network: HTTP 500"})"}));

  // A bad name is refused before anything, even for an unknown account.
  const std::size_t now_posts = world->requests("POST", "/api/v1/channels").size();
  // Both the name and the account are bad here, and the name error wins. That fixes the order of
  // the checks: input first, account second.
  EXPECT_EQ(invoke("core_create_channel",
                   R"({"accountId":"00000000-0000-0000-0000-000000000009",)"
                   R"("input":{"name":"Café","private":false}})"),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: has an invalid format"})"}));
  // The same account with a good name gets past the first check, so the account error becomes
  // visible.
  EXPECT_EQ(invoke("core_create_channel",
                   R"({"accountId":"00000000-0000-0000-0000-000000000009",)"
                   R"("input":{"name":"fine","private":false}})"),
            (Answer{false, R"({"code":"NOT_FOUND","message":"unknown account"})"}));
  // Neither of the two refusals may have reached the service.
  EXPECT_EQ(world->requests("POST", "/api/v1/channels").size(), now_posts);

  // A private channel with a blank topic and no members: neither key is sent.
  const std::string made = id_of(invoke(
      "core_create_channel",
      R"({"accountId":")" + account_text() + R"(","input":{"name":"hush","topic":"  ","private":true}})"));
  EXPECT_EQ(world->requests("POST", "/api/v1/channels").back().body,
            R"({"kind":"private","name":"hush"})");
  // A private channel stands in the same section as the public ones.
  EXPECT_EQ(row_place(made), "channels");
}

TEST_F(ChannelsAgainstTheService, MembersListedAddedAndRemoved) {
  const std::string& general = world->channels["general"];
  const auto list = parsed(invoke("core_channel_members", channel_args(general)));
  EXPECT_EQ(list.find("channelId")->as_string(), general);
  const auto& members = list.find("members")->as_array();
  ASSERT_GE(members.size(), 4u);
  // The user comes first whatever the name, so this row is checked apart from the sorted rest.
  EXPECT_EQ(members[0].find("user")->find("id")->as_string(), world->users["alice"]);
  EXPECT_TRUE(members[0].find("user")->find("isMe")->as_bool());
  EXPECT_EQ(members[0].find("role")->as_string(), "manager");
  // Starts at index 1 to skip the user. Names are lower-cased before comparing, as the order
  // ignores case and a plain comparison would put capitals first.
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < members.size(); ++i) {
    rest.push_back(common::to_lower(members[i].find("user")->find("name")->as_string()));
  }
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(list.find("total")->as_u64(), members.size());
  EXPECT_EQ(world->requests("GET", "/api/v1/channels/" + general + "/members").back().query,
            "?limit=200");

  const std::string& secret = world->channels["secret"];
  // The number is padded with zeros to twelve digits, so every id has the right shape and differs
  // from the others: the last group ends in 0 for the first, 1 for the second and so on.
  auto ids = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format(R"("00000000-0000-4000-8000-{:012}")", i));
    return fmt::format("{}", fmt::join(out, ","));
  };
  auto add = [&](int n) {
    return R"({"accountId":")" + account_text() + R"(","channelId":")" + secret +
           R"(","users":[)" + ids(n) + "]}";
  };
  const std::string path = "/api/v1/channels/" + secret + "/members";
  // 101 is the first count above the limit. The refusal must come before any request, which the
  // empty log for this path confirms.
  EXPECT_EQ(invoke("core_add_members", add(101)),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: add one to a )"
                           R"(hundred people"})"}));
  EXPECT_TRUE(world->requests("POST", path).empty());
  (void)invoke("core_add_members", add(100));  // the service decides
  const auto added = world->requests("POST", path);
  // A hundred people go out in one request, not in several smaller ones, with the ids in the given
  // order.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].body, R"({"users":[)" + ids(100) + "]}");
  EXPECT_EQ(added[0].header("content-type"), "application/json");

  const std::string& carol = world->users["carol"];
  ASSERT_EQ(invoke("core_remove_member",
                   R"({"accountId":")" + account_text() + R"(","channelId":")" + secret +
                       R"(","userId":")" + carol + R"("})"),
            (Answer{true, "null"}));
  // The newest matching request is searched for from the back, so that the check below can look at
  // what came after it.
  auto all = world->log();
  auto removed = std::find_if(all.rbegin(), all.rend(), [&](const Logged& r) {
    return r.method == "DELETE" && r.path == path + "/" + carol;
  });
  ASSERT_NE(removed, all.rend());
  // Then the channel is fetched again (the runtime's own requests may come in between).
  EXPECT_TRUE(std::any_of(all.rbegin(), removed, [&](const Logged& r) {
    // Only requests newer than the DELETE are searched, so an earlier fetch of the channel cannot
    // pass for the one that follows the removal.
    return r.method == "GET" && r.path == "/api/v1/channels/" + secret;
  }));
}

// Last: looks back over every request the tests above made.
TEST_F(ChannelsAgainstTheService, EveryRequestCarriesTheBearerAndGuestSupport) {
  // Counts the requests checked, for the lower bound at the end.
  std::size_t seen = 0;
  for (const Logged& r : world->log()) {
    // This covers every logged request under the channels path, including those the runtime sent
    // on its own and not only those a command caused.
    if (!r.path.starts_with("/api/v1/channels")) continue;
    ++seen;
    const std::string at = r.method + " " + r.path;
    // The log shows this fixed text where the token was, so the check proves that one was sent but
    // not which.
    EXPECT_EQ(r.header("authorization"), "Bearer (set)") << at;
    EXPECT_EQ(r.header("x-talvenor-guest-support"), "1") << at;
    // The comparison works both ways: a request with a body must name its content type, and one
    // without a body must not.
    EXPECT_EQ(r.header("content-type").empty(), !r.body.has_value()) << at;
    if (r.method == "GET") {
      EXPECT_EQ(r.header("accept"), "application/json") << at;
    }
  }
  // Without this bound the loop would pass on an empty log. The test therefore depends on the
  // earlier ones having run in the same process and does not stand alone.
  EXPECT_GT(seen, 20u);
}

}  // namespace
}  // namespace talvenor::features::channels
