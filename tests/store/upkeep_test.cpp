/*
 * Checks what the store deletes, returns and reports by writing typed batches through apply_writes
 * and reading them back through its load and search calls. Raw SQL on the store's writer does what
 * those calls can't: it plants undecodable bytes and looks at single columns. Each test opens its
 * own store, so row counts and remaining ids depend only on that test's writes.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

using namespace testing;

// Without a time, acked_at stays as outbox_row left it.
OutboxRow acked(std::uint8_t n, std::optional<std::int64_t> at) {
  auto r = outbox_row(n, OutboxStatus::Acked);
  if (at) r.acked_at = common::Timestamp{*at};
  return r;
}

TEST(StorePrune, DeletesOldAcknowledgedRowsAndOldMessages) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  std::vector<StoreWrite> batch;
  batch.push_back(put_outbox(acked(1, std::nullopt)));               // no time: goes
  batch.push_back(put_outbox(acked(2, 10)));                         // older: goes
  batch.push_back(put_outbox(acked(3, 100)));                        // newer: stays
  batch.push_back(put_outbox(outbox_row(4, OutboxStatus::Failed)));  // never
  batch.push_back(put_outbox(outbox_row(5, OutboxStatus::Queued)));  // never
  for (std::uint64_t s = 1; s <= 4; ++s)
    batch.push_back(put_message(message(kChannelA, s, "old words")));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));

  // The first cutoff applies to acknowledgement times, the second to message creation times. With
  // 1003, the messages of 1001 and 1002 go and the one created at exactly 1003 stays.
  auto deleted =
      store->prune_store(common::Timestamp{50}, common::Timestamp{1003});  // created 1001..1004
  ASSERT_TRUE(deleted) << deleted.error().text;
  // Two outbox rows went as well, yet the result is 2 and not 4: it counts messages only.
  EXPECT_EQ(*deleted, 2u);
  std::vector<common::Uuid> left;
  auto outbox = store->load_outbox();
  ASSERT_TRUE(outbox);
  for (auto& r : *outbox) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<common::Uuid>{uuid(0x0b, 3), uuid(0x0b, 4), uuid(0x0b, 5)}));
  // All four messages held the word, so two hits mean the pruned ones are gone from search too.
  EXPECT_EQ(store->search_messages("old", 10).value().size(), 2u);

  // Nothing old enough: 0, and the outbox deletions still commit.
  std::vector<StoreWrite> more;
  more.push_back(put_outbox(acked(6, 1)));
  ASSERT_TRUE(store->apply_writes(std::move(more)));
  // Row 6, acknowledged at 1, is under the cutoff of 50 and goes, while no message is older than
  // 0. The outbox is back to rows 3, 4 and 5.
  EXPECT_EQ(store->prune_store(common::Timestamp{50}, common::Timestamp{0}).value(), 0u);
  EXPECT_EQ(store->load_outbox().value().size(), 3u);
}

TEST(StorePrune, CorruptOutboxRowFailsBeforeAnyDeletion) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  std::vector<StoreWrite> batch;
  batch.push_back(put_message(message(kChannelA, 1, "x")));
  batch.push_back(put_outbox(acked(1, std::nullopt)));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));
  exec(*store->writer, "INSERT INTO outbox (id, data) VALUES (x'00', x'80')");
  // This message cutoff is far above the creation time of the one message, so a prune that got
  // past the bad outbox row would have deleted it. The count of 1 below shows that it stopped
  // first.
  auto r = store->prune_store(common::Timestamp{50}, common::Timestamp{1 << 30});
  ASSERT_FALSE(r);
  EXPECT_EQ(store_error_text(r.error()), "store: corrupt row: decode: missing field `order`");
  EXPECT_EQ(query_int(*store->writer, "SELECT count(*) FROM messages"), 1);
}

TEST(StoreMeta, AccountMetaRowsRoundTripAndCorruptRowsAreReported) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  // A store with no account row yet gives a default AccountMeta, not an error.
  EXPECT_EQ(store->load_account_meta().value(), AccountMeta{});
  AccountMeta meta;
  meta.user_seq = 12;
  meta.retention_months = 6;
  model::Me me;
  me.user = user(1, "Ann", "ann@x");
  me.company = {uuid(0x77), "acme", "Acme", std::nullopt};
  me.device_id = uuid(0x78);
  meta.me = me;
  std::vector<StoreWrite> batch;
  batch.push_back(put_account_meta(meta));
  ASSERT_TRUE(store->apply_writes(std::move(batch)));
  EXPECT_EQ(store->load_account_meta().value(), meta);

  // Appends one zero byte to a valid record. The || operator yields text in SQLite, so the value
  // goes through hex and back to remain a blob. The record itself still decodes, and the leftover
  // byte is what gets reported.
  exec(*store->writer, "UPDATE meta SET v = unhex(hex(v) || '00') WHERE k = 'account'");
  EXPECT_EQ(store_error_text(store->load_account_meta().error()),
            "store: corrupt row: 1 trailing bytes");
  exec(*store->writer, "UPDATE meta SET v = x'' WHERE k = 'account'");
  EXPECT_EQ(
      store_error_text(store->load_account_meta().error()),
      "store: corrupt row: decode: IO error while reading marker: failed to fill whole buffer");
  // Only the prefix is compared here, so the decoder's own wording after it may differ. Each
  // UPDATE replaces the whole value, which is why the earlier damage needs no repair.
  exec(*store->writer, "UPDATE meta SET v = x'c1' WHERE k = 'account'");
  EXPECT_TRUE(store_error_text(store->load_account_meta().error())
                  .starts_with("store: corrupt row: decode: "));
}

TEST(StoreUsersRows, UserColumnsRepeatTheRecord) {
  auto store = open_store_memory();
  ASSERT_TRUE(store);
  auto ann = user(1, "Ann", "ann@x");
  ann.timezone = "Europe/Oslo";
  std::vector<StoreWrite> batch;
  batch.push_back(PutUsers{{ann}});
  // An empty user list is accepted and leaves the user written just before it in place.
  batch.push_back(PutUsers{{}});
  ASSERT_TRUE(store->apply_writes(std::move(batch)));
  // name and email are columns of their own beside the encoded record. The time zone is checked
  // through load_users below, which must return the full user.
  EXPECT_EQ(query_text(*store->writer, "SELECT name || ' ' || email FROM users"), "Ann ann@x");
  const common::Uuid ids[] = {ann.id};
  EXPECT_EQ(store->load_users(ids).value(), std::vector<model::User>{ann});
}

}  // namespace
}  // namespace talvenor::store
