// The message commands through the dispatcher over a started core whose account (Alice's, from
// seeded account files) runs its real runtime online at the reference service: what reaches the
// service (frames and REST requests as its log shows them), what the page hears (core events),
// and the answers, the refusals that come before any lookup included.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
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
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/json_file.hpp"
#include "support/fakes.hpp"
#include "support/sink_gate.hpp"
#include "support/reference_service.hpp"
#include "support/eventually.hpp"

namespace talvenor::features::messages {
namespace {

using namespace std::chrono_literals;
using codec::JsonValue;

// The one service of this program; every TLS configuration of the program trusts its CA.
class Service {
 public:
  // Started on first use and shared by the tests, so messages and log entries of earlier tests are
  // still there. A test takes a mark() first and looks at what was logged after it.
  static Service& get() {
    static Service s;
    return s;
  }
  // SetUp asserts this, so a service that did not come up, or lacks its seed, fails a test there
  // and not somewhere in its middle.
  bool ok() const { return svc_.ok() && !alice.empty() && !general.empty(); }
  const talvenor::testing::ReferenceService& svc() const { return svc_; }

  // The last logged entry's number: what a test logs later comes after it.
  std::uint64_t mark() const { return svc_.mark(); }
  // The client's frames of one type since the mark, their payloads.
  std::vector<JsonValue> frames_since(std::uint64_t mark, std::string_view type) const {
    return svc_.frames_since(mark, type);
  }
  // The logged REST requests with this method and path since the mark.
  std::vector<JsonValue> requests_since(std::uint64_t mark, std::string_view method,
                                        std::string_view path) const {
    return svc_.requests_since(mark, method, path);
  }
  // Posts a rule for how the service treats a route, such as refusing it with an error or asking
  // the client to come back after some milliseconds.
  void script(const std::string& json) const { svc_.admin("POST", "/script", json); }

  std::string alice, gina, general, random, old_news, partners;

 private:
  // SSL_CERT_FILE is set here because SetUp calls get() before it starts a core. When the service
  // fails to start, the ids stay empty and ok() is false.
  Service() : svc_({"--seed", "small"}) {
    if (!svc_.ok()) return;
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    alice = svc_.user_id("alice@acme.test");
    gina = svc_.user_id("gina@acme.test");
    general = svc_.channel_id("general");
    random = svc_.channel_id("random");
    old_news = svc_.channel_id("old-news");
    partners = svc_.channel_id("partners");
  }
  talvenor::testing::ReferenceService svc_;
};

// A UUID inside a frame is an object with a "$uuid" member. Without that member the result is
// empty, so a comparison fails instead of reading through null.
std::string uuid_of(const JsonValue& v) {
  const JsonValue* u = v.find("$uuid");
  return u ? u->as_string() : std::string();
}

// What a command resolved with: its result as JSON when ok, otherwise the error object. Answers
// are compared as text, so the order of the fields matters.
struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// googletest finds this by its name and prints a mismatch as readable text.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.json; }

// The expected refusal as text: NOT_FOUND with "unknown account" gives
// {"code":"NOT_FOUND","message":"unknown account"}. Nothing is escaped, so the message must not
// contain quotes or backslashes.
Answer error(std::string_view code, std::string_view message) {
  return {false, fmt::format(R"({{"code":"{}","message":"{}"}})", code, message)};
}
const Answer kNull{true, "null"};

// Gives a test its own data directory and its own core, while the service is shared. A test that
// needs another account state calls stop() and then start() again over the same directory.
// Commands are answered on the test thread in invoke(); events arrive from the core through the
// sink and are kept as text in events_.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Service::get().ok());
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/talvenor-messages-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A fixed id, the same for each start() in a test, so that a restarted core finds what the one
    // before it stored for the account.
    account_.bytes[15] = 1;
    account_.bytes[0] = 0x5e;
    start();
  }
  void TearDown() override {
    // The core goes before the directory, because its store and secrets live there.
    stop();
    std::filesystem::remove_all(dir_);
  }

