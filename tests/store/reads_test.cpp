/*
 * These tests write messages and users into a SQLite store, in memory or in a temporary file, and
 * check what its read calls return. Batches go in through apply_writes, and message results are
 * reduced to their seq numbers by the helper seqs, so an expectation is a short list of integers
 * in result order. The Reads fixture supplies one seeded message set, while the other tests open
 * and fill a store themselves. Some tests also work on the writer connection directly, to run
 * comparison SQL, damage a row, count schema objects or hold a transaction open during a read.
 */
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

using namespace testing;

// A failed read records a test failure here and then yields an empty list, so a comparison with an
// expected empty list cannot pass on an error unnoticed.
std::vector<std::uint64_t> seqs(const std::expected<std::vector<model::Message>, StoreError>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  std::vector<std::uint64_t> out;
  // EXPECT_TRUE does not leave the function, so the value has to be checked again before it is
  // dereferenced.
  if (r)
    for (const auto& m : *r) out.push_back(m.seq);
  return out;
}

// Google Test builds a new fixture object for each test, so rows added or damaged by one test are
// not seen by the next.
class Reads : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the bodies can dereference
  // store_ without a check.
  void SetUp() override {
    auto s = open_store_memory();
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
    std::vector<StoreWrite> batch;
    // Main timeline 1..10 of channel A, with replies 11..14 to root 3; one message in channel B.
    for (std::uint64_t s = 1; s <= 10; ++s)
      batch.push_back(put_message(message(kChannelA, s, "word")));
    // The replies have higher seqs than the main timeline. A latest window of 3 that counted them
    // would give 12, 13, 14 instead of 8, 9, 10.
    for (std::uint64_t s = 11; s <= 14; ++s)
      batch.push_back(put_message(message(kChannelA, s, "reply", 3)));
    // Seq 100 is above everything in channel A, so a read that lost its channel condition would
    // show it.
    batch.push_back(put_message(message(kChannelB, 100, "other")));
    ASSERT_TRUE(store_->apply_writes(std::move(batch)));
  }
  std::optional<SqliteStore> store_;
};

// Windows come back in ascending order whichever anchor is used. Before and after leave the anchor
// itself out, while around includes it.
TEST_F(Reads, MessageWindowAnchors) {
  using V = std::vector<std::uint64_t>;
  auto w = [&](WindowAnchor a, std::uint64_t limit) {
    return seqs(store_->load_message_window(kChannelA, a, limit));
  };
  EXPECT_EQ(w(WindowAnchor::latest(), 3), (V{8, 9, 10}));
  EXPECT_EQ(w(WindowAnchor::before(5), 3), (V{2, 3, 4}));
  // No seq is below 0, so this is an empty result and not an error.
  EXPECT_EQ(w(WindowAnchor::before(0), 3), V{});
  EXPECT_EQ(w(WindowAnchor::after(5), 3), (V{6, 7, 8}));
  // A limit of 5 leaves room for two messages on either side of the anchor. With 1 only the anchor
  // remains, and with 0 not even that.
  EXPECT_EQ(w(WindowAnchor::around(5), 5), (V{3, 4, 5, 6, 7}));
  EXPECT_EQ(w(WindowAnchor::around(5), 1), (V{5}));
  EXPECT_EQ(w(WindowAnchor::around(5), 0), V{});
  EXPECT_EQ(w(WindowAnchor::latest(), 18446744073709551615ull).size(), 10u);  // the default 200
  // SQLite integers are signed 64-bit. If 2^64-1 were merely cast it would become -1, and this
  // window would wrongly start at 1, 2, 3.
  EXPECT_EQ(w(WindowAnchor::after(18446744073709551615ull), 3), V{});
  // The same cast would make this window empty, since no seq is below -1. The anchor has to act as
  // one above all rows, which gives the newest two.
  EXPECT_EQ(w(WindowAnchor::before(18446744073709551615ull), 2), (V{9, 10}));
}

