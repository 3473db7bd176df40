// The message window, thread, activity and local search commands through the dispatcher, over a
// client core whose accounts the test puts in place: a store file in a temporary directory filled
// through apply_writes, an in-memory account state, and the runtime's command queue with no
// runtime behind it, which the test drains to see what the views asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bridge/client_core_adapter.hpp"
#include "codec/json_value.hpp"
#include "engine/commands.hpp"
#include "engine/doorbell.hpp"
#include "engine/queue.hpp"
#include "harness.hpp"
#include "net/secret_store.hpp"
#include "store/store.hpp"

namespace talvenor::bridge::window_views {
namespace {

using model::ChannelKind;
using Answer = testing::Answer;
using testing::Recorder;

// Timestamps count microseconds, so this is one minute in their unit. Ages in the helpers are
// multiplied by it before being taken from kNow.
constexpr std::int64_t kMinute = 60'000'000;
// The instant the fixture's clock returns. It is 1,800,000,000 seconds after the Unix epoch,
// 2027-01-15T08:00:00Z, which is why a message 20 minutes old must show 07:40:00Z in
// EverythingItemIsExact. Moving it changes that text and the stored fixtures.
const common::Timestamp kNow{1'800'000'000'000'000};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a fixed id, so answers can be compared byte for byte between runs. The number goes into
// the last two bytes, high byte first, and must stay below 65536. Users take 1 and 2, channels
// 1000 + n and outbox rows 3000 + n, so channel numbers must stay below 2000 to keep the three
// groups apart.
common::Uuid id(int n) {
  common::Uuid u;
  u.bytes[0] = 0x10;
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}
// The different first byte keeps account ids apart from those made by id(). One byte holds the
// number, so 256 accounts can be told apart.
common::Uuid account(int n) {
  common::Uuid u;
  u.bytes[0] = 0xac;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}
common::Uuid channel(int n) { return id(1000 + n); }
std::string text(const common::Uuid& u) { return common::to_string(u); }

// Seq s of channel c, by user `author`, s minutes before now when not given.
model::Message msg(int c, std::uint64_t seq, int author = 2, std::string body = "hello",
                   std::optional<std::uint64_t> root = std::nullopt,
                   std::optional<std::int64_t> minutes_ago = std::nullopt) {
  // The message id is derived from channel and seq, so two messages differ as long as one of those
  // does. The channel takes a single byte, which is enough for the highest number used, 143.
  // Accounts can reuse the same ids because each has its own store.
  model::Message m;
  m.channel = channel(c);
  m.seq = seq;
  m.id.bytes[0] = 0x33;
  m.id.bytes[1] = static_cast<std::uint8_t>(c);
  for (int i = 0; i < 8; ++i) m.id.bytes[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  m.author_id = id(author);
  m.author_kind = model::AuthorKind::User;
  m.body = std::move(body);
  m.thread_root_seq = root;
  // Without an explicit age a message is 100000 - seq minutes old: seq 5 is 99995 minutes old and
  // seq 6 one minute younger. Time order then follows seq order, and the rows are about 69 days
  // old, past a retention of one month.
  const std::int64_t ago = minutes_ago.value_or(static_cast<std::int64_t>(100000 - seq));
  m.created_at = {kNow.micros - ago * kMinute};
  return m;
}

// A channel that is fully read and fully held: the read mark and the applied seq both equal
// last_seq, and the floor is 1. Tests that need unread rows or missing history override these,
// mostly through with(). The two members are the signed-in user and Ann, so a dm passed without a
// name is labelled "Ann".
store::ChannelRecord channel_record(int c, ChannelKind kind, std::uint64_t last_seq,
                                    std::optional<std::string> name = "general") {
  store::ChannelRecord r;
  r.id = channel(c);
  r.kind = kind;
  r.name = std::move(name);
  r.members = {id(1), id(2)};
  r.member_count = 2;
  r.known = true;
  r.created_at = {kNow.micros - 1000 * 24 * 60 * kMinute};
  r.last_seq = last_seq;
  r.last_read_seq = last_seq;
  r.seqs.applied = last_seq;
  r.seqs.floor = 1;
  return r;
}

// User 1 is the signed-in user and user 2 is Ann, the default author in msg(). Channels are left
// out: a test adds those the state should know, and add() copies them into the store.
state::AccountState signed_in_state() {
  state::AccountState s;
  model::Me me;
  me.user.id = id(1);
  me.user.display_name = "Me";
  me.company.name = "Acme";
  s.me = me;
  s.users[id(1)] = me.user;
  model::User ann;
  ann.id = id(2);
  ann.display_name = "Ann";
  s.users[ann.id] = ann;
  s.connection = state::ConnectionState::Online;
  return s;
}

// `order` and the id both come from n, so n must differ between the rows of one account. A `root`
// makes the row a thread reply, and `send_at` makes it a scheduled send.
store::OutboxRow send_row(int n, int c, std::string body,
                          std::optional<std::uint64_t> root = std::nullopt,
                          store::OutboxStatus status = store::OutboxStatus::Queued,
                          std::optional<common::Timestamp> send_at = std::nullopt) {
  store::OutboxRow r;
  r.order = n;
  r.id = id(3000 + n);
  r.channel = channel(c);
  r.payload = store::OutboxSend{std::move(body), root, {}};
  r.status = status;
  r.created_at = {kNow.micros - kMinute};
  r.send_at = send_at;
  return r;
}

// Folds over the arguments from left to right, so the writes keep the order in which they are
// given. Each is forwarded into the vector, which avoids the copies a braced initializer list
// would make.
template <class... W>
std::vector<store::StoreWrite> batch(W&&... writes) {
  std::vector<store::StoreWrite> out;
  (out.push_back(std::forward<W>(writes)), ...);
  return out;
}

// Turns a queued command into text, so a test can compare what was asked for with plain strings.
// Commands without a branch of their own fall through to their variant index, which changes when
// the variant is reordered; compare those with describe_command() of an expected command instead
// of a literal.
std::string describe_command(const engine::EngineCommand& c) {
  if (auto* f = std::get_if<engine::cmd::FetchHistory>(&c)) {
    return fmt::format("FetchHistory {}", f->before_seq);
  }
  if (auto* f = std::get_if<engine::cmd::FetchThread>(&c)) {
    return fmt::format("FetchThread {}", f->root_seq);
  }
  if (auto* f = std::get_if<engine::cmd::LoadImages>(&c)) {
    return fmt::format("LoadImages {}", f->urls.size());
  }
  if (std::holds_alternative<engine::cmd::LoadAvatars>(c)) return "LoadAvatars";
  if (auto* t = std::get_if<engine::cmd::Typing>(&c)) {
    // The thread suffix appears just when a root is set, so an expected text without " in N" also
    // proves that the notice was for the channel alone.
    return fmt::format("Typing {}{}", text(t->channel),
                       t->thread_root_seq ? fmt::format(" in {}", *t->thread_root_seq) : "");
  }
  return fmt::format("command {}", c.index());
}

// Looks a key up without a null check at each call. The fallback is static so that the returned
// reference stays valid after the call. A found value is a reference into `v`, so `v` must outlive
// its use.
const codec::JsonValue& at(const codec::JsonValue& v, std::string_view key) {
  static const codec::JsonValue missing;
  const codec::JsonValue* found = v.find(key);
  return found ? *found : missing;
}

// The window's rows and flags in one line: "seqs first..last (count)" then the flags.
std::string window_shape(const std::string& json) {
  auto v = codec::parse_json_value(json);
  if (!v) return "unreadable: " + json;
  std::string seqs;
  std::size_t stored = 0, pending = 0;
  std::uint64_t first = 0, last = 0;
  for (const auto& m : at(*v, "messages").as_array()) {
    const auto* seq = m.find("seq");
    // A send that is still in the outbox has no seq yet. That is what tells a pending row from a
    // stored one here.
    if (!seq) {
      ++pending;
      continue;
    }
    // The first and last seq are taken in the order of the answer, not as minimum and maximum, so
    // rows in the wrong order show up in the text. The count reveals holes: 36..45 must come with
    // (10).
    if (stored++ == 0) first = seq->as_u64();
    last = seq->as_u64();
  }
  if (stored) seqs = fmt::format("{}..{} ({})", first, last, stored);
  std::string out = fmt::format("[{}] pending {} before {} after {} trimmed {} read {}", seqs,
                                pending, at(*v, "hasMoreBefore").as_bool(),
                                at(*v, "hasMoreAfter").as_bool(),
                                at(*v, "historyTrimmed").as_bool(),
                                at(*v, "lastReadSeq").as_u64());
  // The key is left out of the answer when nothing is unread, so the text names it just when it is
  // present. A wrongly added key would then fail the comparison.
  if (const auto* u = v->find("firstUnreadSeq")) out += fmt::format(" unread {}", u->as_u64());
  out += fmt::format(" loading {}", at(*v, "loading").as_bool());
  return out;
}

class ViewWindow : public ::testing::Test {
 protected:
  ViewWindow() {
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // the tests of one process apart. Each test therefore starts with empty store files.
    dir = std::filesystem::temp_directory_path() /
          fmt::format("talvenor-view-window-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir);
    manager::CoreConfig config;
    config.data_dir = dir;
    config.secret_store = std::make_shared<net::FileSecretStore>(dir / "secrets");
    core = manager::make_core(config, {}, {}).value();
    // Ages, retention and scheduled sends are judged against now, so the clock has to stand still
    // for the expected answers to hold.
    core->set_clock([] { return kNow; });
    slot.set(adapt_client_core(core));
  }
  // On POSIX a file can be unlinked while a handle still has it open, so the directory can go
  // although the slot and other members are destroyed after this body.
  ~ViewWindow() override {
    core.reset();
    std::filesystem::remove_all(dir);
  }

  // Account n with its state and store; with `capacity`, a command queue the test drains.
  std::shared_ptr<store::Store> add(int n, state::AccountState s,
                                    std::vector<store::StoreWrite> writes,
                                    std::size_t capacity = 16, bool managed_guest = false,
                                    std::string company = "Acme") {
    auto opened = store::open_store_file(dir / fmt::format("{}.sqlite", n));
    EXPECT_TRUE(opened);
    auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
    // Channel records go to the front, so they are applied before the messages that belong to
    // them. The loop reads `s.channels` and therefore has to run before the state is moved into
    // the entry below.
    for (const auto& [cid, record] : s.channels) writes.insert(writes.begin(), store::put_channel(record));
    EXPECT_TRUE(db->apply_writes(std::move(writes)));
    manager::AccountEntry e;
    e.record.id = account(n);
    e.record.user_id = id(1);
    e.record.managed_guest = managed_guest;
    e.record.company_name = std::move(company);
    e.record.company_color = "#12ab34";
    e.store = db;
    // The entry and the runtime handle made below share this one state object, so the value set
    // here is what both see.
    e.runtime_state->value = std::move(s);
    // A capacity of 0 leaves the entry without a runtime, for tests where a view has nobody to
    // ask. Otherwise the test keeps the receiving end in `queues` under the account's number, and
    // commands stay there until drain() takes them.
    if (capacity) {
      auto pair = engine::make_queue<engine::EngineCommand>(
          io.get_executor(), capacity, std::make_shared<engine::Doorbell>(io.get_executor()));
      e.runtime = engine::RuntimeHandle{pair.sender, e.runtime_state, db, nullptr};
      queues[n] = std::move(pair.receiver);
    }
    core->append_entry(std::move(e));
    return db;
  }

  // Takes commands until the queue has no further item, so a second call shows just what was sent
  // in between. Use it for accounts that were added with a capacity above 0, as the others have no
  // receiver.
  std::vector<std::string> drain(int n) {
    std::vector<std::string> out;
    for (;;) {
      auto polled = queues[n].try_receive();
      if (polled.state != engine::PollState::Item) break;
      out.push_back(describe_command(*polled.item));
    }
    return out;
  }

  // Runs one command and returns its single answer. The io context is never run, so a command that
  // put its work off would leave no answer and fail the count. The checks are EXPECT ones because
  // ASSERT cannot be used in a function that returns a value; with no answer the result is an
  // empty Answer.
  Answer invoke(std::string_view name, const std::string& payload) {
    Recorder rec;
    auto resolver = rec.resolver();
    EXPECT_TRUE(dispatch(slot_bridge, name, payload, resolver));
    EXPECT_EQ(rec.answers->size(), 1u) << name << " answered inline";
    return rec.answers->empty() ? Answer{} : rec.answers->front();
  }
  // `anchor` is pasted in as raw JSON, so callers pass a whole object such as {"type":"latest"}.
  // The limit is 64 bits wide, which lets a test send values far above what a view would read.
  Answer window(int n, int c, const std::string& anchor, std::uint64_t limit) {
    return invoke("core_messages",
                  fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","anchor":{},)"
                              R"("limit":{}}}}})",
                              text(account(n)), text(channel(c)), anchor, limit));
  }
  Answer thread(int n, int c, std::uint64_t root) {
    return invoke("core_thread",
                  fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}","rootSeq":{}}}}})",
                              text(account(n)), text(channel(c)), root));
  }

  // GoogleTest builds a new fixture for each test, so the count has to be static to go on rising.
  static inline int counter = 0;
  std::filesystem::path dir;
  boost::asio::io_context io;
  std::shared_ptr<manager::ClientCore> core;
  CoreSlot slot;
  // Holds the address of `slot` and an executor of `io`, so both must be declared before it. The
  // queues come after `io` for the same reason: members are destroyed in reverse order, and the
  // receivers must go first.
  Bridge slot_bridge{&slot, nullptr, io.get_executor()};
  std::map<int, engine::QueueReceiver<engine::EngineCommand>> queues;
};

// ---- core_messages ----

struct WindowCase {
  std::string name;
  store::ChannelRecord record;
  std::vector<std::uint64_t> stored;
  std::string anchor;
  std::uint64_t limit;
  std::string shape;
  std::vector<std::string> sent;
  // Comes last with a default, so cases without a retention rule can leave it out of their braces.
  std::optional<std::uint8_t> retention_months = std::nullopt;
};

// Overrides the read and sync marks of a record. The three numbers are easy to swap: with(pub(35),
// 35, 0, 35) means read up to 35, floor 0, applied up to 35. In the cases below floor 1 means that
// the history is held back to seq 1, and floor 0 that older rows may still have to be fetched.
store::ChannelRecord with(store::ChannelRecord r, std::uint64_t last_read, std::uint64_t floor,
                          std::uint64_t applied, std::vector<store::SeqGap> gaps = {}) {
  r.last_read_seq = last_read;
  r.seqs.floor = floor;
  r.seqs.applied = applied;
  r.seqs.gaps = std::move(gaps);
  return r;
}

// Both ends are included: range(30, 35) gives six seqs.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// A fetch names the seq before which rows are wanted. With nothing stored and last seq 10 the view
// asks for FetchHistory 11, so that 10 itself is included; with 30..35 stored it asks for
// FetchHistory 30. A window already filled to its limit asks for nothing, even when older history
// is missing.
TEST_F(ViewWindow, WindowsFlagsAndFetchesByAnchor) {
  // The cases share channel number 1. They can, because each is given an account and a store of
  // its own.
  const auto pub = [](std::uint64_t last) { return channel_record(1, ChannelKind::Public, last); };
  const std::string latest = R"({"type":"latest"})";
  // Limits are held between 1 and 200: 0 gives 5..5, and 1000 gives 51..250. "firstUnread" with
  // read mark 40 and limit 10 puts five rows on each side of the boundary, 36..40 and 41..45. The
  // anchors at 2^63 and at the largest seq lie outside a signed 64-bit integer, so they must give
  // an empty window and not wrap; the last case must ask for the largest seq itself, not for that
  // plus one.
  const std::vector<WindowCase> cases = {
      {"limit 0 reads one", pub(5), range(1, 5), latest, 0,
       "[5..5 (1)] pending 0 before true after false trimmed false read 5 loading false", {}},
      {"limit 1000 reads 200", pub(250), range(1, 250), latest, 1000,
       "[51..250 (200)] pending 0 before true after false trimmed false read 250 loading false",
       {}},
      {"limit 2^32-1 reads 200", pub(250), range(1, 250), latest, 4294967295,
       "[51..250 (200)] pending 0 before true after false trimmed false read 250 loading false",
       {}},
      {"nothing stored, history missing", with(pub(10), 10, 0, 10), {}, latest, 50,
       "[] pending 0 before true after false trimmed false read 10 loading true",
       {"FetchHistory 11"}},
      {"an empty channel", with(pub(0), 0, 0, 0), {}, latest, 50,
       "[] pending 0 before false after false trimmed false read 0 loading false", {}},
      {"first unread loads around it", with(pub(50), 40, 1, 50), range(1, 50),
       R"({"type":"firstUnread"})", 10,
       "[36..45 (10)] pending 0 before true after true trimmed false read 40 unread 41 "
       "loading false",
       {}},
      {"first unread of a read channel is the newest", pub(50), range(1, 50),
       R"({"type":"firstUnread"})", 10,
       "[41..50 (10)] pending 0 before true after false trimmed false read 50 loading false", {}},
      {"a window from seq 1 is whole", with(pub(3), 3, 1, 3), range(1, 3), latest, 50,
       "[1..3 (3)] pending 0 before false after false trimmed false read 3 loading false", {}},
      {"retention cut the history", with(pub(35), 35, 1, 35), range(30, 35), latest, 50,
       "[30..35 (6)] pending 0 before false after false trimmed true read 35 loading false", {},
       std::uint8_t{1}},
      {"older history on the server", with(pub(35), 35, 0, 35), range(30, 35), latest, 50,
       "[30..35 (6)] pending 0 before true after false trimmed false read 35 loading true",
       {"FetchHistory 30"}},
      {"a full window fetches nothing", with(pub(35), 35, 0, 35), range(30, 35), latest, 6,
       "[30..35 (6)] pending 0 before true after false trimmed false read 35 loading false", {}},
      {"holes at the newest end", with(pub(12), 12, 1, 10, {{4, 5}}), range(1, 10), latest, 50,
       "[1..10 (10)] pending 0 before false after false trimmed false read 12 loading true", {}},
      {"holes hidden by newer rows", with(pub(12), 12, 1, 10, {{4, 5}}), range(1, 10),
       R"({"type":"before","seq":5})", 2,
       "[3..4 (2)] pending 0 before true after true trimmed false read 12 loading false", {}},
      {"after the largest seq", pub(5), range(1, 5), fmt::format(R"({{"type":"after","seq":{}}})", kMax),
       50, "[] pending 0 before false after false trimmed false read 5 loading false", {}},
      {"after 2^63", pub(5), range(1, 5), R"({"type":"after","seq":9223372036854775808})", 50,
       "[] pending 0 before false after false trimmed false read 5 loading false", {}},
      {"before 0", with(pub(5), 5, 0, 5), range(1, 5), R"({"type":"before","seq":0})", 50,
       "[] pending 0 before false after false trimmed false read 5 loading false", {}},
      {"around the largest seq, history missing", with(pub(5), 5, 0, 5), {},
       fmt::format(R"({{"type":"around","seq":{}}})", kMax), 50,
       "[] pending 0 before true after false trimmed false read 5 loading true",
       {fmt::format("FetchHistory {}", kMax)}},
  };
  int n = 0;
  for (const WindowCase& c : cases) {
    // The case number is also the account number, so every case gets a fresh store and queue and
    // cannot see rows or commands from an earlier one.
    ++n;
    state::AccountState s = signed_in_state();
    s.channels[c.record.id] = c.record;
    // With a retention of one month the stored rows, about 69 days old, count as cut off. The case
    // with 30..35 and floor 1 then reports trimmed history instead of more to load.
    s.retention_months = c.retention_months;
    std::vector<store::StoreWrite> writes;
    for (auto seq : c.stored) writes.push_back(store::put_message(msg(1, seq)));
    add(n, s, std::move(writes));
    const Answer a = window(n, 1, c.anchor, c.limit);
    EXPECT_TRUE(a.ok) << c.name << ": " << a.json;
    EXPECT_EQ(window_shape(a.json), c.shape) << c.name;
    // The command is queued while the view builds its answer, so the queue is read after the call.
    // This also proves the reverse: a case with an empty list must leave the queue empty.
    EXPECT_EQ(drain(n), c.sent) << c.name;
  }
}

TEST_F(ViewWindow, TheAnswerIsExactAndNeverNamesTheUserAsUnread) {
  state::AccountState s = signed_in_state();
  // Read up to 1 of 3. Seq 2 is the user's own message, so the first unread is 3 and not 2.
  auto record = with(channel_record(1, ChannelKind::Public, 3), 1, 1, 3);
  s.channels[record.id] = record;
  add(1, s, batch(store::put_message(msg(1, 1)), store::put_message(msg(1, 2, 1, "mine")),
             store::put_message(msg(1, 3, 2, "*later*"))));
  const Answer a = window(1, 1, R"({"type":"latest"})", 50);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(window_shape(a.json),
            "[1..3 (3)] pending 0 before false after false trimmed false read 1 unread 3 "
            "loading false");
  // Ann's avatars are not known, so the runtime is asked for nothing.
  EXPECT_EQ(drain(1), std::vector<std::string>{});
  // The start and the end of the answer are compared as text, which fixes the names and the order
  // of the fields around the rows. The rows themselves are left to other tests.
  EXPECT_TRUE(a.json.starts_with(fmt::format(R"({{"accountId":"{}","channelId":"{}","messages":[)",
                                             text(account(1)), text(channel(1)))))
      << a.json;
  EXPECT_TRUE(a.json.ends_with(
      R"(],"hasMoreBefore":false,"hasMoreAfter":false,"historyTrimmed":false,"lastReadSeq":1,)"
      R"("firstUnreadSeq":3,"loading":false})"))
      << a.json;
}

TEST_F(ViewWindow, PendingSendsOnlyAtTheNewestEnd) {
  state::AccountState s = signed_in_state();
  auto record = channel_record(1, ChannelKind::Public, 5);
  s.channels[record.id] = record;
  // Six outbox rows, of which two belong in the channel's window: the queued one and the failed
  // one. The others are left out for one reason each: already acked, a thread reply, scheduled one
  // second after now, and meant for channel 2.
  add(1, s,
      batch(store::put_message(msg(1, 1)), store::put_message(msg(1, 2)), store::put_message(msg(1, 3)),
       store::put_message(msg(1, 4)), store::put_message(msg(1, 5)),
       store::put_outbox(send_row(1, 1, "on its way")),
       store::put_outbox(send_row(2, 1, "failed", std::nullopt, store::OutboxStatus::Failed)),
       store::put_outbox(send_row(3, 1, "acked", std::nullopt, store::OutboxStatus::Acked)),
       store::put_outbox(send_row(4, 1, "a reply", std::uint64_t{2})),
       store::put_outbox(send_row(5, 1, "later", std::nullopt, store::OutboxStatus::Queued,
                                  common::Timestamp{kNow.micros + 1'000'000})),
       store::put_outbox(send_row(6, 2, "elsewhere"))));
  const Answer newest = window(1, 1, R"({"type":"latest"})", 50);
  EXPECT_EQ(window_shape(newest.json),
            "[1..5 (5)] pending 2 before false after false trimmed false read 5 loading false");
  EXPECT_NE(newest.json.find("on its way"), std::string::npos);
  // Position in the text stands for position in the list: order 1 must come before order 2.
  EXPECT_LT(newest.json.find("on its way"), newest.json.find("failed"));
  for (const char* absent : {"acked", "a reply", "later", "elsewhere"})
    EXPECT_EQ(newest.json.find(absent), std::string::npos) << absent;
  // Seqs 3 to 5 lie after this window, so it does not reach the newest end and must show no
  // pending row, although the outbox is unchanged.
  const Answer older = window(1, 1, R"({"type":"before","seq":3})", 50);
  EXPECT_EQ(window_shape(older.json),
            "[1..2 (2)] pending 0 before false after true trimmed false read 5 loading false");
}

// A pending send shows the people it mentions by name, in the channel and in its thread, even
// when no stored row of the view names them.
TEST_F(ViewWindow, PendingSendsNameThePeopleTheyMention) {
  state::AccountState s = signed_in_state();
  auto record = channel_record(1, ChannelKind::Public, 1);
  s.channels[record.id] = record;
  const std::string ann = fmt::format("<@{}>", text(id(2)));
  // The one stored message is by the signed-in user, so Ann's name can reach either answer just
  // through the mention in a pending body. The first send belongs to the channel and the second to
  // the thread of seq 1.
  add(1, s,
      batch(store::put_message(msg(1, 1, 1, "my root")),
            store::put_outbox(send_row(1, 1, "hey " + ann)),
            store::put_outbox(send_row(2, 1, "in the thread " + ann, std::uint64_t{1}))));
  const Answer w = window(1, 1, R"({"type":"latest"})", 50);
  const Answer t = thread(1, 1, 1);
  for (const Answer& a : {w, t}) {
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_NE(a.json.find(R"("label":"Ann")"), std::string::npos) << a.json;
  }
}

TEST_F(ViewWindow, AFullQueueDropsTheFetchAndTheAnswerStays) {
  state::AccountState s = signed_in_state();
  auto record = with(channel_record(1, ChannelKind::Public, 10), 10, 0, 10);
  s.channels[record.id] = record;
  add(1, s, {}, 1);
  add(2, s, {}, 0);  // no runtime at all
  // Takes the single place in the queue, so the view's own FetchHistory finds no room.
  ASSERT_TRUE(core->lookup_account(account(1))->commands.try_send(engine::cmd::Prune{kNow}));
  const std::string shape =
      "[] pending 0 before true after false trimmed false read 10 loading true";
  EXPECT_EQ(window_shape(window(1, 1, R"({"type":"latest"})", 50).json), shape);
  // Account 2 has no runtime at all and must give the same answer: `loading` tells that history is
  // missing, not that a fetch was accepted.
  EXPECT_EQ(window_shape(window(2, 1, R"({"type":"latest"})", 50).json), shape);
  // Prune has no text of its own and falls back to its variant index, so both sides go through
  // describe_command(). Finding it alone proves that the fetch was dropped and had not replaced
  // it.
  EXPECT_EQ(drain(1), std::vector<std::string>{describe_command(engine::cmd::Prune{kNow})});
}

// The composer's typing notice reaches the account's runtime for the channel alone; an account
// without a runtime, or one not known, takes none and the answer is still null.
TEST_F(ViewWindow, TypingNoticesReachTheRuntime) {
  add(1, signed_in_state(), {});
  add(2, signed_in_state(), {}, 0);
  const auto typing = [&](int n) {
    return invoke("core_typing",
                  fmt::format(R"({{"args":{{"accountId":"{}","channelId":"{}"}}}})",
                              text(account(n)), text(channel(1))));
  };
  // Account 1 has a queue, account 2 has no runtime and account 9 was never added. Neither state
  // holds channel 1, so the notice is also passed on for a channel the account does not know.
  for (int n : {1, 2, 9}) EXPECT_EQ(typing(n), (Answer{true, "null"})) << n;
  EXPECT_EQ(drain(1), std::vector<std::string>{"Typing " + text(channel(1))});
}

TEST_F(ViewWindow, FailuresKeepTheirTexts) {
  state::AccountState s = signed_in_state();
  add(1, s, {});
  const std::string unknown_account = R"({"code":"NOT_FOUND","message":"unknown account"})";
  EXPECT_EQ(window(9, 1, R"({"type":"latest"})", 5), (Answer{false, unknown_account}));
  // The account exists here but its state has no channels, so the check gets past the account and
  // fails on the channel, with another code.
  EXPECT_EQ(window(1, 1, R"({"type":"latest"})", 5),
            (Answer{false, R"({"code":"VALIDATION_ERROR","message":"invalid: unknown channel"})"}));
  EXPECT_EQ(thread(9, 1, 1), (Answer{false, unknown_account}));
  // The argument error comes before the core's absence.
  CoreSlot empty;
  Bridge none{&empty, nullptr, io.get_executor()};
  Recorder rec;
  auto r = rec.resolver();
  // The slot is empty and the arguments are incomplete, so either error could be given; the
  // expected one shows which check runs first. It is a plain JSON string, unlike the objects with
  // a code used for the other failures.
  dispatch(none, "core_messages", R"({"args":{"accountId":"x"}})", r);
  ASSERT_EQ(rec.answers->size(), 1u);
  EXPECT_FALSE((*rec.answers)[0].ok);
  EXPECT_TRUE((*rec.answers)[0].json.starts_with("\"invalid args `args` for command `core_messages`"))
      << (*rec.answers)[0].json;
  Recorder rec2;
  auto r2 = rec2.resolver();
  // This command needs no arguments, so nothing can fail before the missing core is noticed.
  dispatch(none, "core_everything", "{}", r2);
  EXPECT_EQ((*rec2.answers)[0],
            (Answer{false, R"({"code":"INTERNAL","message":"the core did not start"})"}));
}

// ---- core_thread ----

TEST_F(ViewWindow, ThreadsFetchWhatIsMissing) {
  state::AccountState s = signed_in_state();
  auto record = channel_record(1, ChannelKind::Public, 400);
  s.channels[record.id] = record;
  std::vector<store::StoreWrite> writes;
  model::Message big = msg(1, 1, 2, "big thread");
  // 250 replies are counted and 200 are stored, seqs 2 to 201. Those fill the view, so it reports
  // more without loading; the pending reply comes on top and makes 201.
  big.reply_count = 250;
  writes.push_back(store::put_message(big));
  for (std::uint64_t seq = 2; seq <= 201; ++seq)
    writes.push_back(store::put_message(msg(1, seq, 2, "reply", std::uint64_t{1})));
  model::Message small = msg(1, 300, 2, "small thread");
  // Three replies are counted but one is stored, so the view is short and must ask for the thread.
  // With the pending reply it shows two.
  small.reply_count = 3;
  writes.push_back(store::put_message(small));
  writes.push_back(store::put_message(msg(1, 301, 2, "first reply", std::uint64_t{300})));
  // The root carries no reply count, yet a reply to it is stored. The view must show that reply
  // and not conclude that others are missing.
  model::Message quiet = msg(1, 310, 2, "no count");
  writes.push_back(store::put_message(quiet));
  writes.push_back(store::put_message(msg(1, 311, 2, "stray reply", std::uint64_t{310})));
  writes.push_back(store::put_outbox(send_row(1, 1, "my reply", std::uint64_t{300})));
  writes.push_back(store::put_outbox(send_row(2, 1, "other thread", std::uint64_t{1})));
  // A channel the state does not know, its thread in the store.
  model::Message unknown_root = msg(7, 1, 2, "elsewhere");
  unknown_root.reply_count = 1;
  writes.push_back(store::put_message(unknown_root));
  writes.push_back(store::put_message(msg(7, 2, 2, "elsewhere reply", std::uint64_t{1})));
  add(1, s, std::move(writes));

  struct Case {
    int channel;
    std::uint64_t root;
    std::string shape;  // replies (stored + pending), hasMore, loading
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {1, 999, "null", {"FetchThread 999"}},
      {1, 1, "201 more true loading false", {}},
      {1, 300, "2 more true loading true", {"FetchThread 300"}},
      {1, 310, "1 more false loading false", {}},
      {7, 1, "1 more false loading false", {}},
  };
  for (const Case& c : cases) {
    const Answer a = thread(1, c.channel, c.root);
    ASSERT_TRUE(a.ok) << a.json;
    // A root that is not stored answers with a bare null, which is compared as it is. Any other
    // answer is reduced to its counts and flags.
    std::string shape = a.json;
    if (a.json != "null") {
      auto v = codec::parse_json_value(a.json);
      ASSERT_TRUE(v);
      shape = fmt::format("{} more {} loading {}", at(*v, "replies").as_array().size(),
                          at(*v, "hasMore").as_bool(), at(*v, "loading").as_bool());
    }
    EXPECT_EQ(shape, c.shape) << c.root;
    // Draining after each case keeps one thread's fetch from being counted for the next.
    EXPECT_EQ(drain(1), c.sent) << c.root;
  }
  // The reply being sent comes last; the root is rendered on its own.
  const Answer small_thread = thread(1, 1, 300);
  EXPECT_LT(small_thread.json.find("first reply"), small_thread.json.find("my reply"));
  EXPECT_EQ(small_thread.json.find("other thread"), std::string::npos);
  EXPECT_TRUE(small_thread.json.starts_with(
      fmt::format(R"({{"accountId":"{}","channelId":"{}","root":{{)", text(account(1)),
                  text(channel(1)))));
  EXPECT_TRUE(small_thread.json.ends_with(R"(],"hasMore":true,"loading":true})"));
}

// ---- core_everything and core_search over two accounts ----

TEST_F(ViewWindow, EverythingListsTheNewestOfEveryAccount) {
  // Account 1: 140 direct conversations, a mentioned channel, a quiet public channel, a hidden
  // dm, a followed thread. Account 2: 8 dms, one of them as old as account 1's thread item.
  state::AccountState a = signed_in_state();
  std::vector<store::StoreWrite> wa;
  // Ages run from 1001 to 1140 minutes, so "dm 1" is the newest and all of these are older than
  // the other items of the test.
  for (int c = 1; c <= 140; ++c) {
    auto r = channel_record(c, ChannelKind::Dm, 1, std::nullopt);
    a.channels[r.id] = r;
    wa.push_back(store::put_message(msg(c, 1, 2, fmt::format("dm {}", c), std::nullopt, 1000 + c)));
  }
  auto mentioned = channel_record(141, ChannelKind::Public, 2, "ops");
  mentioned.mention_count = 2;
  mentioned.last_read_seq = 1;
  a.channels[mentioned.id] = mentioned;
  wa.push_back(store::put_message(msg(141, 2, 2, "@Me look", std::nullopt, 5)));
  // Has unread messages but no mention, and its message is newer than any listed item. If it were
  // wrongly included it would stand first.
  auto quiet = channel_record(142, ChannelKind::Public, 3, "quiet");
  quiet.last_read_seq = 0;
  a.channels[quiet.id] = quiet;
  wa.push_back(store::put_message(msg(142, 3, 2, "unread but not mine", std::nullopt, 1)));
  auto hidden = channel_record(143, ChannelKind::Dm, 1, std::nullopt);
  hidden.hidden = true;
  a.channels[hidden.id] = hidden;
  wa.push_back(store::put_message(msg(143, 1, 2, "hidden", std::nullopt, 2)));
  // The thread has a root and no replies, so its item shows the root itself, 10 minutes old. That
  // is the same time as account 2's groups, which sets up the tie checked below.
  a.threads[{channel(141), 1}] = store::ThreadState{channel(141), 1, 1, 4};
  a.threads[{channel(999), 1}] = store::ThreadState{channel(999), 1, 1, 4};  // channel gone
  wa.push_back(store::put_message(msg(141, 1, 2, "root", std::nullopt, 10)));
  add(1, a, std::move(wa), 16, false, "Acme");

  state::AccountState b = signed_in_state();
  std::vector<store::StoreWrite> wb;
  for (int c = 1; c <= 8; ++c) {
    // Group conversations are listed under the kind "direct", as dms are. Each has one mention,
    // which adds eight to the total.
    auto r = channel_record(c, ChannelKind::Group, 1, std::nullopt);
    r.mention_count = 1;
    b.channels[r.id] = r;
    wb.push_back(store::put_message(msg(c, 1, 2, fmt::format("group {}", c), std::nullopt, 10)));
  }
  add(2, b, std::move(wb), 16, false, "Beta");

  // An offline managed guest with mentions adds nothing.
  state::AccountState g = signed_in_state();
  // The guest's message has age 0 and would come first, and its seven mentions would raise the
  // total to 17.
  g.connection = state::ConnectionState::Offline;
  auto gc = channel_record(1, ChannelKind::Dm, 1, std::nullopt);
  gc.mention_count = 7;
  g.channels[gc.id] = gc;
  add(3, g, batch(store::put_message(msg(1, 1, 2, "guest", std::nullopt, 0))), 16, true, "Guest");

  const Answer answer = invoke("core_everything", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto v = codec::parse_json_value(answer.json);
  ASSERT_TRUE(v);
  const auto& items = at(*v, "items").as_array();
  // There are 150 candidates: one mention, one thread, eight groups and 140 dms. The list stops at
  // 100. This is an ASSERT because the lines below index up to items[99].
  ASSERT_EQ(items.size(), 100u);
  std::vector<std::string> firsts;
  for (std::size_t i = 0; i < 12; ++i)
    firsts.push_back(fmt::format("{} {} {}", at(items[i], "companyName").as_string(),
                                 at(items[i], "kind").as_string(),
                                 at(items[i], "preview").as_string()));
  const std::vector<std::string> expected = {
      "Acme mention @Me look", "Acme thread root",   "Beta direct group 1", "Beta direct group 2",
      "Beta direct group 3",   "Beta direct group 4", "Beta direct group 5", "Beta direct group 6",
      "Beta direct group 7",   "Beta direct group 8", "Acme direct dm 1",    "Acme direct dm 2"};
  // Account 2's eight equal times keep their collection order after account 1's thread item;
  // the map's order inside account 2 is not fixed, so only their set is checked there.
  EXPECT_EQ(firsts[0], expected[0]);
  EXPECT_EQ(firsts[1], expected[1]);
  std::vector<std::string> groups(firsts.begin() + 2, firsts.begin() + 10);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, std::vector<std::string>(expected.begin() + 2, expected.begin() + 10));
  EXPECT_EQ(firsts[10], expected[10]);
  EXPECT_EQ(firsts[11], expected[11]);
  // Ten items stand before the dms, so "dm n" has index n + 9 and the last place, 99, belongs to
  // "dm 90".
  EXPECT_EQ(at(items[99], "preview").as_string(), "dm 90");
  for (const auto& item : items) EXPECT_NE(at(item, "companyName").as_string(), "Guest");
  EXPECT_EQ(answer.json.find("unread but not mine"), std::string::npos);
  // The quotes make the search match a whole JSON string, which is what the hidden dm's preview
  // would be.
  EXPECT_EQ(answer.json.find("\"hidden\""), std::string::npos);
  // Ten mentions are the two of "ops" and the eight of the groups. The total is counted over the
  // accounts' channels, not over the 100 items that fit.
  EXPECT_TRUE(answer.json.ends_with(R"(],"total":{"unread":true,"mentions":10}})"))
      << answer.json.substr(answer.json.size() - 80);
}

// The views label only the channels their rows name, so each place a channel mention can stand
// must be seen: a body, a card text, a pending send, a thread reply and an activity preview. A
// channel the account does not hold keeps its short id.
TEST_F(ViewWindow, ChannelMentionsAreLabelledWhereverTheyStand) {
  state::AccountState s = signed_in_state();
  auto viewed = with(channel_record(1, ChannelKind::Public, 3), 3, 1, 3);
  // The mention brings this public channel into the activity list, which the last part of the test
  // reads.
  viewed.mention_count = 1;
  s.channels[viewed.id] = viewed;
  s.channels[channel(2)] = channel_record(2, ChannelKind::Public, 0, "ops");
  // A dm has no name of its own, so a mention of it is labelled with the other member, Ann.
  s.channels[channel(3)] = channel_record(3, ChannelKind::Dm, 0, std::nullopt);
  s.channels[channel(5)] = channel_record(5, ChannelKind::Private, 0, "pending-room");
  s.channels[channel(6)] = channel_record(6, ChannelKind::Public, 0, "reply-room");
  // Channels 2 to 6 are each mentioned in one place, so a missing label points at the place that
  // was not searched. Channel 4 is left out of the state on purpose and must fall back to the
  // first eight characters of its id.
  const auto mention = [](int c) { return fmt::format("<#{}>", text(channel(c))); };
  model::Message carded = msg(1, 2, 2, "see the card");
  model::MessageCard card;
  // The mention stands inside a card block, while the message body names no channel. A search of
  // bodies alone would miss it.
  card.blocks.push_back({model::CardBlock::Text{"card names " + mention(3), {}, {}, {}}});
  carded.attachments.push_back({card, std::nullopt});
  model::Message root = msg(1, 3, 2, "root " + mention(4));
  root.reply_count = 1;
  add(1, s,
      batch(store::put_message(msg(1, 1, 2, "body names " + mention(2))),
            store::put_message(carded), store::put_message(root),
            store::put_message(msg(1, 4, 2, "reply names " + mention(6), std::uint64_t{3})),
            store::put_outbox(send_row(1, 1, "pending names " + mention(5)))));
  const auto label = [](std::string_view name) {
    return fmt::format(R"("label":"{}")", name);
  };
  const Answer w = window(1, 1, R"({"type":"latest"})", 50);
  ASSERT_TRUE(w.ok) << w.json;
  for (const std::string& name :
       {std::string("ops"), std::string("Ann"), std::string("pending-room"),
        text(channel(4)).substr(0, 8)})
    EXPECT_NE(w.json.find(label(name)), std::string::npos) << name << ": " << w.json;
  const Answer t = thread(1, 1, 3);
  ASSERT_TRUE(t.ok) << t.json;
  // The reply's mention is checked in the thread, and so is the root's, because the root is
  // rendered apart from the replies.
  EXPECT_NE(t.json.find(label("reply-room")), std::string::npos) << t.json;
  EXPECT_NE(t.json.find(label(text(channel(4)).substr(0, 8))), std::string::npos) << t.json;
  // The mentioned channel's newest message is the reply: its preview and its own label.
  const Answer e = invoke("core_everything", "{}");
  ASSERT_TRUE(e.ok) << e.json;
  EXPECT_NE(e.json.find(R"("channelLabel":"general")"), std::string::npos) << e.json;
  // A preview is plain text, so the mention becomes "#reply-room" there and not a labelled part.
  EXPECT_NE(e.json.find(R"("preview":"reply names #reply-room")"), std::string::npos) << e.json;
}

// One message yields two items, since it is the newest of both a dm and a followed thread. They
// are equal but for kind and badge, and at equal times the direct item comes first.
TEST_F(ViewWindow, EverythingItemIsExact) {
  state::AccountState a = signed_in_state();
  auto r = channel_record(1, ChannelKind::Dm, 4, std::nullopt);
  r.last_read_seq = 3;
  // Seq 4 is past the read mark of 3, yet the dm's badge shows nothing unread: the channel is
  // muted and the newest message is the user's own.
  r.muted = true;
  a.channels[r.id] = r;
  // The thread has its own unread state, so its badge is true while the dm's is false. The total
  // stays false, so this thread does not count towards it.
  a.threads[{channel(1), 2}] = store::ThreadState{channel(1), 2, 3, 5};
  add(1, a,
      batch(store::put_message(msg(1, 2, 2, "root", std::nullopt, 30)),
       store::put_message(msg(1, 4, 1, "**bold** reply", std::uint64_t{2}, 20))));
  const Answer answer = invoke("core_everything", "{}");
  const auto item = [&](std::string_view kind, std::string_view badge) {
    // `badge` is pasted in as raw JSON. The preview has lost its bold marks, the nameless dm is
    // labelled with the other member, and the time is kNow minus 20 minutes.
    return fmt::format(
        R"({{"accountId":"{}","companyName":"Acme","companyColor":"#12ab34","kind":"{}",)"
        R"("channelId":"{}","channelLabel":"Ann","channelKind":"dm","seq":4,"threadRootSeq":2,)"
        R"("author":{{"guest":false,"id":"{}","name":"Me","kind":"user","isMe":true}},)"
        R"("preview":"bold reply","at":"2027-01-15T07:40:00Z","badge":{}}})",
        text(account(1)), kind, text(channel(1)), text(id(1)), badge);
  };
  EXPECT_EQ(answer.json,
            fmt::format(R"({{"items":[{},{}],"total":{{"unread":false,"mentions":0}}}})",
                        item("direct", R"({"unread":false,"mentions":0})"),
                        item("thread", R"({"unread":true,"mentions":0})")));
}

TEST_F(ViewWindow, LocalSearchTakesTheNewestOfEveryAccount) {
  // Both accounts hold the same 30 seqs with ages that interleave: seq 30 is 2 minutes old in
  // account 1 and 1 minute old in account 2. A correct merge therefore alternates between them,
  // starting with account 2, "team".
  for (int n = 1; n <= 2; ++n) {
    state::AccountState s = signed_in_state();
    auto r = channel_record(1, ChannelKind::Public, 30, n == 1 ? "general" : "team");
    s.channels[r.id] = r;
    std::vector<store::StoreWrite> w;
    // Account 1's hits are the even minutes, account 2's the odd ones.
    for (std::uint64_t seq = 1; seq <= 30; ++seq)
      w.push_back(store::put_message(msg(1, seq, 2, fmt::format("release {}", seq), std::nullopt,
                                         static_cast<std::int64_t>(2 * (31 - seq) - (n == 2)))));
    w.push_back(store::put_message(msg(1, 31, 2, "unrelated words")));
    // add() stores channels but not people, so the users are written here for the search to find
    // them in the store.
    w.push_back(store::PutUsers{{s.users.at(id(1)), s.users.at(id(2))}});
    add(n, s, std::move(w));
  }
  const Answer a = invoke("core_search", R"({"args":{"query":"release"}})");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = codec::parse_json_value(a.json);
  ASSERT_TRUE(v);
  const auto& hits = at(*v, "hits").as_array();
  // 60 messages match and 50 are returned, so more must be reported.
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_TRUE(at(*v, "hasMore").as_bool());
  EXPECT_EQ(at(hits[0], "channelLabel").as_string(), "team");
  EXPECT_EQ(at(hits[0], "seq").as_u64(), 30u);
  EXPECT_EQ(at(hits[1], "channelLabel").as_string(), "general");
  // The hits come in pairs with equal seq, from 30 downwards. Index 49 is the second of the 25th
  // pair, so its seq is 30 - 24 = 6.
  EXPECT_EQ(at(hits[49], "seq").as_u64(), 6u);
  EXPECT_TRUE(a.json.starts_with(R"({"query":"release","source":"local","hits":[)"));

  struct Case {
    std::string query;
    std::string answer;
  };
  // A filter without words, a blank query and a word nobody wrote all succeed with no hits. The
  // query is echoed as it was typed, blanks included.
  const std::vector<Case> none = {
      {"from:ann", R"({"query":"from:ann","source":"local","hits":[],"hasMore":false})"},
      {"   ", R"({"query":"   ","source":"local","hits":[],"hasMore":false})"},
      {"nothingmatches", R"({"query":"nothingmatches","source":"local","hits":[],"hasMore":false})"},
  };
  for (const Case& c : none)
    EXPECT_EQ(invoke("core_search", fmt::format(R"({{"args":{{"query":"{}"}}}})", c.query)),
              (Answer{true, c.answer}));
  // With a filter each account reads up to 200 before filtering: all 30 of Ann's remain there.
  const Answer filtered = invoke("core_search", R"({"args":{"query":"release from:ann"}})");
  auto fv = codec::parse_json_value(filtered.json);
  ASSERT_TRUE(fv);
  // Ann wrote all 60 matches, 30 in each account, so the filter removes none and the limit of 50
  // applies again.
  EXPECT_EQ(at(*fv, "hits").as_array().size(), 50u);
}

// ---- goldens shared with the page ----

const std::filesystem::path kFixtures =
    std::filesystem::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "views";

// Compares an answer with a stored file byte for byte, or rewrites the file when the environment
// variable starts with '1'. In writing mode nothing is compared, so the test passes whatever the
// answer is, and the changed file has to be read by a person. The newline is added in both modes,
// so the files end like ordinary text files.
void expect_fixture(const std::string& name, const std::string& json) {
  const auto path = kFixtures / name;
  const std::string body = json + "\n";
  if (const char* write = std::getenv("TALVENOR_WRITE_FIXTURES"); write && *write == '1') {
    std::ofstream(path, std::ios::binary) << body;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT leaves just this helper, so the test goes on and checks its next fixture too.
  ASSERT_TRUE(in) << path << " is missing (TALVENOR_WRITE_FIXTURES=1 writes it)";
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), body) << name << " differs (TALVENOR_WRITE_FIXTURES=1 writes it)";
}

// The ids, the clock and the ages are all fixed, so the two answers come out the same on each run.
// Changing any input here, or the helpers it uses, means writing the fixtures again.
TEST_F(ViewWindow, GoldenWindowAndThread) {
  state::AccountState s = signed_in_state();
  auto record = with(channel_record(1, ChannelKind::Public, 5), 2, 1, 5);
  s.channels[record.id] = record;
  model::Message root = msg(1, 2, 2, "Thread about the **release**", std::nullopt, 30);
  // The count equals the two stored replies, and the last reply's time equals the age of seq 4, 20
  // minutes. Keep these in step with the messages below, or the fixtures would describe a thread
  // that cannot exist.
  root.reply_count = 2;
  root.last_reply_at = common::Timestamp{kNow.micros - 20 * kMinute};
  add(1, s,
      batch(store::put_message(msg(1, 1, 1, "Morning, @everyone", std::nullopt, 40)),
       store::put_message(root),
       store::put_message(msg(1, 3, 2, "First reply", std::uint64_t{2}, 25)),
       store::put_message(msg(1, 4, 2, "Second reply with `code`", std::uint64_t{2}, 20)),
       store::put_message(msg(1, 5, 2, "Back in the channel", std::nullopt, 19)),
       store::put_outbox(send_row(1, 1, "sending now")),
       store::put_outbox(send_row(2, 1, "a reply on its way", std::uint64_t{2}))));
  const Answer w = window(1, 1, R"({"type":"latest"})", 50);
  ASSERT_TRUE(w.ok) << w.json;
  expect_fixture("core_messages.json", w.json);
  const Answer t = thread(1, 1, 2);
  ASSERT_TRUE(t.ok) << t.json;
  expect_fixture("core_thread.json", t.json);
}

}  // namespace
}  // namespace talvenor::bridge::window_views