  // The core over the data directory; Alice's account online unless `signed_in` is false. With
  // a lease the account is Gina's as a managed guest, at `service` when given.
  void start(bool signed_in = true, std::optional<manager::GuestLease> lease = std::nullopt,
             std::string service = {}) {
    auto& s = Service::get();
    const std::string base = service.empty() ? s.svc().base_url() : service;
    state::AccountRecord r;
    r.id = account_;
    r.email = lease ? "gina@acme.test" : "alice@acme.test";
    r.display_name = lease ? "Gina Guest" : "Alice Archer";
    r.company_name = "Acme";
    r.company_color = "#123456";
    r.environment.issuer = *net::validate_service_url(base);
    r.environment.talvenor = *net::validate_service_url(base);
    r.user_id = *common::parse_uuid(lease ? s.gina : s.alice);
    r.sub = lease ? "gina" : "alice";
    r.managed_guest = lease.has_value();
    std::vector<state::AccountRecord> records{r};
    manager::LocalPrefs prefs;
    // The lease is kept in the preferences and not in the account record, which just says that the
    // account is a managed guest.
    if (lease) prefs.guest_leases[account_] = *lease;
    // Both files are replaced on each start(), before the core runs. What a test finds again after
    // a restart must therefore have been stored elsewhere in the directory.
    ASSERT_TRUE(
        manager::JsonFile::replace_file(dir_ / "prefs.json", manager::format_prefs_json(prefs)));
    ASSERT_TRUE(manager::JsonFile::replace_file(dir_ / "accounts.json",
                                                state::format_accounts_json(records)));
    secrets_ = std::make_shared<net::FileSecretStore>(dir_ / "secrets");
    if (signed_in) {
      ASSERT_TRUE(
          secrets_->set(manager::session_key(account_), lease ? "token-gina" : "token-alice"));
    } else {
      // An earlier start() in the same directory has left a token behind; without removing it the
      // account would still be signed in.
      ASSERT_TRUE(secrets_->remove(manager::session_key(account_)));
    }
    manager::CoreConfig config;
    config.data_dir = dir_;
    config.client_version = "talvenor-desktop-test 1.0";
    config.secret_store = secrets_;
    // Events that have no payload for the page are skipped, the others are kept as JSON text. The
    // list is appended to under the mutex because the test thread searches it at the same time.
    auto core = manager::start_core(config, gate_.sink([this](views::CoreEvent e) {
      std::string text;
      if (!views::core_event_payload(e, text)) return;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(text));
      changed_.notify_all();
    }));
    ASSERT_TRUE(core) << state::fmt_core_error(core.error());
    core_ = *core;
    slot_ = std::make_unique<bridge::CoreSlot>();
    ASSERT_TRUE(slot_->set(bridge::adapt_client_core(core_)));
    // Waits for "online" just where it can come: signed in, at the reference service, and with no
    // lease or an open one. An end time of 1 microsecond is how the guest test writes a lease that
    // is over; waiting there would use up the 20 seconds and fail.
    if (signed_in && service.empty() && (!lease || !lease->until || lease->until->micros > 1)) {
      ASSERT_TRUE(wait_event([](const std::string& e) {
        return e.find(R"("type":"connectionChanged")") != std::string::npos &&
               e.find(R"("state":"online")") != std::string::npos;
      }));
    }
  }
  // The gate is shut first and the slot, which holds an adapter over the core, goes before the
  // fixture's own reference.
  void stop() {
    gate_.shut();
    slot_.reset();
    core_.reset();
    std::lock_guard lock(mutex_);
    // wait_event() searches the whole list, so an "online" left over from the old core would end
    // the wait in the next start() too early.
    events_.clear();
  }

  // Runs one command as the page would and returns its answer. The answer may come during dispatch
  // or later from io_, so it is collected in a shared vector that the callback keeps alive, and
  // there must be exactly one.
  Answer invoke(std::string_view cmd, const std::string& args) {
    auto answers = std::make_shared<std::vector<Answer>>();
    {
      bridge::Resolver r([answers](bool ok, std::string json) {
        answers->push_back({ok, std::move(json)});
      });
      // The bridge and the resolver end with this block, before io_ runs, so work the command left
      // on the executor cannot lean on these two locals.
      bridge::Bridge b{slot_.get(), nullptr, io_.get_executor()};
      EXPECT_TRUE(bridge::dispatch(b, cmd, R"({"args":)" + args + "}", r));
    }
    // A context that has run out of work counts as stopped, and run() would return at once for the
    // second command without this.
    io_.restart();
    io_.run();
    EXPECT_EQ(answers->size(), 1u) << cmd;
    return answers->empty() ? Answer{} : answers->front();
  }

  // Waits for an event that makes `match` hold; the bound only stops a broken test from hanging.
  template <class F>
  bool wait_event(F match) {
    // The search covers events that arrived before the call as well, so nothing is missed between
    // a command and its wait. It also means that a pattern has to be specific, usually by the
    // message key, or an older event will match it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return false;
    });
  }
  bool has_event(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      if (e.find(a) != std::string::npos && e.find(b) != std::string::npos &&
          e.find(c) != std::string::npos)
        return true;
    return false;
  }
  bool wait_for(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // All the parts must be in the same event. A part left out is empty, and an empty string is
    // found in any text.
    return wait_event([&](const std::string& e) {
      return e.find(a) != std::string::npos && e.find(b) != std::string::npos &&
             e.find(c) != std::string::npos;
    });
  }
  // Polls the service's log until `done` holds (the runtime sends in its own time).
  template <class F>
  bool eventually(F done) {
    return talvenor::testing::eventually(std::move(done));
  }
  // The frames of a type since the mark, once at least `n` have arrived.
  std::vector<JsonValue> frames(std::uint64_t mark, std::string_view type, std::size_t n = 1) {
    // On a timeout the frames seen so far are returned, so callers check the size themselves
    // before they index. More than n can come back too, which is how an unwanted second frame
    // shows up.
    std::vector<JsonValue> out;
    eventually([&] {
      out = Service::get().frames_since(mark, type);
      return out.size() >= n;
    });
    return out;
  }
  // Every command sent to the runtime before has been served once this returns.
  void served() {
    // A ChannelUpdated command without content serves as a marker: it queues behind the earlier
    // commands, and its completion says they have been handled. Tests call this before they assert
    // that nothing was sent, since an empty log alone could mean that the runtime had not got that
    // far.
    auto handle = core_->lookup_account(account_);
    ASSERT_TRUE(handle);
    // get() blocks the test thread until the core's executor has run the request, so the executor
    // must not depend on this thread.
    auto answer =
        boost::asio::co_spawn(
            core_->executor(),
            engine::request_done(handle->commands,
                                 [](engine::Done done) {
                                   return engine::cmd::ChannelUpdated{{}, std::move(done)};
                                 }),
            boost::asio::use_future)
            .get();
    ASSERT_TRUE(answer);
  }
  template <class F>
  void read_channel(const std::string& channel, F read) {
    // The runtime changes this state on its own, hence the shared lock. The callback runs while
    // the lock is held and gets a reference into the map, so it should check values in place and
    // not keep the reference.
    core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
      std::shared_lock lock(e.runtime_state->lock);
      auto it = e.runtime_state->value.channels.find(*common::parse_uuid(channel));
      ASSERT_NE(it, e.runtime_state->value.channels.end());
      read(it->second);
    });
  }
  // Reads the rows from the store and not from the runtime's memory. If loading fails the list is
  // empty.
  std::vector<store::OutboxRow> outbox() {
    std::vector<store::OutboxRow> rows;
    core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
      auto loaded = e.store->load_outbox();
      if (loaded) rows = *loaded;
    });
    return rows;
  }

  std::string account() const { return common::to_string(account_); }
  // The draft is inserted as raw JSON, so the caller passes an object and not a quoted string.
  std::string send_args(const std::string& channel, const std::string& draft) const {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","draft":{}}})", account(), channel,
                       draft);
  }
  // The extra fields follow the seq directly and so have to bring their own leading comma, as in
  // ,"pinned":true.
  std::string seq_args(const std::string& channel, std::uint64_t seq,
                       const std::string& extra = {}) const {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","seq":{}{}}})", account(), channel,
                       seq, extra);
  }
  // The key is inserted with the quotes it already has, so what send() returns fits here
  // unchanged.
  std::string key_args(const std::string& key) const {
    return fmt::format(R"({{"accountId":"{}","key":{}}})", account(), key);
  }
  // A sent draft's key (its JSON text, quotes included).
  std::string send(const std::string& channel, const std::string& draft) {
    Answer a = invoke("core_send", send_args(channel, draft));
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  // Takes the quotes off a key to compare it with ids from frames and rows. Text shorter than two
  // characters is returned as it is.
  static std::string bare(const std::string& quoted) {
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  }

  std::filesystem::path dir_;
  common::Uuid account_;
  std::shared_ptr<net::FileSecretStore> secrets_;
  std::shared_ptr<manager::ClientCore> core_;
  ::talvenor::testing::SinkGate gate_;
  std::unique_ptr<bridge::CoreSlot> slot_;
  // Has no thread of its own: it runs on the test thread, when invoke() or a test drives it.
  boost::asio::io_context io_;
  // Guards events_; changed_ is signalled under it after each append.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A file reference that differs by n: 3 gives a node id ending in 03, a version ending in 103, the
// name f3.pdf and a size of 103. With n from 0 to 99 the last group of both ids keeps its 12
// digits.
std::string file_ref(int n) {
  return fmt::format(R"({{"drive":"personal:x","nodeId":"00000000-0000-7000-8000-0000000000{:02}",)"
                     R"("version":"00000000-0000-7000-8000-0000000001{:02}","name":"f{}.pdf",)"
                     R"("size":{},"mime":"application/pdf"}})",
                     n, n, n, 100 + n);
}
const std::string kEventCard =
    R"({"type":"event","uid":"u@x","title":"Plan","startsAt":"2030-01-01T10:00:00Z",)"
    R"("endsAt":"2030-01-01T11:00:00Z","allDay":false})";
const std::string kCallCard = R"({"url":"https://meet.example.test/r/1","type":"call"})";

TEST_F(Commands, ASendIsPendingUntilTheServiceStoresIt) {
  auto& s = Service::get();
  const auto mark = s.mark();
  const std::string key = send(s.general, R"({"body":"lunch at noon @here"})");
  const std::string k = bare(key);
  ASSERT_EQ(k.size(), 36u);
  // In the text form of a UUID, index 14 is the version digit and index 19 the variant, which is
  // one of 8, 9, a and b. The key is thus a version 7 id.
  EXPECT_EQ(k[14], '7');
  EXPECT_NE(std::string("89ab").find(k[19]), std::string::npos);
  EXPECT_EQ(k, common::to_string(*common::parse_uuid(k)));  // lower case, hyphenated

  auto sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  // The typed @here leaves as the token <!here>. The id in the frame is the key the page was
  // given, which ties the later acknowledgement to the pending view.
  EXPECT_EQ(sent[0].find("body")->as_string(), "lunch at noon <!here>");
  EXPECT_EQ(uuid_of(*sent[0].find("client_msg_id")), k);

  ASSERT_TRUE(wait_for(R"("key":)" + key, R"("delivery":"sent")", R"("seq":)"));
  // Held to the end of the test, because an event appended meanwhile could move the vector and
  // invalidate the iterators. wait_for() takes the same mutex and must not be called from here on.
  std::lock_guard lock(mutex_);
  auto pending = std::find_if(events_.begin(), events_.end(), [&](const std::string& e) {
    return e.find(R"("key":)" + key) != std::string::npos &&
           e.find(R"("delivery":"pending")") != std::string::npos;
  });
  ASSERT_NE(pending, events_.end());
  // The seq is given by the service, so a view that is still pending has none.
  EXPECT_EQ(pending->find(R"("seq":)"), std::string::npos) << *pending;
  // The search starts at the pending view, so a match also proves the order.
  auto stored = std::find_if(pending, events_.end(), [&](const std::string& e) {
    return e.find(R"("key":)" + key) != std::string::npos &&
           e.find(R"("delivery":"sent")") != std::string::npos;
  });
  EXPECT_NE(stored, events_.end()) << "the stored view comes after the pending one";
  // Only its acknowledgement is kept, until the outbox is pruned.
  for (const auto& row : outbox())
    if (common::to_string(row.id) == k) {
      EXPECT_EQ(row.status, store::OutboxStatus::Acked);
    }
}

TEST_F(Commands, AttachmentsGoInTheirOrderAndTheRuntimeChecksTheDraft) {
  auto& s = Service::get();
  auto mark = s.mark();
  // The cards stand before the files in the draft, yet the frame lists both files first, in their
  // own order, and the event last.
  send(s.general, fmt::format(R"({{"body":"files","cards":[{}],"files":[{},{}]}})", kEventCard,
                              file_ref(1), file_ref(2)));
  auto sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  const auto& attachments = sent[0].find("attachments")->as_array();
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[0].find("kind")->as_string(), "file");
  EXPECT_EQ(attachments[1].find("kind")->as_string(), "file");
  EXPECT_EQ(attachments[2].find("kind")->as_string(), "event");
  EXPECT_EQ(attachments[1].find("data")->find("name")->as_string(), "f2.pdf");

  mark = s.mark();
  // A body of spaces alone is accepted here because there are attachments, and it is sent as an
  // empty string.
  send(s.general,
       fmt::format(R"({{"body":"   ","files":[{}],"cards":[{}]}})", file_ref(3), kCallCard));
  sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("body")->as_string(), "");
  EXPECT_EQ(sent[0].find("attachments")->as_array().size(), 2u);

  mark = s.mark();
  std::string files, cards;
  // Six files and five cards make 11 items. Neither list passes 10 by itself, so the limit has to
  // be taken over both together.
  for (int i = 0; i < 6; ++i) files += (i ? "," : "") + file_ref(i);
  for (int i = 0; i < 5; ++i) cards += (i ? "," : "") + kCallCard;
  EXPECT_EQ(invoke("core_send", send_args(s.general, fmt::format(R"({{"body":"x","files":[{}],)"
                                                                 R"("cards":[{}]}})",
                                                                 files, cards))),
            error("VALIDATION_ERROR", "invalid: more than 10 items"));
  const std::string unknown_channel = "00000000-0000-7000-8000-00000000dead";
  // One byte over the limit, 40961, in a channel that does not exist: the answer names the size,
  // so the size is checked before the channel.
  EXPECT_EQ(invoke("core_send", send_args(unknown_channel, fmt::format(R"({{"body":"{}a"}})",
                                                                       std::string(40960, 'b')))),
            error("VALIDATION_ERROR", "invalid: message body larger than 40960 bytes"));
  EXPECT_EQ(invoke("core_send", send_args(unknown_channel, R"({"body":"hi"})")),
            error("VALIDATION_ERROR", "invalid: unknown channel"));
  EXPECT_EQ(invoke("core_send", send_args(s.old_news, R"({"body":"hi"})")),
            error("VALIDATION_ERROR", "invalid: channel is archived"));
  // The refused sends must leave no frame, and the marker makes sure that the runtime is past them
  // before the log is read.
  served();
  EXPECT_TRUE(s.frames_since(mark, "msg.send").empty());
}