// Nothing lies above the highest seq a row can hold, so an After window anchored there is empty
// even when that message is stored.
TEST_F(Reads, AfterWindowAtTheTopOfTheStoredRangeIsEmpty) {
  using V = std::vector<std::uint64_t>;
  // This is 2^63-1, the largest integer a SQLite column can hold.
  constexpr std::uint64_t kTop = 9223372036854775807ull;
  ASSERT_TRUE(store_->apply_writes([] {
    std::vector<StoreWrite> b;
    b.push_back(put_message(message(kChannelA, kTop, "top")));
    return b;
  }()));
  auto after = [&](std::uint64_t s) {
    return seqs(store_->load_message_window(kChannelA, WindowAnchor::after(s), 5));
  };
  // One below the top still finds the top message, which proves that the row is stored and that
  // the empty results below come from the anchor.
  EXPECT_EQ(after(kTop - 1), V{kTop});
  EXPECT_EQ(after(kTop), V{});
  // The arithmetic is unsigned, so this is 2^63, the first anchor that no longer fits a signed
  // column.
  EXPECT_EQ(after(kTop + 1), V{});
  EXPECT_EQ(after(18446744073709551615ull), V{});
}

TEST_F(Reads, ThreadRepliesLatestAndLookups) {
  using V = std::vector<std::uint64_t>;
  // Root 3 has the replies 11 to 14. The limit keeps the newest three, still in ascending order.
  EXPECT_EQ(seqs(store_->load_thread_replies(kChannelA, 3, 3)), (V{12, 13, 14}));
  EXPECT_EQ(seqs(store_->load_thread_replies(kChannelA, 4, 3)), V{});
  // The latest message counts thread replies, so it is 14, whereas the latest window ends at 10.
  EXPECT_EQ(store_->load_latest_message(kChannelA).value()->seq, 14u);
  // An unknown channel is a successful read holding no message. An error would make value() throw.
  EXPECT_EQ(store_->load_latest_message(uuid(0x99)).value(), std::nullopt);
  EXPECT_EQ(store_->load_message(kChannelB, 100).value()->body, "other");
  // Seq 1 exists in channel A, so the lookup has to match the channel and the seq together.
  EXPECT_EQ(store_->load_message(kChannelB, 1).value(), std::nullopt);
}

TEST_F(Reads, SearchMessagesNewestRowFirstWithLimit) {
  using V = std::vector<std::uint64_t>;
  // Search results run from newest to oldest, the reverse of the windows, and the limit cuts off
  // the older ones.
  EXPECT_EQ(seqs(store_->search_messages("reply", 2)), (V{14, 13}));
  EXPECT_EQ(seqs(store_->search_messages("wo", 100)).size(), 10u);
  // Both words occur in the store but not in one message, and a match needs them together.
  EXPECT_EQ(seqs(store_->search_messages("word reply", 100)), V{});
  EXPECT_EQ(seqs(store_->search_messages("...", 100)), V{});
  // The explicit length keeps the NUL byte in the query; a plain C string would end before it.
  EXPECT_EQ(seqs(store_->search_messages(std::string_view("\0", 1), 100)), V{});
  // The length 7 covers the six characters and the literal's closing NUL.
  EXPECT_EQ(seqs(store_->search_messages(std::string_view("rep\0wo", 7), 100)), V{});
  // Control characters after a word must not stop it from matching as a prefix of "other".
  EXPECT_EQ(seqs(store_->search_messages("oth\x01\x1f", 100)), V{100});
}

