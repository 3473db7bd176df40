// The view commands around the conversation, dispatched over a client core whose accounts the
// test puts in place: account states in memory, real stores in a temporary directory filled
// through apply_writes, and for one account a runtime command queue that nobody reads but the
// test. Answers are compared as the exact JSON the page receives.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "bridge/client_core_adapter.hpp"
#include "codec/json_writer.hpp"
#include "engine/doorbell.hpp"
#include "harness.hpp"
#include "net/secret_store.hpp"
#include "store/support.hpp"
#include "support/golden.hpp"

namespace talvenor::bridge {
namespace {

using Reply = testing::Answer;
using model::ChannelKind;

// Builds a repeatable id from a tag and a number, so expected JSON can name it without looking it
// up. Bytes 6 and 8 carry the UUID version 7 and variant bits. The tag keeps kinds apart: 0xac for
// accounts, 0xc0 for channels, 0xe0 for messages, 0xf0 for outbox rows. The number is cut to one
// byte, so 256 would collide with 0.
common::Uuid uid(std::uint8_t tag, int n) {
  common::Uuid u;
  u.bytes[0] = tag;
  u.bytes[6] = 0x70;
  u.bytes[8] = 0x80;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}
std::string id_text(const common::Uuid& u) { return common::to_string(u); }

const common::Uuid kMe = uid(0x0e, 1);
const common::Uuid kAna = uid(0xa1, 2);
const common::Uuid kBob = uid(0xb1, 3);
constexpr common::Timestamp kNow{1714550400000000};  // 2024-05-01T08:00:00Z
// Counts from the constant kNow, not from the fixture's movable `now`: secs(-5) is 07:59:55Z
// whatever the clock says.
common::Timestamp secs(std::int64_t s) { return {kNow.micros + s * 1000000}; }

model::User person(const common::Uuid& id, std::string name, std::string email) {
  model::User u;
  u.id = id;
  u.display_name = std::move(name);
  u.email = std::move(email);
  u.enabled = true;
  return u;
}

const Reply kUnknownAccount{false, R"({"code":"NOT_FOUND","message":"unknown account"})"};
// The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
Reply invalid_answer(std::string_view what) {
  return {false, R"({"code":"VALIDATION_ERROR","message":"invalid: )" + std::string(what) + "\"}"};
}

// Runs commands against a real client core on one thread. A test fills an AccountState, hands it
// to add, puts rows in the returned store with write, and then calls invoke, which drives `io`
// until the answer is there. Time stands still unless the test assigns `now`.
class ViewLists : public ::testing::Test {
 protected:
  void SetUp() override {
    manager::CoreConfig config;
    config.data_dir = dir.path();
    config.secret_store = std::make_shared<net::FileSecretStore>(dir.path() / "secrets");
    // The flag is copied here, so a derived fixture has to change it before calling this SetUp.
    config.auto_activate = auto_activate;
    core = manager::make_core(config, {}, {}).value();
    // The lambda reads `now` at each call, so a later assignment moves the core's clock without
    // setting it again.
    core->set_clock([this] { return now; });
    ASSERT_TRUE(slot.set(adapt_client_core(core)));
  }
  void TearDown() override { core.reset(); }

  // Account n: its state, a store on a file, the chat service `base` (none: no chat service)
  // and, with `runtime`, a command queue of 4 the test reads.
  struct Added {
    common::Uuid id;
    // The same store object as in the core's entry, so rows written through it are visible to the
    // commands.
    std::shared_ptr<store::SqliteStore> store;
  };
  // Appends a finished entry to the core, so no sign-in or network is needed. Keep `n` between 0
  // and 9: the colour is "#00000" plus the number and would get a seventh digit at 10. The base
  // URL is dereferenced without a check and must therefore be valid.
  Added add(int n, state::AccountState s, std::optional<std::string> base = std::nullopt,
            bool runtime = false) {
    manager::AccountEntry e;
    e.record.id = uid(0xac, n);
    e.record.user_id = kMe;
    e.record.company_name = "Company " + std::to_string(n);
    e.record.company_color = "#00000" + std::to_string(n);
    e.record.environment.issuer = *net::validate_service_url("https://id.example");
    if (base) e.record.environment.talvenor = *net::validate_service_url(*base);
    auto opened = store::open_store_file(dir.path() / (std::to_string(n) + ".sqlite"));
    EXPECT_TRUE(opened);
    auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
    e.store = db;
    // The state is moved into the entry here; a test's references into its own state are of no use
    // after add.
    e.runtime_state->value = std::move(s);
    if (runtime) {
      // Keeping the receiver in `queues` lets the test see what the core sends to the account's
      // engine. Its index counts the accounts added with `runtime`, not all accounts.
      auto pair = engine::make_queue<engine::EngineCommand>(
          io.get_executor(), 4, std::make_shared<engine::Doorbell>(io.get_executor()));
      e.runtime = engine::RuntimeHandle{pair.sender, e.runtime_state, db, nullptr};
      queues.push_back(std::move(pair.receiver));
    }
    core->append_entry(std::move(e));
    return {uid(0xac, n), db};
  }