TEST_F(Commands, APlannedMessageWaitsUntilSentNow) {
  auto& s = Service::get();
  auto mark = s.mark();
  // Two minutes ahead, in microseconds, which is far enough that the message does not fall due by
  // itself while the test runs.
  const auto later = common::Timestamp{common::now_micros().micros + 120'000'000};
  const std::string key =
      send(s.general, fmt::format(R"({{"body":"later","sendAt":{}}})", later.micros));
  ASSERT_TRUE(wait_for(R"("type":"scheduledChanged")"));
  served();
  EXPECT_TRUE(s.frames_since(mark, "msg.send").empty());
  // Sending now releases the waiting message under the key it already had; no second message is
  // made.
  EXPECT_EQ(invoke("core_send_now", key_args(key)), kNull);
  auto sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(uuid_of(*sent[0].find("client_msg_id")), bare(key));

  mark = s.mark();
  // The time may also be given as ISO text, and a null thread root means no thread. A time that
  // has passed does not hold the message back.
  const std::string past =
      send(s.general, R"({"body":"overdue","sendAt":"2020-01-01T00:00:00Z","threadRootSeq":null})");
  sent = frames(mark, "msg.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(uuid_of(*sent[0].find("client_msg_id")), bare(past));
}

TEST_F(Commands, EditsReactionsAndDeletionsAreQueuedAndSent) {
  auto& s = Service::get();
  const auto mark = s.mark();
  EXPECT_EQ(invoke("core_edit", seq_args(s.random, 1, R"(,"body":"@channel ")")), kNull);
  EXPECT_EQ(invoke("core_react", seq_args(s.general, 1, R"(,"emoji":"👍","add":true)")), kNull);
  EXPECT_EQ(invoke("core_react", seq_args(s.general, 1, R"(,"emoji":"👍","add":false)")), kNull);
  // The answer says that the deletion was accepted, not that such a message exists: the frame
  // below carries 999999 as it was given.
  EXPECT_EQ(invoke("core_delete", seq_args(s.general, 999999)), kNull);
  auto edits = frames(mark, "msg.edit");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].find("body")->as_string(), "<!channel> ");  // not trimmed
  EXPECT_EQ(edits[0].find("seq")->as_u64(), 1u);
  // Adding a reaction and taking it back at once still leaves as two frames; the pair does not
  // cancel out in the queue.
  EXPECT_EQ(frames(mark, "reaction.add").size(), 1u);
  EXPECT_EQ(frames(mark, "reaction.remove").size(), 1u);
  auto deletes = frames(mark, "msg.delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].find("seq")->as_u64(), 999999u);
}