// The search matches what the index's own prefix terms match, row for row and in order, over
// words that share prefixes (more than eight for some), words folded beyond ASCII, digits, and
// words left in the index only by rows that were edited or deleted.
TEST(StoreSearch, FindsWhatPrefixTermsFind) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  const char* const bodies[] = {
      "deploy the **release** now",
      "deployed it; deployment done",
      "depot depth",
      "Café über naïve",
      "cafe CAFES caffeine",
      "v2 2024 20 abc123",
      "re red rent rest reel reef reek rein",
      "reins reply",
      "then the there",
      "thesis theme",
      "zephyr",
      "`zebra` in code",
      "rare-word here",
  };
  std::vector<StoreWrite> batch;
  std::uint64_t seq = 0;
  // The position in the list becomes the seq, so "depot depth" is 3, "zephyr" 11 and the zebra
  // text 12.
  for (const char* b : bodies) batch.push_back(put_message(message(kChannelA, ++seq, b)));
  // These get the seqs 14 to 43 and all hold a word starting with "dep". With messages 1 and 2
  // they make the 32 hits expected at the end; message 3 loses its words below.
  for (int i = 0; i < 30; ++i)
    batch.push_back(put_message(message(kChannelB, ++seq, i % 2 ? "deploy then" : "the depot")));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));
  // Words that only rows gone from the index still name.
  std::vector<StoreWrite> later;
  // Putting a message under a seq already in use replaces its text, so "depot" and "depth" leave
  // message 3.
  later.push_back(put_message(message(kChannelA, 3, "edited now")));
  later.push_back(EditMessage{kChannelA, 11, "gone", {}, common::Timestamp{9}});
  later.push_back(DeleteMessage{kChannelA, 12, common::Timestamp{9}});
  ASSERT_TRUE(store->apply_writes(std::move(later)));

  // This is the reference result: it hands the prefix expression from fts_query straight to the
  // index, newest row first, bypassing search_messages.
  auto by_prefix_terms = [&](std::string_view query, std::int64_t limit) {
    std::vector<std::uint64_t> out;
    // A query that yields no expression has no rows to expect.
    auto match = fts_query(query);
    if (!match) return out;
    auto& conn = *store->writer;
    // The statement runs directly on the writer connection, so its mutex is held until the rows
    // are read. It is released on return, before search_messages is called.
    std::lock_guard lock(conn.mutex());
    auto stmt = conn.prepare_once(
        "SELECT m.seq FROM fts JOIN messages m ON m.rid = fts.rowid WHERE fts MATCH ?1 ORDER BY "
        "fts.rowid DESC LIMIT ?2");
    EXPECT_TRUE(stmt && stmt->bind_text(1, *match) && stmt->bind_int(2, limit));
    while (stmt->step().value_or(false))
      out.push_back(static_cast<std::uint64_t>(*stmt->column_int(0)));
    return out;
  };
  // The queries cover letter case, accents, single letters, digits, several words, words that were
  // edited away and "quasar", which no body contains.
  const char* const queries[] = {
      "deploy", "dep",  "DEPLOYED",  "d",    "re",       "rei",    "r e",           "reel reef",
      "the",    "th",   "then the",  "cafe", "Café",     "caf",    "uber",          "naïve",
      "2",      "20",   "2024 v",    "abc",  "abc123",   "zephyr", "zebra",         "gone",
      "edited", "depo", "depot the", "rare", "word re",  "quasar", "deploy quasar", "t d",
      "a",      "v2",   "ü",         "zz",   "here rare"};
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    // The limit 2 shows that the same newest rows survive the cut; 100 is more than the 43
    // messages written, so it cuts nothing.
    for (std::int64_t limit : {2, 100}) {
      const auto expected = by_prefix_terms(q, limit);
      EXPECT_EQ(seqs(store->search_messages(q, static_cast<std::uint64_t>(limit))), expected);
    }
  }
  // A few the table must reach, so that it does not pass on empty results alone.
  EXPECT_EQ(seqs(store->search_messages("dep", 100)).size(), 32u);
  // Message 1 matches through "release", 7 and 8 through several words each. A row with many
  // matching words must still appear once.
  EXPECT_EQ(seqs(store->search_messages("re", 100)), (std::vector<std::uint64_t>{8, 7, 1}));
  // The plain query also finds the accented spelling in message 4.
  EXPECT_EQ(seqs(store->search_messages("cafe", 100)), (std::vector<std::uint64_t>{5, 4}));
  EXPECT_EQ(seqs(store->search_messages("zephyr", 100)), std::vector<std::uint64_t>{});
}

