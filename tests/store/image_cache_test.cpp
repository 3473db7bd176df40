/*
 * Checks how the store keeps cached images: loading by key, eviction down to a byte budget, and
 * removal by age. Each test gets a fresh in-memory store driven by a fake clock, so the order of
 * storing is set by the times passed to store_at(). Some tests also run SQL on the writer
 * connection, to read rows directly or to plant rows.
 */
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support.hpp"
#include "support/fakes.hpp"

namespace talvenor::store {
namespace {

using testing::query_int;

class ImageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = detail::open_store_memory(clock_);
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  // The clock must move before the store call, because the row takes its used_at from it. A failed
  // assertion here leaves this helper, not the calling test.
  void store_at(std::int64_t micros, std::string_view key, std::size_t size,
                std::uint64_t budget = 100) {
    clock_.set_wall_micros(micros);
    std::vector<std::uint8_t> data(size, 7);
    auto r = store_->store_image(key, "image/png", data, budget);
    ASSERT_TRUE(r) << r.error().text;
  }
  bool has(std::string_view key) { return store_->load_image(key).value().has_value(); }

  // Declared before store_ so that it is destroyed after it: the store goes on reading this clock
  // after it is opened.
  talvenor::testing::FakeClock clock_;
  std::optional<SqliteStore> store_;
};

TEST_F(ImageCache, StoresAndLoadsWithMediaType) {
  store_at(10, "avatar:1", 3);
  auto img = store_->load_image("avatar:1");
  ASSERT_TRUE(img && *img);
  EXPECT_EQ((*img)->mime, "image/png");
  EXPECT_EQ((*img)->data, std::vector<std::uint8_t>(3, 7));
  EXPECT_EQ(store_->load_image("avatar:2").value(), std::nullopt);
}

TEST_F(ImageCache, EvictsLeastRecentlyStoredUntilWithinBudgetButNeverTheNewOne) {
  store_at(1, "a", 40);
  store_at(2, "b", 40);
  store_at(3, "c", 20);
  store_at(4, "d", 50);  // 150 > 100: a goes (110), then b (70)
  EXPECT_FALSE(has("a"));
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("c"));
  EXPECT_TRUE(has("d"));
  store_at(5, "huge", 500);  // alone above the budget: everything else goes, it stays
  EXPECT_TRUE(has("huge"));
  EXPECT_EQ(query_int(*store_->writer, "SELECT count(*) FROM images"), 1);
}

TEST_F(ImageCache, ReplacingAKeyRefreshesItAndDropsItsOldBytes) {
  store_at(1, "a", 60);
  store_at(2, "b", 30);
  store_at(3, "a", 10);  // 40 in all: nothing evicted
  EXPECT_TRUE(has("b"));
  EXPECT_EQ(query_int(*store_->writer, "SELECT used_at FROM images WHERE k = 'a'"), 3);
  // If a had kept its first time of 1, it would be evicted here instead, leaving exactly 100 and
  // sparing b.
  store_at(4, "c", 70);  // 110: b is now the oldest
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("a"));
}

TEST_F(ImageCache, NonTextMediaTypeIsAnError) {
  // Written by SQL to get a blob into the mime column, which store_image() is not used for here.
  testing::exec(*store_->writer,
                "INSERT INTO images (k, mime, data, used_at) VALUES ('x', x'00', x'00', 0)");
  auto img = store_->load_image("x");
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().text.starts_with("column 0")) << img.error().text;
}

TEST_F(ImageCache, RetentionTouchesOnlyOldPicturesAndOldMessages) {
  store_at(5, "picture:old", 1, 1000);
  store_at(50, "picture:new", 1, 1000);
  store_at(5, "avatar:old", 1, 1000);
  store_at(5, "logo:old", 1, 1000);
  testing::exec(*store_->writer,
                "INSERT INTO messages (rid, channel, seq, created_at, data) VALUES "
                "(1, x'01', 1, 5, x'80'), (2, x'01', 2, 9, x'80'), (3, x'01', 3, 10, x'80');"
                "INSERT INTO fts (rowid, text) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  // The cutoff is exclusive: times 5 and 9 go, 10 stays. The count returned covers messages, not
  // the deleted picture.
  auto deleted = store_->apply_retention(common::Timestamp{10});
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, 2u);
  EXPECT_FALSE(has("picture:old"));
  EXPECT_TRUE(has("picture:new"));
  EXPECT_TRUE(has("avatar:old"));
  EXPECT_TRUE(has("logo:old"));
  EXPECT_EQ(query_int(*store_->writer, "SELECT count(*) FROM messages"), 1);
  // Matches whichever of the three words are left, so 1 shows that the index entries went with
  // their messages.
  EXPECT_EQ(
      query_int(*store_->writer, "SELECT count(*) FROM fts WHERE fts MATCH 'one OR two OR three'"),
      1);
}

}  // namespace
}  // namespace talvenor::store