TEST_F(Commands, ARefusedMessageIsRetriedOrDiscarded) {
  auto& s = Service::get();
  auto mark = s.mark();
  // Refuses two sends, which are used up by the two messages below, so the retry is the first to
  // get through. Each failure is awaited in turn to keep that count certain.
  s.script(R"({"route":"ws:msg.send","error":{"code":"FORBIDDEN","message":"no"},"times":2})");
  const std::string key = send(s.general, R"({"body":"try again"})");
  ASSERT_TRUE(wait_for(R"("key":)" + key, R"("delivery":"failed")"));
  const std::string other = send(s.general, R"({"body":"throw away"})");
  ASSERT_TRUE(wait_for(R"("key":)" + other, R"("delivery":"failed")"));

  EXPECT_EQ(invoke("core_retry", key_args(key)), kNull);
  ASSERT_TRUE(wait_for(R"("key":)" + key, R"("delivery":"sent")"));
  // Three frames: the two refused ones and the retry.
  EXPECT_EQ(frames(mark, "msg.send", 3).size(), 3u);

  // An acknowledged entry and an unknown key are left alone.
  mark = s.mark();
  EXPECT_EQ(invoke("core_retry", key_args(key)), kNull);
  EXPECT_EQ(invoke("core_discard", key_args(R"("00000000-0000-7000-8000-000000000bad")")), kNull);
  served();
  EXPECT_TRUE(s.frames_since(mark, "msg.send").empty());

  EXPECT_EQ(invoke("core_discard", key_args(other)), kNull);
  // The key is quoted already, so this matches it as the first entry of the removed list.
  ASSERT_TRUE(wait_for(R"("type":"messagesChanged")", R"("removed":[)" + other));
  for (const auto& row : outbox()) EXPECT_NE(common::to_string(row.id), bare(other));
}