  // Gathers its arguments into one apply_writes call, in argument order. The writes are pushed one
  // at a time because an initializer list would copy them. A failed ASSERT leaves this helper
  // alone; the calling test goes on with the failure recorded.
  template <class... W>
  void write(store::SqliteStore& db, W... w) {
    std::vector<store::StoreWrite> writes;
    (writes.push_back(std::move(w)), ...);
    auto r = db.apply_writes(std::move(writes));
    ASSERT_TRUE(r) << r.error().text;
  }

  // `args` is a complete JSON object and is wrapped as the page would send it. One answer is
  // required per call; if none came, the empty Reply keeps front() from being called on an empty
  // vector and the comparison in the test fails instead.
  Reply invoke(std::string_view cmd, const std::string& args) {
    testing::Recorder rec;
    {
      // The inner block destroys this resolver before `io` runs, so a command that answers later
      // must do so through what dispatch kept.
      Resolver r = rec.resolver();
      EXPECT_TRUE(dispatch(bridge, cmd, R"({"args":)" + args + "}", r));
    }
    // A run that has used up its work leaves the context stopped, and the next run would return at
    // once without this restart.
    io.restart();
    io.run();
    EXPECT_EQ(rec.answers->size(), 1u) << cmd;
    return rec.answers->empty() ? Reply{} : rec.answers->front();
  }
  static std::string account_args(const common::Uuid& a) {
    return R"({"accountId":")" + id_text(a) + "\"}";
  }

  // Declared first so that it is destroyed last, after the members that work with files inside it.
  // Likewise `io` precedes the queues and the bridge that use its executor, and `slot` precedes
  // the bridge that points to it.
  store::testing::TempDir dir;
  boost::asio::io_context io;
  bool auto_activate = true;
  std::shared_ptr<manager::ClientCore> core;
  CoreSlot slot;
  Bridge bridge{&slot, nullptr, io.get_executor()};
  std::vector<engine::QueueReceiver<engine::EngineCommand>> queues;
  common::Timestamp now = kNow;
};

}  // namespace
namespace testing {
// gtest finds this through Answer's own namespace. The anonymous namespace is closed around it
// because a declaration inside would name a different function with internal linkage, and the
// definition in the other test source would not be linked.
void PrintTo(const Answer& a, std::ostream* os);  // client_core_adapter_test.cpp's
}  // namespace testing
namespace {

// Me with Ana and Bob in the directory, Ana online.
state::AccountState people_state() {
  // Fills `me` and the directory of users only; channels, saved items and presence are left to the
  // test.
  state::AccountState s;
  model::Me me;
  me.user = person(kMe, "Gene Me", "me@example.org");
  me.company.name = "Acme";
  s.me = me;
  s.users.emplace(kMe, me.user);
  s.users.emplace(kAna, person(kAna, "Ana", "ana@example.org"));
  s.users.emplace(kBob, person(kBob, "Bob", "bob@example.org"));
  return s;
}

// Returns the record inside the map, so a test can set further fields on it directly, as in
// `add_channel(...).draft = "..."`. Those changes must come before the state is moved into add.
// Using the same `n` twice overwrites the first channel.
store::ChannelRecord& add_channel(state::AccountState& s, int n, ChannelKind kind,
                                  std::optional<std::string> name,
                                  std::vector<common::Uuid> members = {}) {
  store::ChannelRecord r;
  r.id = uid(0xc0, n);
  r.kind = kind;
  r.name = std::move(name);
  r.members = std::move(members);
  r.known = true;
  return s.channels[r.id] = r;
}

TEST_F(ViewLists, SidebarAndTheActiveAccount) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "general").draft = "half a thought";
  auto& dm = add_channel(s, 2, ChannelKind::Dm, std::nullopt, {kMe, kBob});
  // Four messages and no read position make the conversation unread, while the channel above has
  // none and stays read.
  dm.last_seq = 4;
  dm.mention_count = 1;
  const auto a = add(1, std::move(s), "https://chat.example", true);
  const std::string id = id_text(a.id);

  // The unread conversation is listed twice, under "unread" and under "directMessages". Having no
  // name, it is labelled with its other member, Bob. The company name is the one in `me`, "Acme",
  // not the record's "Company 1", and the draft appears as a flag without its text.
  const Reply sidebar{
      true, R"({"accountId":")" + id +
                R"(","companyName":"Acme","savedCount":0,"sections":[)"
                R"({"kind":"unread","items":[{"channelId":")" +
                id_text(uid(0xc0, 2)) +
                R"(","kind":"dm","label":"Bob","badge":{"unread":true,"mentions":1},)"
                R"("muted":false,"archived":false,"selected":false}]},)"
                R"({"kind":"saved","items":[]},)"
                R"({"kind":"channels","items":[{"channelId":")" +
                id_text(uid(0xc0, 1)) +
                R"(","kind":"public","label":"general","badge":{"unread":false,"mentions":0},)"
                R"("muted":false,"archived":false,"selected":false,"draft":true}]},)"
                R"({"kind":"directMessages","items":[{"channelId":")" +
                id_text(uid(0xc0, 2)) +
                R"(","kind":"dm","label":"Bob","badge":{"unread":true,"mentions":1},)"
                R"("muted":false,"archived":false,"selected":false}]}]})"};
  EXPECT_EQ(invoke("core_sidebar", account_args(a.id)), sidebar);
  EXPECT_EQ(invoke("core_sidebar", account_args(uid(0xac, 9))), kUnknownAccount);

  // An id that no account has, chosen so that any change by the failing command would show. The
  // refused switch must leave the current account, the last use and the command queue as they
  // were.
  core->set_current_account(uid(0xac, 7));
  EXPECT_EQ(invoke("core_set_active", account_args(uid(0xac, 9))), kUnknownAccount);
  EXPECT_EQ(core->current_account(), uid(0xac, 7));
  EXPECT_EQ(core->account_records()[0].last_used, std::nullopt);
  EXPECT_EQ(queues[0].try_receive().state, engine::PollState::Empty);

  // Moves the clock away from kNow, so the stored time proves that it was taken when the command
  // ran.
  now = secs(5);
  EXPECT_EQ(invoke("core_set_active", account_args(a.id)), sidebar);
  EXPECT_EQ(core->current_account(), a.id);
  EXPECT_EQ(core->account_records()[0].last_used, secs(5));
  // The switch also tells the account's engine. The item is dereferenced below, which is why its
  // presence is asserted first.
  auto polled = queues[0].try_receive();
  ASSERT_EQ(polled.state, engine::PollState::Item);
  const auto* active = std::get_if<engine::cmd::SetActive>(&*polled.item);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->active);
}