// Emoji, dashes and curly quotes are no words to the index: a piece made only of them has nothing
// to look for and must not hide the rows that the query's words find. On the file store too, whose
// reader is read-only.
TEST(StoreSearch, PiecesWithoutAWordDoNotHideTheOthers) {
  TempDir dir;
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    auto store = file ? open_store_file(dir.path() / "a.sqlite") : open_store_memory();
    ASSERT_TRUE(store);
    std::vector<StoreWrite> batch;
    batch.push_back(put_message(message(kChannelA, 1, "party 🎉 time")));
    batch.push_back(put_message(message(kChannelA, 2, "meeting – notes")));
    batch.push_back(put_message(message(kChannelA, 3, "don’t stop «naïve»")));
    ASSERT_TRUE(store->apply_writes(std::move(batch)));
    using V = std::vector<std::uint64_t>;
    // Signs beside real words change nothing, and signs alone find nothing instead of everything.
    // "party 🎉 quasar" stays empty because dropping the emoji does not excuse the missing word.
    const std::pair<const char*, V> cases[] = {
        {"party 🎉", V{1}},
        {"🎉 time", V{1}},
        {"meeting – notes", V{2}},
        {"notes —", V{2}},
        {"stop ’", V{3}},
        {"«naïve» don’t", V{3}},
        {"don’t", V{3}},
        {"🎉", V{}},
        {"– — ’ 🎉", V{}},
        {"party 🎉 quasar", V{}},
        {"\u00b7\u00b7 time", V{1}},
    };
    for (const auto& [query, expected] : cases) {
      SCOPED_TRACE(query);
      EXPECT_EQ(seqs(store->search_messages(query, 10)), expected);
    }
  }
}

TEST_F(Reads, CorruptRowFailsTheWholeList) {
  // 0xC1 is the one marker that MessagePack reserves, so decoding fails on the first byte.
  exec(*store_->writer, "UPDATE messages SET data = x'c1' WHERE seq = 5");
  // The limit takes in all ten main messages. One unreadable row makes the call fail; it does not
  // return the other nine.
  auto r = store_->load_message_window(kChannelA, WindowAnchor::latest(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(store_error_text(r.error()),
            "store: corrupt row: decode: wrong msgpack marker Reserved");
  // A TEXT value is refused for its column type, so this error says nothing about decoding.
  exec(*store_->writer, "UPDATE messages SET data = 'text' WHERE seq = 5");
  r = store_->load_message_window(kChannelA, WindowAnchor::latest(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "column 0 has the type TEXT");
}

TEST(StoreUsers, SearchAndLoad) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply_writes([] {
    std::vector<StoreWrite> b;
    // "Zed" can match "ann" through the address ANNA@e alone, which shows that both fields are
    // searched. "Dan_" holds a real underscore for the wildcard queries below.
    b.push_back(
        PutUsers{{user(1, "ann", "x1@e"), user(2, "Anne", "x2@e"), user(3, "Jo Ann", "x3@e"),
                  user(4, "Zed", "ANNA@e"), user(5, "Bob", "bob@e"), user(6, "Émile", "e@e"),
                  user(7, "Dan_", "d@e")}});
    return b;
  }()));
  auto names = [&](std::string_view q, std::uint64_t limit = 20) {
    std::vector<std::string> out;
    auto r = store->search_users(q, limit);
    EXPECT_TRUE(r);
    if (r)
      for (auto& u : *r) out.push_back(u.display_name);
    return out;
  };
  using V = std::vector<std::string>;
  // Capitals sort before small letters by byte value, so "ann" comes after "Zed".
  EXPECT_EQ(names("Ann"), (V{"Anne", "Jo Ann", "Zed", "ann"}));  // BINARY order
  // The blanks and LIKE wildcards around the word count for nothing, and the result is the same as
  // for "Ann".
  EXPECT_EQ(names("  _ann% "), (V{"Anne", "Jo Ann", "Zed", "ann"}));
  EXPECT_EQ(names("Ann", 2), (V{"Anne", "Jo Ann"}));
  // Nothing remains to search for, and "Dan_" must not match through its underscore.
  EXPECT_EQ(names(" %_ "), V{});
  EXPECT_EQ(names("émile"), V{});  // non-ASCII letters match their exact case only
  EXPECT_EQ(names("Émile"), V{"Émile"});
  // A text too long for a LIKE pattern finds nothing rather than failing.
  EXPECT_EQ(names(std::string(49997, 'a')), V{});
  // The helper names also checks that the read succeeded, so an error would fail here even though
  // the list is empty.
  EXPECT_EQ(names(std::string(60000, 'a')), V{});

  // The answer follows the order of the ids: the unknown one is skipped and the repeated one is
  // returned twice, so four ids give three users.
  const common::Uuid ids[] = {uuid(0x55, 5), uuid(0x77), uuid(0x55, 1), uuid(0x55, 5)};
  auto users = store->load_users(ids);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].display_name, "Bob");
  EXPECT_EQ((*users)[1].display_name, "ann");
  EXPECT_EQ((*users)[2].display_name, "Bob");
  EXPECT_TRUE(store->load_users({}).value().empty());
}