TEST_F(Commands, DraftsAreKeptPerChannelAndThreadAndSurviveARestart) {
  auto& s = Service::get();
  // Sets a draft in the general channel; the optional second argument adds a thread root, again
  // with its leading comma.
  const auto draft = [&](const std::string& text, const std::string& extra = {}) {
    return invoke("core_set_draft",
                  fmt::format(R"({{"accountId":"{}","channelId":"{}","text":{}{}}})", account(),
                              s.general, text, extra));
  };
  EXPECT_EQ(draft(R"("  half a thought")"), kNull);
  EXPECT_EQ(draft(R"("reply draft")", R"(,"threadRoot":3)"), kNull);
  // A null thread root means the channel's own draft, so this replaces "half a thought", while the
  // draft of thread 3 stays beside it.
  EXPECT_EQ(draft(R"("other root")", R"(,"threadRoot":null)"), kNull);
  served();
  read_channel(s.general, [](const store::ChannelRecord& c) {
    EXPECT_EQ(c.draft, "other root");
    ASSERT_EQ(c.thread_drafts.size(), 1u);
    EXPECT_EQ(c.thread_drafts[0], (store::ThreadDraft{3, "reply draft"}));
  });
  // The raw string passes \n and \t on as JSON escapes. A draft of white space alone clears the
  // stored one instead of saving blanks.
  EXPECT_EQ(draft(R"(" \n\t ")"), kNull);
  served();
  read_channel(s.general, [](const store::ChannelRecord& c) { EXPECT_EQ(c.draft, std::nullopt); });

  EXPECT_EQ(draft(R"("  kept")"), kNull);
  // The draft must have been handled before the core is stopped, otherwise the restart could come
  // first and find nothing.
  served();
  stop();
  start();
  // The leading spaces survive as well: text that is not blank is stored untrimmed.
  read_channel(s.general, [](const store::ChannelRecord& c) { EXPECT_EQ(c.draft, "  kept"); });
}