class ViewListsManual : public ViewLists {
 protected:
  // The order matters: the base SetUp copies the flag into the core's configuration, and a change
  // after it would have no effect.
  void SetUp() override {
    auto_activate = false;
    ViewLists::SetUp();
  }
};

// The counterpart of the queue check in the sidebar test: the time of last use is still recorded,
// but no SetActive command reaches the engine.
TEST_F(ViewListsManual, SetActiveWithoutAutomaticActivationOnlyMarksTheAccount) {
  const auto a = add(1, people_state(), std::nullopt, true);
  now = secs(9);
  EXPECT_TRUE(invoke("core_set_active", account_args(a.id)).ok);
  EXPECT_EQ(core->account_records()[0].last_used, secs(9));
  EXPECT_EQ(queues[0].try_receive().state, engine::PollState::Empty);
}

// The store gets no rows here, so the answer has to come from the account state. Both commands
// must give the same JSON, and an unknown channel is a validation error, unlike an unknown
// account, which is NOT_FOUND.
TEST_F(ViewLists, ChannelDetailsFromMemory) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "general", {kMe, kAna}).topic = "hello";
  const auto a = add(1, std::move(s));
  const std::string args =
      R"({"accountId":")" + id_text(a.id) + R"(","channelId":")" + id_text(uid(0xc0, 1)) + "\"}";
  const Reply info = invoke("core_channel_info", args);
  EXPECT_TRUE(info.ok) << info.json;
  EXPECT_NE(info.json.find(R"("label":"general","topic":"hello")"), std::string::npos) << info.json;
  EXPECT_EQ(invoke("core_channel_header", args), info);
  EXPECT_EQ(invoke("core_channel_info", R"({"accountId":")" + id_text(a.id) + R"(","channelId":")" +
                                            id_text(uid(0xc0, 9)) + "\"}"),
            invalid_answer("unknown channel"));
}

