#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

using namespace testing;

std::vector<std::uint64_t> seqs(const std::expected<std::vector<model::Message>, StoreError>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  std::vector<std::uint64_t> out;
  if (r)
    for (const auto& m : *r) out.push_back(m.seq);
  return out;
}

class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store_memory();
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
    std::vector<StoreWrite> batch;
    // Main timeline 1..10 of channel A, with replies 11..14 to root 3; one message in channel B.
    for (std::uint64_t s = 1; s <= 10; ++s)
      batch.push_back(put_message(message(kChannelA, s, "word")));
    for (std::uint64_t s = 11; s <= 14; ++s)
      batch.push_back(put_message(message(kChannelA, s, "reply", 3)));
    batch.push_back(put_message(message(kChannelB, 100, "other")));
    ASSERT_TRUE(store_->apply_writes(std::move(batch)));
  }
  std::optional<SqliteStore> store_;
};

TEST_F(Reads, MessageWindowAnchors) {
  using V = std::vector<std::uint64_t>;
  auto w = [&](WindowAnchor a, std::uint64_t limit) {
    return seqs(store_->load_message_window(kChannelA, a, limit));
  };
  EXPECT_EQ(w(WindowAnchor::latest(), 3), (V{8, 9, 10}));
  EXPECT_EQ(w(WindowAnchor::before(5), 3), (V{2, 3, 4}));
  EXPECT_EQ(w(WindowAnchor::before(0), 3), V{});
  EXPECT_EQ(w(WindowAnchor::after(5), 3), (V{6, 7, 8}));
  EXPECT_EQ(w(WindowAnchor::around(5), 5), (V{3, 4, 5, 6, 7}));
  EXPECT_EQ(w(WindowAnchor::around(5), 1), (V{5}));
  EXPECT_EQ(w(WindowAnchor::around(5), 0), V{});
  EXPECT_EQ(w(WindowAnchor::latest(), 18446744073709551615ull).size(), 10u);  // the default 200
  EXPECT_EQ(w(WindowAnchor::after(18446744073709551615ull), 3), V{});
  EXPECT_EQ(w(WindowAnchor::before(18446744073709551615ull), 2), (V{9, 10}));
}

// Nothing lies above the highest seq a row can hold, so an After window anchored there is empty
// even when that message is stored.
TEST_F(Reads, AfterWindowAtTheTopOfTheStoredRangeIsEmpty) {
  using V = std::vector<std::uint64_t>;
  constexpr std::uint64_t kTop = 9223372036854775807ull;
  ASSERT_TRUE(store_->apply_writes([] {
    std::vector<StoreWrite> b;
    b.push_back(put_message(message(kChannelA, kTop, "top")));
    return b;
  }()));
  auto after = [&](std::uint64_t s) {
    return seqs(store_->load_message_window(kChannelA, WindowAnchor::after(s), 5));
  };
  EXPECT_EQ(after(kTop - 1), V{kTop});
  EXPECT_EQ(after(kTop), V{});
  EXPECT_EQ(after(kTop + 1), V{});
  EXPECT_EQ(after(18446744073709551615ull), V{});
}

TEST_F(Reads, ThreadRepliesLatestAndLookups) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(seqs(store_->load_thread_replies(kChannelA, 3, 3)), (V{12, 13, 14}));
  EXPECT_EQ(seqs(store_->load_thread_replies(kChannelA, 4, 3)), V{});
  EXPECT_EQ(store_->load_latest_message(kChannelA).value()->seq, 14u);
  EXPECT_EQ(store_->load_latest_message(uuid(0x99)).value(), std::nullopt);
  EXPECT_EQ(store_->load_message(kChannelB, 100).value()->body, "other");
  EXPECT_EQ(store_->load_message(kChannelB, 1).value(), std::nullopt);
}

TEST_F(Reads, SearchMessagesNewestRowFirstWithLimit) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(seqs(store_->search_messages("reply", 2)), (V{14, 13}));
  EXPECT_EQ(seqs(store_->search_messages("wo", 100)).size(), 10u);
  EXPECT_EQ(seqs(store_->search_messages("word reply", 100)), V{});
  EXPECT_EQ(seqs(store_->search_messages("...", 100)), V{});
  EXPECT_EQ(seqs(store_->search_messages(std::string_view("\0", 1), 100)), V{});
  EXPECT_EQ(seqs(store_->search_messages(std::string_view("rep\0wo", 7), 100)), V{});
  EXPECT_EQ(seqs(store_->search_messages("oth\x01\x1f", 100)), V{100});
}

TEST_F(Reads, CorruptRowFailsTheWholeList) {
  exec(*store_->writer, "UPDATE messages SET data = x'c1' WHERE seq = 5");
  auto r = store_->load_message_window(kChannelA, WindowAnchor::latest(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(store_error_text(r.error()),
            "store: corrupt row: decode: wrong msgpack marker Reserved");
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
  EXPECT_EQ(names("Ann"), (V{"Anne", "Jo Ann", "Zed", "ann"}));  // BINARY order
  EXPECT_EQ(names("  _ann% "), (V{"Anne", "Jo Ann", "Zed", "ann"}));
  EXPECT_EQ(names("Ann", 2), (V{"Anne", "Jo Ann"}));
  EXPECT_EQ(names(" %_ "), V{});
  EXPECT_EQ(names("émile"), V{});  // non-ASCII letters match their exact case only
  EXPECT_EQ(names("Émile"), V{"Émile"});
  // A text too long for a LIKE pattern finds nothing rather than failing.
  EXPECT_EQ(names(std::string(49997, 'a')), V{});
  EXPECT_EQ(names(std::string(60000, 'a')), V{});

  const common::Uuid ids[] = {uuid(0x55, 5), uuid(0x77), uuid(0x55, 1), uuid(0x55, 5)};
  auto users = store->load_users(ids);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].display_name, "Bob");
  EXPECT_EQ((*users)[1].display_name, "ann");
  EXPECT_EQ((*users)[2].display_name, "Bob");
  EXPECT_TRUE(store->load_users({}).value().empty());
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
    ASSERT_TRUE(store->writer->exec("BEGIN DEFERRED"));
    ASSERT_TRUE(apply_store_write(*store->writer, put_message(message(kChannelA, 2, "two"))));
    EXPECT_EQ(seqs(store->load_message_window(kChannelA, WindowAnchor::latest(), 10)),
              std::vector<std::uint64_t>{1});
    ASSERT_TRUE(store->writer->exec("COMMIT"));
  }
  EXPECT_EQ(seqs(store->load_message_window(kChannelA, WindowAnchor::latest(), 10)),
            (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace talvenor::store