TEST_F(Commands, ReadMarksLeaveAsReadFrames) {
  auto& s = Service::get();
  // The first session fetches the channels it does not know, and a fetched channel takes the
  // service's read position: the marks below come after that, not in a race with it.
  ASSERT_TRUE(eventually([&] {
    // The channel can be in the map before it has been fetched, so both its presence and its known
    // flag are needed. Both are read under the runtime's lock.
    bool known = false;
    core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
      std::shared_lock lock(e.runtime_state->lock);
      auto it = e.runtime_state->value.channels.find(*common::parse_uuid(s.general));
      known = it != e.runtime_state->value.channels.end() && it->second.known;
    });
    return known;
  }));
  served();
  const auto mark = s.mark();
  EXPECT_EQ(invoke("core_mark_unread", seq_args(s.general, 2)), kNull);
  auto reads = frames(mark, "read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(uuid_of(*reads[0].find("channel")), s.general);
  // Marking message 2 unread moves the read position to just before it, 2 - 1 = 1, and the unread
  // flag tells this apart from ordinary reading.
  EXPECT_EQ(reads[0].find("seq")->as_u64(), 1u);
  EXPECT_TRUE(reads[0].find("unread")->as_bool());

  EXPECT_EQ(invoke("core_mark_read", seq_args(s.general, 3)), kNull);
  reads = frames(mark, "read", 2);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].find("seq")->as_u64(), 3u);
  const JsonValue* unread = reads[1].find("unread");
  // For an ordinary read the flag may be missing, not a boolean, or false. The kind is tested
  // first so that as_bool() is called on a boolean alone.
  EXPECT_TRUE(!unread || unread->kind() != JsonValue::Kind::Bool || !unread->as_bool());

  EXPECT_EQ(invoke("core_mark_thread_read",
                   fmt::format(R"({{"accountId":"{}","channelId":"{}","rootSeq":3,"seq":5}})",
                               account(), s.general)),
            kNull);
  reads = frames(mark, "read", 3);
  ASSERT_EQ(reads.size(), 3u);
  // A thread's position travels in the same kind of frame, told apart by the root's seq; the seq
  // beside it is the last reply read.
  EXPECT_EQ(reads[2].find("thread_root_seq")->as_u64(), 3u);
  EXPECT_EQ(reads[2].find("seq")->as_u64(), 5u);

  // A channel the runtime does not know: answered, nothing sent.
  EXPECT_EQ(invoke("core_mark_read", seq_args("00000000-0000-7000-8000-00000000dead", 3)), kNull);
  EXPECT_EQ(invoke("core_mark_unread", seq_args("00000000-0000-7000-8000-00000000dead", 3)), kNull);
  served();
  // Still the three frames from above.
  EXPECT_EQ(Service::get().frames_since(mark, "read").size(), 3u);
}

TEST_F(Commands, SavesAndPinsGoToTheServiceFirst) {
  auto& s = Service::get();
  const auto mark = s.mark();
  const std::string saved = fmt::format("/api/v1/saved/{}/2", s.general);
  EXPECT_EQ(invoke("core_save", seq_args(s.general, 2)), kNull);
  ASSERT_TRUE(wait_for(R"("type":"savedChanged")"));
  ASSERT_TRUE(wait_for(R"("type":"sidebarChanged")"));
  // Saving again with a reminder is a second PUT to the same path. The time comes in microseconds
  // and leaves as text: 1893553445 seconds after the epoch is 2030-01-02T03:04:05Z.
  EXPECT_EQ(invoke("core_save", seq_args(s.general, 2, R"(,"remindAt":1893553445000000)")), kNull);
  // No polling is needed here: the command is answered after the service has replied, so its
  // request is in the log by now.
  auto puts = s.requests_since(mark, "PUT", saved);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].find("body")->as_string(), "{}");
  EXPECT_EQ(puts[1].find("body")->as_string(), R"({"remind_at":"2030-01-02T03:04:05Z"})");
  EXPECT_EQ(invoke("core_unsave", seq_args(s.general, 2)), kNull);
  EXPECT_EQ(s.requests_since(mark, "DELETE", saved).size(), 1u);
  // The service has dropped the item, but the runtime learns of it through its queue; the marker
  // makes sure that the list below is the updated one.
  served();
  core_->visit_entry(account_, [&](const manager::AccountEntry& e) {
    std::shared_lock lock(e.runtime_state->lock);
    for (const auto& item : e.runtime_state->value.saved)
      EXPECT_FALSE(common::to_string(item.channel) == s.general && item.seq == 2);
  });

  const std::string pin = fmt::format("/api/v1/channels/{}/pins/2", s.general);
  EXPECT_EQ(invoke("core_pin", seq_args(s.general, 2, R"(,"pinned":true)")), kNull);
  // Pinning and unpinning use the same path and differ in the method, PUT or DELETE.
  EXPECT_EQ(s.requests_since(mark, "PUT", pin).size(), 1u);
  EXPECT_EQ(invoke("core_pin", seq_args(s.general, 2, R"(,"pinned":false)")), kNull);
  EXPECT_EQ(s.requests_since(mark, "DELETE", pin).size(), 1u);
  // A refusal of the service is the answer.
  EXPECT_EQ(
      invoke("core_pin", seq_args("00000000-0000-7000-8000-00000000dead", 2, R"(,"pinned":true)"))
          .ok,
      false);
}

TEST_F(Commands, PinsAreListedAsMessageViewsAndRetriedWhenTheServiceAsks) {
  auto& s = Service::get();
  const auto pins_args = [&](const std::string& channel) {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", account(), channel);
  };
  // The part of the answer that stays fixed from call to call. What follows holds display names,
  // so the later check compares this prefix alone.
  const std::string head =
      fmt::format(R"({{"accountId":"{}","channelId":"{}","messages":)", account(), s.general);
  Answer general = invoke("core_pins", pins_args(s.general));
  ASSERT_TRUE(general.ok) << general.json;
  ASSERT_TRUE(general.json.starts_with(head + "[{")) << general.json;
  EXPECT_NE(general.json.find(R"("seq":1,)"), std::string::npos) << general.json;
  EXPECT_NE(general.json.find("Welcome to "), std::string::npos) << general.json;
  EXPECT_NE(general.json.find(R"("delivery":"sent")"), std::string::npos) << general.json;
  EXPECT_EQ(invoke("core_pins", pins_args(s.random)),
            (Answer{true, fmt::format(R"({{"accountId":"{}","channelId":"{}","messages":[]}})",
                                      account(), s.random)}));

  const std::string route = fmt::format("/api/v1/channels/{}/pins", s.general);
  auto mark = s.mark();
  // A wait of 1.2 seconds is sat out inside the command: the page gets a normal answer, and the
  // log shows two requests.
  s.script(fmt::format(R"({{"route":"GET {}","retry_after_ms":1200}})", route));
  // The user directory may have arrived meanwhile: the names in the views can differ.
  Answer again = invoke("core_pins", pins_args(s.general));
  EXPECT_TRUE(again.ok && again.json.starts_with(head + "[{")) << again.json;
  EXPECT_EQ(s.requests_since(mark, "GET", route).size(), 2u);

  mark = s.mark();
  // Six seconds is too long to hold the page's call open, so the refusal is handed on after a
  // single request.
  s.script(fmt::format(R"({{"route":"GET {}","retry_after_ms":6000}})", route));
  Answer limited = invoke("core_pins", pins_args(s.general));
  EXPECT_FALSE(limited.ok);
  EXPECT_TRUE(limited.json.starts_with(R"({"code":"RATE_LIMITED")")) << limited.json;
  EXPECT_EQ(s.requests_since(mark, "GET", route).size(), 1u);
}