// The labels and kinds of the answer's items, in order: "general#" a channel, "Ana@" a person,
// "Bob~" a conversation.
std::string items_of(const std::string& json) {
  // Expects the kind, one id and the label directly next to each other, so a field added between
  // them would make items vanish from the result. A label ends at its first quote, so labels with
  // escaped quotes can't be read this way.
  static const std::regex item(
      R"re("kind":"(\w+)",(?:"channelId":"[^"]+",|"userId":"[^"]+",)"label":"([^"]*)")re");
  std::string out;
  for (std::sregex_iterator it(json.begin(), json.end(), item), end; it != end; ++it) {
    // Kinds other than "channel" and "person" fall through to "~", which covers both direct and
    // group conversations.
    const std::string kind = (*it)[1];
    out += (out.empty() ? "" : " ") + (*it)[2].str() +
           (kind == "channel"  ? "#"
            : kind == "person" ? "@"
                               : "~");
  }
  return out;
}

// The names place "gen" at different spots: at the start (General, Gen crew, Genevieve), at the
// start of a later word (ops gen, team-general), only in the e-mail address (Zed), and inside a
// word (regenerate). The expected order follows these groups, with opened channels ahead in the
// first. "marketing" has no match.
TEST_F(ViewLists, QuickSwitchRanksOverTwoAccounts) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "General").last_opened = secs(-10);
  add_channel(s, 2, ChannelKind::Private, "team-general");
  add_channel(s, 3, ChannelKind::Public, "ops gen").topic = "the ops";
  add_channel(s, 4, ChannelKind::Public, "regenerate");
  add_channel(s, 5, ChannelKind::Public, "marketing").last_opened = secs(-1);
  add_channel(s, 6, ChannelKind::Dm, std::nullopt, {kMe, kAna});
  // Matches by name but must not be listed, as its `known` flag is off.
  add_channel(s, 7, ChannelKind::Public, "general-unknown").known = false;
  const auto a = add(1, std::move(s));
  // The store calls Ana "Genna" while the account state calls her "Ana", and a conversation with
  // her exists. She must not show up as a person for "gen", and neither must I, though "Gene Me"
  // matches too.
  write(*a.store, store::PutUsers{{person(kMe, "Gene Me", "me@example.org"),
                                   person(kAna, "Genna", "genna@example.org"),
                                   person(uid(0xa2, 4), "Genevieve", "gv@example.org"),
                                   person(uid(0xa3, 5), "Zed", "gen.z@example.org")}});
  auto other = people_state();
  add_channel(other, 8, ChannelKind::Group, "Gen crew", {kMe, kAna, kBob}).last_opened = secs(-20);
  add(2, std::move(other));

  // The spaces and the marker are ignored for matching, yet the answer repeats the query exactly
  // as typed. Here the company name comes from the account record, "Company 1", not from `me`.
  const Reply hashed = invoke("core_quick_switch", R"({"query":"  #Gen"})");
  ASSERT_TRUE(hashed.ok) << hashed.json;
  EXPECT_TRUE(hashed.json.starts_with(
      R"({"query":"  #Gen","items":[{"accountId":")" + id_text(a.id) +
      R"(","companyName":"Company 1","companyColor":"#000001",)"
      R"("kind":"channel","channelId":")" +
      id_text(uid(0xc0, 1)) + R"(","label":"General","badge":{"unread":false,"mentions":0}})"))
      << hashed.json;
  EXPECT_EQ(items_of(hashed.json),
            "General# Gen crew~ Genevieve@ ops gen# team-general# Zed@ regenerate#");
  // The marker doesn't narrow the search to channels or people. The comparison starts at "items"
  // because the repeated query differs; the doubled braces are fmt's escape for single ones.
  for (const char* q : {"@gen", "gen"}) {
    const Reply plain = invoke("core_quick_switch", fmt::format(R"({{"query":"{}"}})", q));
    EXPECT_EQ(plain.json.substr(plain.json.find("\"items\"")),
              hashed.json.substr(hashed.json.find("\"items\"")));
  }
  // The detail is the topic for a channel and the e-mail address for a person.
  EXPECT_NE(hashed.json.find(R"("label":"ops gen","detail":"the ops")"), std::string::npos);
  EXPECT_NE(hashed.json.find(R"("label":"Zed","detail":"gen.z@example.org",)"
                             R"("badge":{"unread":false,"mentions":0})"),
            std::string::npos);
  // Only opened channels, newest first, and nobody from the directory.
  EXPECT_EQ(items_of(invoke("core_quick_switch", R"({"query":" #@ "})").json),
            "marketing# General# Gen crew~");
  EXPECT_EQ(items_of(invoke("core_quick_switch", R"({"query":"ann"})").json), "");

  // Takes the people away from the first account's store. A text search then fails as a whole
  // rather than answering with channels alone, while the empty query still works because it needs
  // no directory. This has to stay at the end, as the table is gone for good.
  store::testing::exec(*a.store->writer, "DROP TABLE users");
  const Reply failed = invoke("core_quick_switch", R"({"query":"gen"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.json.starts_with(R"({"code":"INTERNAL","message":"store: )")) << failed.json;
  EXPECT_EQ(items_of(invoke("core_quick_switch", R"({"query":""})").json),
            "marketing# General# Gen crew~");
}

TEST_F(ViewLists, QuickSwitchKeepsThirty) {
  auto s = people_state();
  // The two-digit padding makes alphabetical order equal to numerical order, so c00 to c29 are
  // exactly the first thirty of 45 equal matches.
  for (int i = 0; i < 45; ++i) add_channel(s, i, ChannelKind::Public, fmt::format("c{:02}", i));
  add(1, std::move(s));
  const std::string items = items_of(invoke("core_quick_switch", R"({"query":"c"})").json);
  EXPECT_TRUE(items.starts_with("c00# c01#")) << items;
  EXPECT_TRUE(items.ends_with("c28# c29#")) << items;
}

// A higher `seq` means an older message here, one minute each: seq 3 is created at 07:57:00Z. The
// id is derived from `seq` as well, so messages with the same number in different channels share
// it.
model::Message stored_message(const common::Uuid& channel, std::uint64_t seq,
                              const common::Uuid& author, std::string body) {
  model::Message m;
  m.channel = channel;
  m.seq = seq;
  m.id = uid(0xe0, static_cast<int>(seq));
  m.author_id = author;
  m.body = std::move(body);
  m.created_at = secs(-static_cast<std::int64_t>(seq) * 60);
  return m;
}

TEST_F(ViewLists, SavedItemsInTheListsOrder) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "general");
  const common::Uuid general = uid(0xc0, 1);
  // No channel with this id is in the state, so its label in the answer is empty.
  const common::Uuid gone = uid(0xc0, 9);
  // Stored (its copy is older), known only by its copy, known nowhere.
  s.saved.push_back(
      {general, 3, secs(600), secs(-5), stored_message(general, 3, kAna, "old copy")});
  s.saved.push_back(
      {gone, 2, std::nullopt, secs(-9), stored_message(gone, 2, kBob, "from the copy")});
  // With neither a stored row nor a copy, the item is still listed, but with an empty preview and
  // without author or time.
  s.saved.push_back({general, 8, std::nullopt, secs(-1), std::nullopt});
  const auto a = add(1, std::move(s));
  // Differs from the saved copy in text and thread root, so the answer shows which one was used:
  // the stored row wins.
  auto reply = stored_message(general, 3, kAna, "_stored_ text");
  reply.thread_root_seq = 1;
  write(*a.store, store::put_message(reply));

  const std::string ana = R"("author":{"guest":false,"id":")" + id_text(kAna) +
                          R"(","name":"Ana","kind":"user","isMe":false})";
  const std::string bob = R"("author":{"guest":false,"id":")" + id_text(kBob) +
                          R"(","name":"Bob","kind":"user","isMe":false})";
  // The savedAt times run :55, :51, :59, which shows that the list keeps its own order and isn't
  // sorted by time. The preview has lost its markup, "_stored_" becoming "stored". The reminder,
  // 600 seconds after kNow, reads 08:10:00Z, and items without one leave the field out.
  EXPECT_EQ(
      invoke("core_saved", account_args(a.id)),
      (Reply{true, R"({"accountId":")" + id_text(a.id) +
                       R"(","items":[)"
                       R"({"accountId":")" +
                       id_text(a.id) + R"(","channelId":")" + id_text(general) +
                       R"(","channelLabel":"general","seq":3,"threadRootSeq":1,)" + ana +
                       R"(,"at":"2024-05-01T07:57:00Z","preview":"stored text",)"
                       R"("remindAt":"2024-05-01T08:10:00Z","savedAt":"2024-05-01T07:59:55Z"},)"
                       R"({"accountId":")" +
                       id_text(a.id) + R"(","channelId":")" + id_text(gone) +
                       R"(","channelLabel":"","seq":2,)" + bob +
                       R"(,"at":"2024-05-01T07:58:00Z","preview":"from the copy",)"
                       R"("savedAt":"2024-05-01T07:59:51Z"},)"
                       R"({"accountId":")" +
                       id_text(a.id) + R"(","channelId":")" + id_text(general) +
                       R"(","channelLabel":"general","seq":8,"preview":"",)"
                       R"("savedAt":"2024-05-01T07:59:59Z"}]})"}));
  EXPECT_EQ(invoke("core_saved", account_args(uid(0xac, 9))), kUnknownAccount);
  // An account with nothing saved answers with an empty list, not with an error.
  const auto empty = add(2, people_state());
  EXPECT_EQ(invoke("core_saved", account_args(empty.id)),
            (Reply{true, R"({"accountId":")" + id_text(empty.id) + R"(","items":[]})"}));
}