// The reader looks words up through a table of its own connection: the file keeps its schema.
TEST(StoreFile, SearchOnTheReaderLeavesTheFileSchemaAsItWas) {
  TempDir dir;
  const auto path = dir.path() / "a.sqlite";
  std::int64_t objects = 0;
  {
    auto store = open_store_file(path);
    ASSERT_TRUE(store);
    // sqlite_schema lists the objects of the main database and not those in the temp schema, so
    // the count moves only if the file's own schema changes.
    objects = query_int(*store->writer, "SELECT count(*) FROM sqlite_schema");
    std::vector<StoreWrite> batch;
    batch.push_back(put_message(message(kChannelA, 1, "deploy")));
    batch.push_back(put_message(message(kChannelA, 2, "deployed today")));
    batch.push_back(put_message(message(kChannelA, 3, "depot")));
    ASSERT_TRUE(store->apply_writes(std::move(batch)));
    EXPECT_EQ(seqs(store->search_messages("deploy", 10)), (std::vector<std::uint64_t>{2, 1}));
    // Both prefixes have to match in one message, and only 2 has "deployed" and "today".
    EXPECT_EQ(seqs(store->search_messages("dep tod", 10)), std::vector<std::uint64_t>{2});
    EXPECT_EQ(seqs(store->search_messages("dex", 10)), std::vector<std::uint64_t>{});
    EXPECT_EQ(query_int(*store->writer, "SELECT count(*) FROM sqlite_schema"), objects);
  }
  // The first store was destroyed at the end of its block, so this opening shows what really
  // stayed in the file.
  auto again = open_store_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(query_int(*again->writer, "SELECT count(*) FROM sqlite_schema"), objects);
  EXPECT_EQ(seqs(again->search_messages("de", 10)), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(StoreFile, ReadsSeeTheLastCommittedBatchWhileOneRuns) {
  TempDir dir;
  auto store = open_store_file(dir.path() / "a.sqlite");
  ASSERT_TRUE(store);
  std::vector<StoreWrite> first;
  first.push_back(put_message(message(kChannelA, 1, "one")));
  ASSERT_TRUE(store->apply_writes(std::move(first)));
  {
    // A batch in progress on the writer: the reader still sees the state before it.
    std::lock_guard lock(store->writer->mutex());
    // The transaction is driven by hand so that the test can read between the write and the
    // commit.
    ASSERT_TRUE(store->writer->exec("BEGIN DEFERRED"));
    ASSERT_TRUE(apply_store_write(*store->writer, put_message(message(kChannelA, 2, "two"))));
    // SQLite shows uncommitted rows to the connection that wrote them, so this passes only if the
    // read uses another connection than the writer.
    EXPECT_EQ(seqs(store->load_message_window(kChannelA, WindowAnchor::latest(), 10)),
              std::vector<std::uint64_t>{1});
    ASSERT_TRUE(store->writer->exec("COMMIT"));
  }
  EXPECT_EQ(seqs(store->load_message_window(kChannelA, WindowAnchor::latest(), 10)),
            (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace talvenor::store