TEST_F(Commands, InputIsCheckedBeforeTheAccountIsLookedUp) {
  auto& s = Service::get();
  const std::string unknown = "00000000-0000-7000-8000-0000000000aa";
  const auto args = [&](const std::string& account_id, const std::string& rest) {
    return fmt::format(R"({{"accountId":"{}","channelId":"{}","seq":1{}}})", account_id, s.general,
                       rest);
  };
  const std::string mine = account();
  // Exactly the longest body allowed; the cases add one character to go over it.
  const std::string body_40960 = std::string(40960, 'e');
  struct Case {
    std::string_view cmd;
    std::string args;
    Answer answer;
  };
  const Answer unknown_account = error("NOT_FOUND", "unknown account");
  // Bad input under an unknown account must be answered with the input error, and good input under
  // the same account with the unknown account; the pairs together prove the order. An emoji of 65
  // letters is refused for its length before its format. A draft's length is taken before blanks
  // are trimmed. For core_send, {"accountId":" is 14 characters long, so replace(14, 36, ...)
  // swaps exactly the account id.
  const Case cases[] = {
      {"core_react", args(unknown, R"(,"emoji":"+1","add":true)"),
       error("VALIDATION_ERROR", "invalid: has an invalid format")},
      {"core_react", args(unknown, R"(,"emoji":")" + std::string(65, 'e') + R"(","add":true)"),
       error("VALIDATION_ERROR", "invalid: longer than 64")},
      {"core_react", args(mine, R"(,"emoji":"+1","add":true)"),
       error("VALIDATION_ERROR", "invalid: has an invalid format")},
      {"core_react", args(unknown, R"(,"emoji":"👍","add":true)"), unknown_account},
      {"core_edit", args(unknown, R"(,"body":")" + body_40960 + R"(e")"),
       error("VALIDATION_ERROR", "invalid: message body larger than 40960 bytes")},
      {"core_edit", args(unknown, R"(,"body":"   ")"),
       error("VALIDATION_ERROR", "invalid: must not be empty")},
      {"core_edit", args(unknown, R"(,"body":")" + body_40960 + R"(")"), unknown_account},
      {"core_edit", args(mine, R"(,"body":")" + body_40960 + R"(")"), kNull},
      {"core_set_draft",
       fmt::format(R"({{"accountId":"{}","channelId":"{}","text":"{}"}})", unknown, s.general,
                   std::string(40961, ' ')),
       error("VALIDATION_ERROR", "invalid: draft too long")},
      {"core_set_draft",
       fmt::format(R"({{"accountId":"{}","channelId":"{}","text":"{}"}})", unknown, s.general,
                   std::string(40960, ' ')),
       unknown_account},
      {"core_send", send_args(s.general, R"({"body":"hi"})").replace(14, 36, unknown),
       unknown_account},
      {"core_delete", args(unknown, ""), unknown_account},
      {"core_retry", fmt::format(R"({{"accountId":"{}","key":"{}"}})", unknown, unknown),
       unknown_account},
      {"core_mark_read", args(unknown, ""), unknown_account},
      {"core_mark_thread_read",
       fmt::format(R"({{"accountId":"{}","channelId":"{}","rootSeq":1,"seq":2}})", unknown,
                   s.general),
       unknown_account},
      {"core_save", args(unknown, ""), unknown_account},
      {"core_unsave", args(unknown, ""), unknown_account},
      {"core_pin", args(unknown, R"(,"pinned":true)"), unknown_account},
      {"core_pins", fmt::format(R"({{"accountId":"{}","channelId":"{}"}})", unknown, s.general),
       unknown_account},
  };
  const auto mark = s.mark();
  for (const Case& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.answer) << c.cmd;
  served();
  // The well-formed reaction named an unknown account and the one for Alice was malformed, so
  // neither reaches the service.
  EXPECT_EQ(s.frames_since(mark, "reaction.add").size(), 0u);
  EXPECT_EQ(frames(mark, "msg.edit").size(), 1u);  // the one of 40960 bytes
  EXPECT_TRUE(s.requests_since(mark, "PUT", fmt::format("/api/v1/saved/{}/1", s.general)).empty());
}