// A preview names the people its message mentions, whether the account's directory or only the
// store knows them.
TEST_F(ViewLists, SavedPreviewsNameThePeopleTheyMention) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "general");
  const common::Uuid general = uid(0xc0, 1);
  // Left out of the account's directory and written to the store alone.
  const common::Uuid cara = uid(0xa4, 6);
  // Without a copy, the text has to come from the stored row, which mentions Bob from the
  // directory.
  s.saved.push_back({general, 3, std::nullopt, secs(-5), std::nullopt});
  // The reverse case: no row is written for seq 4, so the copy is used, and the name of the person
  // it mentions must still be looked up in the store.
  s.saved.push_back({general, 4, std::nullopt, secs(-4),
                     stored_message(general, 4, kAna, "copy for <@" + id_text(cara) + ">")});
  const auto a = add(1, std::move(s));
  write(*a.store,
        store::put_message(stored_message(general, 3, kAna, "ask <@" + id_text(kBob) + ">")),
        store::PutUsers{{person(cara, "Cara", "cara@example.org")}});
  const Reply saved = invoke("core_saved", account_args(a.id));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_NE(saved.json.find(R"("preview":"ask @Bob")"), std::string::npos) << saved.json;
  EXPECT_NE(saved.json.find(R"("preview":"copy for @Cara")"), std::string::npos) << saved.json;
}

// By default a row is queued and has no planned time. The creation time is the same for each row,
// so it can't decide an order between them.
store::OutboxRow outbox_row(int n, const common::Uuid& channel, store::OutboxPayload payload,
                            std::optional<common::Timestamp> send_at = std::nullopt,
                            store::OutboxStatus status = store::OutboxStatus::Queued) {
  store::OutboxRow r;
  r.id = uid(0xf0, n);
  r.channel = channel;
  r.payload = std::move(payload);
  r.status = status;
  r.created_at = kNow;
  r.send_at = send_at;
  return r;
}

TEST_F(ViewLists, PlannedMessagesUntilTheirTime) {
  auto s = people_state();
  add_channel(s, 1, ChannelKind::Public, "general");
  const common::Uuid general = uid(0xc0, 1);
  const auto a = add(1, std::move(s));
  // Row 2 is due before row 1 although written after it, so the expected order is by send time.
  // Row 3 has no planned time and row 4 has failed, which keeps both off the list.
  write(*a.store,
        store::put_outbox(
            outbox_row(1, general, store::OutboxSend{"in **an hour**", {}, {}}, secs(3600))),
        store::put_outbox(outbox_row(2, uid(0xc0, 9), store::OutboxSend{"soon", {}, {}}, secs(1))),
        store::put_outbox(outbox_row(3, general, store::OutboxSend{"unplanned", {}, {}})),
        store::put_outbox(outbox_row(4, general, store::OutboxSend{"failed", {}, {}}, secs(60),
                                     store::OutboxStatus::Failed)));
  const std::string head = R"({"accountId":")" + id_text(a.id) + R"(","items":[)";
  const std::string later = R"({"key":")" + id_text(uid(0xf0, 1)) + R"(","channelId":")" +
                            id_text(general) +
                            R"(","label":"general","preview":"in an hour",)"
                            R"("sendAt":"2024-05-01T09:00:00Z"})";
  EXPECT_EQ(invoke("core_scheduled", account_args(a.id)),
            (Reply{true, head + R"({"key":")" + id_text(uid(0xf0, 2)) + R"(","channelId":")" +
                             id_text(uid(0xc0, 9)) +
                             R"(","label":"","preview":"soon","sendAt":"2024-05-01T08:00:01Z"},)" +
                             later + "]}"}));
  // The clock now equals row 2's send time exactly, and the row is already gone: a message is
  // listed while its time is still ahead, not when it has come.
  now = secs(1);
  EXPECT_EQ(invoke("core_scheduled", account_args(a.id)), (Reply{true, head + later + "]}"}));
  EXPECT_EQ(invoke("core_scheduled", account_args(uid(0xac, 9))), kUnknownAccount);
}

TEST_F(ViewLists, DraftsOfChannelsAndThreads) {
  auto s = people_state();
  auto& general = add_channel(s, 1, ChannelKind::Public, "general");
  general.draft = "channel \"draft\"";
  // Keyed by the sequence number of the thread's root message.
  general.thread_drafts = {{5, "thread five"}, {6, "thread six"}};
  add_channel(s, 2, ChannelKind::Public, "quiet");
  const auto a = add(1, std::move(s));
  // `root` is a raw piece of JSON with its leading comma, or empty to ask for the channel's own
  // draft.
  const auto args = [&](const common::Uuid& channel, std::string_view root) {
    return R"({"accountId":")" + id_text(a.id) + R"(","channelId":")" + id_text(channel) + "\"" +
           std::string(root) + "}";
  };
  // A missing draft is an empty string, whether the thread, its text or the whole channel is
  // absent. The largest 64-bit root must be accepted as a number and simply find nothing. Only the
  // unknown account below is an error.
  const std::pair<std::string, std::string> cases[] = {
      {args(uid(0xc0, 1), ""), R"("channel \"draft\"")"},
      {args(uid(0xc0, 1), R"(,"threadRoot":6)"), R"("thread six")"},
      {args(uid(0xc0, 1), R"(,"threadRoot":7)"), R"("")"},
      {args(uid(0xc0, 1), R"(,"threadRoot":18446744073709551615)"), R"("")"},
      {args(uid(0xc0, 2), ""), R"("")"},
      {args(uid(0xc0, 9), ""), R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(invoke("core_draft", in), (Reply{true, out})) << in;
  EXPECT_EQ(invoke("core_draft", R"({"accountId":")" + id_text(uid(0xac, 9)) +
                                     R"(","channelId":")" + id_text(uid(0xc0, 1)) + "\"}"),
            kUnknownAccount);
}