// Every command of the runtime, with arguments for Alice's account.
std::vector<std::pair<std::string_view, std::string>> runtime_commands(const std::string& account,
                                                                       const std::string& channel) {
  const std::string ch = fmt::format(R"("accountId":"{}","channelId":"{}")", account, channel);
  // The channel's id doubles as the message key. Any UUID will do, because these calls are refused
  // before a message is looked for.
  const std::string key = fmt::format(R"({{"accountId":"{}","key":"{}"}})", account, channel);
  return {
      {"core_send", "{" + ch + R"(,"draft":{"body":"hi"}})"},
      {"core_edit", "{" + ch + R"(,"seq":1,"body":"hi"})"},
      {"core_delete", "{" + ch + R"(,"seq":1})"},
      {"core_react", "{" + ch + R"(,"seq":1,"emoji":"👍","add":true})"},
      {"core_retry", key},
      {"core_discard", key},
      {"core_send_now", key},
      {"core_set_draft", "{" + ch + R"(,"text":"x"})"},
      {"core_mark_read", "{" + ch + R"(,"seq":1})"},
      {"core_mark_unread", "{" + ch + R"(,"seq":1})"},
      {"core_mark_thread_read", "{" + ch + R"(,"rootSeq":1,"seq":2})"},
      {"core_save", "{" + ch + R"(,"seq":1})"},
      {"core_unsave", "{" + ch + R"(,"seq":1})"},
  };
}

TEST_F(Commands, AStoppedRuntimeAndASignedOutAccountAreRefused) {
  auto& s = Service::get();
  {
    // Dropped before the core: its queue rings the core's own doorbell.
    auto handle = core_->lookup_account(account_);
    ASSERT_TRUE(handle);
    // get() waits until the runtime has really stopped; otherwise a command below could still
    // reach it and succeed.
    boost::asio::co_spawn(core_->executor(), engine::stop_runtime(handle->commands),
                          boost::asio::use_future)
        .get();
  }
  const Answer stopped = error("INTERNAL", "account runtime stopped");
  for (const auto& [cmd, args] : runtime_commands(account(), s.general))
    EXPECT_EQ(invoke(cmd, args), stopped) << cmd;

  stop();
  // The account is still in its file but has no session token, so the commands find it and then
  // ask for a sign-in.
  start(false);
  const Answer signed_out = error("SESSION_EXPIRED", "sign in required");
  for (const auto& [cmd, args] : runtime_commands(account(), s.general))
    EXPECT_EQ(invoke(cmd, args), signed_out) << cmd;
  // Pinning is missing from the shared list, so its refusal is checked separately.
  EXPECT_EQ(invoke("core_pin", seq_args(s.general, 1, R"(,"pinned":true)")), signed_out);
}

TEST_F(Commands, AGuestSendsOnlyWhileItsLeaseAndGrantLast) {
  auto& s = Service::get();
  const std::string draft = R"({"body":"hi"})";
  manager::GuestLease lease;
  // One hour ahead in microseconds, so the lease itself is open and the refusal below has to come
  // from the missing grant.
  lease.until = common::Timestamp{common::now_micros().micros + 3'600'000'000};
  // SetUp has already started a core for Alice; it has to go before the same directory is seeded
  // for the guest.
  stop();
  start(true, lease);  // online as the guest, but granted nothing
  EXPECT_EQ(invoke("core_send", send_args(s.partners, draft)),
            error("VALIDATION_ERROR", "invalid: guest_access_ended"));

  // A lease that ended just after the epoch. The answer is the one for an account that does not
  // exist, not one about access that has run out.
  lease.until = common::Timestamp{1};
  stop();
  start(true, lease);
  EXPECT_EQ(invoke("core_send", send_args(s.partners, draft)),
            error("NOT_FOUND", "unknown account"));
}

TEST_F(Commands, AGuestStillConnectingIsWaitedForTenSeconds) {
  manager::GuestLease lease;
  lease.until = common::Timestamp{common::now_micros().micros + 3'600'000'000};
  stop();
  start(true, lease, "https://127.0.0.1:9");  // a service that never answers
  {
    // The lease was seeded through the files, so the account is marked as connecting by hand. This
    // is the state in which a send waits instead of being refused at once.
    auto& pending = core_->pending_guest_connections();
    std::lock_guard lock(pending.mutex);
    pending.accounts.insert(account_);
  }
  // The wait runs on this clock, so ten seconds pass without the test sleeping. core_send is
  // called directly, not through invoke(), because the clock has to be passed in.
  talvenor::testing::FakeClock clock;
  std::optional<state::Result<common::Uuid>> outcome;
  boost::asio::co_spawn(io_,
                        core_send(core_, account_, *common::parse_uuid(Service::get().general),
                                  Draft{"hi", {}, {}, {}, {}}, clock),
                        [&](std::exception_ptr, state::Result<common::Uuid> r) { outcome = r; });
  io_.restart();
  io_.poll();
  // Each step moves the clock on by one retry interval and lets the send look again. The 400 steps
  // are just a bound, so that a send that never gives up fails the assertion below instead of
  // looping for ever.
  for (int step = 0; step < 400 && !outcome; ++step) {
    clock.advance(kGuestRetry);
    // poll() leaves the context stopped when nothing is ready to run, and the next one would then
    // do nothing.
    io_.restart();
    io_.poll();
  }
  ASSERT_TRUE(outcome);
  // The guest never came online, so the send ends with its own error, which tells the page that
  // the connection is still being made.
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), state::CoreError::invalid("guest_connection_pending"));
}

}  // namespace
}  // namespace talvenor::features::messages