TEST_F(ViewLists, MessageSourceBySeqOrKey) {
  const common::Uuid general = uid(0xc0, 1);
  const auto a = add(1, people_state());
  // Mixes markup, a raw mention, a code block, a tab and a two-byte UTF-8 letter. The source must
  // come back unchanged apart from JSON escaping, unlike the previews, which strip markup and put
  // in names.
  const std::string body = "**bold** <@" + id_text(kAna) + ">\n```\ncode\n```\n\ttab \xc3\xa9";
  auto deleted = stored_message(general, 4, kAna, "gone");
  deleted.deleted_at = secs(-1);
  write(*a.store, store::put_message(stored_message(general, 3, kAna, body)),
        store::put_message(deleted),
        store::put_outbox(outbox_row(1, general, store::OutboxSend{"pending\nbody", {}, {}},
                                     std::nullopt, store::OutboxStatus::Failed)),
        store::put_outbox(outbox_row(2, general, store::OutboxEdit{3, "an edit", {}})),
        store::put_outbox(outbox_row(3, uid(0xc0, 2), store::OutboxSend{"elsewhere", {}, {}})));
  const auto args = [&](std::string_view rest) {
    return R"({"accountId":")" + id_text(a.id) + R"(","channelId":")" + id_text(general) + "\"" +
           std::string(rest) + "}";
  };
  const auto key = [](int n) { return R"(,"key":")" + id_text(uid(0xf0, n)) + "\""; };
  // When both are given, `seq` decides: seq 5 with key 1 fails although key 1 alone finds its
  // text. A key resolves to a pending send of this channel, even a failed one; row 2 is an edit
  // and row 3 belongs to another channel, so both count as not local.
  const std::pair<std::string, Reply> cases[] = {
      {args(R"(,"seq":3)"), {true, codec::json_string(body)}},
      {args(R"(,"seq":4)"), invalid_answer("message deleted")},
      {args(R"(,"seq":5)"), invalid_answer("message not local")},
      {args(R"(,"seq":0)"), invalid_answer("message not local")},
      {args(R"(,"seq":18446744073709551615)"), invalid_answer("message not local")},
      {args(R"(,"seq":5)" + key(1)), invalid_answer("message not local")},
      {args(key(1)), {true, R"("pending\nbody")"}},
      {args(key(2)), invalid_answer("message not local")},
      {args(key(3)), invalid_answer("message not local")},
      {args(key(9)), invalid_answer("message not local")},
      {args(""), invalid_answer("seq or key required")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(invoke("core_message_source", in), out) << in;
  // The payload has neither `seq` nor `key`, so this also fixes the order of the checks: the
  // account is looked up first.
  EXPECT_EQ(invoke("core_message_source", R"({"accountId":")" + id_text(uid(0xac, 9)) +
                                              R"(","channelId":")" + id_text(general) + "\"}"),
            kUnknownAccount);
}

TEST_F(ViewLists, MessageLinksGoAndComeBack) {
  // Written differently, this base and the next are the same once the host is in lower case and
  // the default port and final slash are dropped. That makes the two accounts rivals for one link.
  const auto first = add(1, people_state(), "https://Chat.Example:443/team/");
  const auto second = add(2, people_state(), "https://chat.example/team");
  const auto own = add(3, people_state(), "http://127.0.0.1:8080");
  const auto bare = add(4, people_state());
  const std::string channel = id_text(uid(0xc0, 1));
  const auto link_args = [&](const common::Uuid& account, std::string_view seq) {
    return R"({"accountId":")" + id_text(account) + R"(","channelId":")" + channel + R"(","seq":)" +
           std::string(seq) + "}";
  };
  // Built for the second account, yet resolved to the first below, since the link carries the base
  // address and not the account.
  const Reply built = invoke("core_message_link", link_args(second.id, "42"));
  EXPECT_EQ(built, (Reply{true, "\"https://chat.example/team/m/" + channel + "/42\""}));
  const auto target = [&](const common::Uuid& account, std::string_view seq) {
    return Reply{true, R"({"accountId":")" + id_text(account) + R"(","channelId":")" + channel +
                           R"(","seq":)" + std::string(seq) + "}"};
  };
  // The first account with that base wins.
  EXPECT_EQ(invoke("core_resolve_link", R"({"url":)" + built.json + "}"), target(first.id, "42"));
  // The largest 64-bit number must survive both directions without being rounded or cut.
  const Reply max = invoke("core_message_link", link_args(own.id, "18446744073709551615"));
  EXPECT_EQ(invoke("core_resolve_link", R"({"url":)" + max.json + "}"),
            target(own.id, "18446744073709551615"));
  // The \n and \t are JSON escapes, so the command receives real white space around the link.
  // That, the extra slashes, the query and the fragment are all ignored, leaving seq 7.
  EXPECT_EQ(invoke("core_resolve_link",
                   R"({"url":" \n http://127.0.0.1:8080/m/)" + channel + R"(/7//?a#b\t"})"),
            target(own.id, "7"));
  // The host of a pasted link isn't brought to lower case, so this one matches no account. A link
  // that isn't ours answers null rather than an error.
  EXPECT_EQ(
      invoke("core_resolve_link", R"({"url":"https://CHAT.example/team/m/)" + channel + R"(/7"})"),
      (Reply{true, "null"}));
  EXPECT_EQ(invoke("core_resolve_link", R"({"url":"hello"})"), (Reply{true, "null"}));
  // An account without a chat service has no base to build a link from.
  EXPECT_EQ(invoke("core_message_link", link_args(bare.id, "1")),
            invalid_answer("environment without talvenor"));
  EXPECT_EQ(invoke("core_message_link", link_args(uid(0xac, 9), "0")), kUnknownAccount);
}

// The fixture account of the page's adapter tests: every kind of sidebar row and section, and
// the mention candidates of its #general.
TEST_F(ViewLists, GoldenSidebarAndCompletion) {
  auto s = people_state();
  s.me->company.name = "Acme Rockets";
  const common::Uuid cara = uid(0xa4, 6);
  s.users.emplace(cara, person(cara, "Cara Anand", "cara@example.org"));
  protocol::Presence ana;
  ana.user = kAna;
  ana.state = model::PresenceState::Away;
  ana.status = model::UserStatus{"lunch", std::nullopt, std::nullopt};
  s.presence.emplace(kAna, ana);
  auto& general = add_channel(s, 1, ChannelKind::Public, "general", {kMe, kAna, kBob, cara});
  general.draft = "see you";
  // The read position equals the last message, so this channel is read; the next one, read to 3 of
  // 5, is unread.
  general.last_seq = 12;
  general.last_read_seq = 12;
  auto& random = add_channel(s, 2, ChannelKind::Public, "random", {kMe, kAna});
  random.last_seq = 5;
  random.last_read_seq = 3;
  random.mention_count = 2;
  add_channel(s, 3, ChannelKind::Private, "Design").muted = true;
  add_channel(s, 4, ChannelKind::Public, "old-news").archived = true;
  // The one conversation with a recorded activity, so it can be told from the others by time.
  add_channel(s, 5, ChannelKind::Dm, std::nullopt, {kMe, kAna}).last_activity = secs(-60);
  add_channel(s, 6, ChannelKind::Dm, std::nullopt, {kMe, kBob});
  add_channel(s, 7, ChannelKind::Group, std::nullopt, {kMe, kAna, cara});
  add_channel(s, 8, ChannelKind::Public, "launch").section = "Projects";
  add_channel(s, 9, ChannelKind::Public, "hidden").hidden = true;
  // Makes #general the selected row.
  s.active_channel = uid(0xc0, 1);
  // Two default entries are enough, as the sidebar reports how many saved items there are and not
  // what they hold.
  s.saved.resize(2);
  const auto a = add(1, std::move(s), "https://chat.example");
  // The store gets the same four people as the account state, so a name reads the same from
  // either.
  write(*a.store, store::PutUsers{{person(kMe, "Gene Me", "me@example.org"),
                                   person(kAna, "Ana", "ana@example.org"),
                                   person(kBob, "Bob", "bob@example.org"),
                                   person(cara, "Cara Anand", "cara@example.org")}});

  const Reply sidebar = invoke("core_sidebar", account_args(a.id));
  ASSERT_TRUE(sidebar.ok) << sidebar.json;
  // Compares the whole answer with the named fixture, so a changed, added or reordered field shows
  // up here even if no other test looks at it.
  talvenor::testing::expect_fixture("sidebar.json", sidebar.json);
  // The prefix includes its "@", which asks for people; the channel has all four as members.
  const Reply complete =
      invoke("core_complete", R"({"accountId":")" + id_text(a.id) + R"(","channelId":")" +
                                  id_text(uid(0xc0, 1)) + R"(","prefix":"@a"})");
  ASSERT_TRUE(complete.ok) << complete.json;
  talvenor::testing::expect_fixture("complete.json", complete.json);
}

}  // namespace
}  // namespace talvenor::bridge
