/*
 * Exercises the store's write batches against an in-memory database. Each test hands writes to
 * apply_writes, then looks at the outcome through the store's own load and search calls and
 * through plain SQL on the writer's connection. Two rules run through the tests: a batch takes
 * effect as a whole or not at all, and the search index changes together with the message rows.
 * Writes aimed at something that is not stored are skipped without an error, whereas data that
 * could not be read back makes the whole batch fail.
 */
#include <functional>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "store/detail/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace talvenor::store {
namespace {

using namespace testing;

// The fixture opens a new store for every test, so row counts start at zero and no test sees
// another's data.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store_memory();
    ASSERT_TRUE(s) << s.error().text;
    store_.emplace(std::move(*s));
  }
  template <class... W>
  void apply(W&&... w) {
    // One call is one batch. The comma fold pushes the writes in argument order, which matters
    // because later writes see the effect of earlier ones. Pushing them one by one lets them be
    // moved, which an initializer list would not.
    std::vector<StoreWrite> batch;
    (batch.push_back(std::forward<W>(w)), ...);
    auto r = store_->apply_writes(std::move(batch));
    ASSERT_TRUE(r) << store_error_text(r.error());
  }
  std::int64_t count(std::string_view sql) { return query_int(*store_->writer, sql); }
  // A failed search gives -1, which no expected count can equal. The limit of 100 is far above
  // what the tests store.
  std::int64_t hits(std::string_view q) {
    auto found = store_->search_messages(q, 100);
    EXPECT_TRUE(found);
    return found ? static_cast<std::int64_t>(found->size()) : -1;
  }
  // A missing message records a failure and yields an empty one, so the caller's comparisons can
  // go on without touching an empty optional.
  model::Message stored(const common::Uuid& ch, std::uint64_t seq) {
    auto m = store_->load_message(ch, seq);
    EXPECT_TRUE(m && *m) << seq;
    return m && *m ? **m : model::Message{};
  }
  // Optional because the store comes from a call that can fail and so cannot be built with the
  // fixture.
  std::optional<SqliteStore> store_;
};

TEST_F(Batch, EmptyBatchTouchesNothing) {
  // total_changes() counts the rows changed on this connection since it was opened, so an equal
  // number shows that nothing was written, not even a change that was later reversed.
  const auto before = count("SELECT total_changes()");
  ASSERT_TRUE(store_->apply_writes({}));
  EXPECT_EQ(count("SELECT total_changes()"), before);
}

TEST_F(Batch, PutMessageUpsertKeepsRidAndIndexFollowsBody) {
  apply(put_message(message(kChannelA, 1, "first **draft**")));
  // The second put must update the row in place; a different rid would mean that the row had been
  // replaced.
  const auto rid = count("SELECT rid FROM messages");
  apply(put_message(message(kChannelA, 1, "second words")));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT rid FROM messages"), rid);
  EXPECT_EQ(stored(kChannelA, 1).body, "second words");
  EXPECT_EQ(hits("first"), 0);
  // The last word of a query matches as a prefix, so "wor" finds "words".
  EXPECT_EQ(hits("second wor"), 1);
  // Asks the index table directly, so an old entry left behind would show even if the search call
  // filtered it out.
  EXPECT_EQ(count("SELECT count(*) FROM fts WHERE fts MATCH 'second'"), 1);

  // A message put with a deletion time is stored and can still be loaded, but its text stays out
  // of the index.
  auto gone = message(kChannelA, 2, "deleted text");
  gone.deleted_at = common::Timestamp{9};
  apply(put_message(gone));
  EXPECT_EQ(hits("deleted"), 0);
  EXPECT_TRUE(store_->load_message(kChannelA, 2).value());
}

TEST_F(Batch, IndexUsesThePlainTextAndFoldsCaseAndAccents) {
  // The index holds the text without its markup, so the stars and backticks do not get in the way
  // of the words, and a query made only of "*" finds nothing instead of failing.
  apply(put_message(message(kChannelA, 1, "Crème *brûlée* `recipe`")));
  EXPECT_EQ(hits("creme"), 1);
  EXPECT_EQ(hits("BRULEE"), 1);
  EXPECT_EQ(hits("rec"), 1);
  EXPECT_EQ(hits("*"), 0);
}

TEST_F(Batch, SeqBeyondTheStoredRangeIsSkippedNotClamped) {
  common::LogCapture logs;
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value. The second seq, 2^64 - 1,
  // would overwrite that top row if it were clamped, and the third message is skipped for its
  // root, 2^63, though its own seq fits. The write after them still lands, so two rows remain.
  apply(put_message(message(kChannelA, 9223372036854775807ull, "at the top")),
        put_message(message(kChannelA, 18446744073709551615ull, "too high")),
        put_message(message(kChannelA, 5, "reply to a root too high", 9223372036854775808ull)),
        put_message(message(kChannelA, 6, "after")));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(stored(kChannelA, 9223372036854775807ull).body, "at the top");
  EXPECT_EQ(store_->load_message(kChannelA, 18446744073709551615ull).value(), std::nullopt);
  EXPECT_TRUE(store_->load_message(kChannelA, 6).value());
  EXPECT_TRUE(logs.contains("message seq beyond the stored range skipped"));
  // Patches of such a seq find nothing either.
  apply(SetPinned{kChannelA, 18446744073709551615ull, true});
  EXPECT_FALSE(stored(kChannelA, 9223372036854775807ull).pinned);
}

TEST_F(Batch, NoteThreadReplyCountsEachLaterReplyOnce) {
  apply(put_message(message(kChannelA, 1, "root")));
  apply(NoteThreadReply{kChannelA, 1, common::Timestamp{50}});
  EXPECT_EQ(stored(kChannelA, 1).reply_count, 1u);
  // A reply counts only if it is later than the last one noted. Time 50 again and the earlier 40
  // change nothing, so a reply reported twice is not counted twice.
  apply(NoteThreadReply{kChannelA, 1, common::Timestamp{50}},
        NoteThreadReply{kChannelA, 1, common::Timestamp{40}});
  EXPECT_EQ(stored(kChannelA, 1).reply_count, 1u);
  // Message 7 is not stored, so its note is ignored, and the count of message 1 goes from 1 to 2.
  apply(NoteThreadReply{kChannelA, 1, common::Timestamp{60}},
        NoteThreadReply{kChannelA, 7, common::Timestamp{60}});
  auto root = stored(kChannelA, 1);
  EXPECT_EQ(root.reply_count, 2u);
  EXPECT_EQ(root.last_reply_at, common::Timestamp{60});
}

TEST_F(Batch, EditAndDeleteRewriteTheRowAndTheIndex) {
  // The reply count and the pin are set so that the test can show the deletion leaving them alone
  // while it clears the body, reactions and attachments.
  auto m = message(kChannelA, 1, "original");
  m.reply_count = 3;
  m.pinned = true;
  m.reactions.push_back({"👍", 1, {uuid(0x33)}});
  apply(put_message(m));
  apply(DeleteMessage{kChannelA, 1, common::Timestamp{70}});
  auto d = stored(kChannelA, 1);
  EXPECT_EQ(d.body, "");
  EXPECT_TRUE(d.reactions.empty());
  EXPECT_TRUE(d.attachments.empty());
  EXPECT_EQ(d.reply_count, 3u);
  EXPECT_TRUE(d.pinned);
  EXPECT_EQ(d.deleted_at, common::Timestamp{70});
  EXPECT_EQ(hits("original"), 0);

  // An edit does not undo the deletion: the time 70 stays beside the new edit time, yet the new
  // body is indexed and can be found.
  apply(EditMessage{kChannelA, 1, "revived", {}, common::Timestamp{80}});
  auto e = stored(kChannelA, 1);
  EXPECT_EQ(e.body, "revived");
  EXPECT_EQ(e.edited_at, common::Timestamp{80});
  EXPECT_EQ(e.deleted_at, common::Timestamp{70});
  EXPECT_EQ(hits("revived"), 1);
  // Patches of a message that is not stored change nothing.
  apply(EditMessage{kChannelA, 2, "x", {}, common::Timestamp{1}},
        DeleteMessage{kChannelB, 1, common::Timestamp{1}});
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
}

TEST_F(Batch, ReactionRules) {
  apply(put_message(message(kChannelA, 1, "hi")));
  // Loads the message anew on each call, so every check sees what is stored at that moment.
  auto reactions = [&] { return stored(kChannelA, 1).reactions; };
  // One user adds "a" twice, which counts once, and the removal of "c", which nobody gave, does
  // nothing. That leaves "a" and "b".
  apply(SetReaction{kChannelA, 1, "a", uuid(0x40, 1), true},
        SetReaction{kChannelA, 1, "b", uuid(0x40, 1), true},
        SetReaction{kChannelA, 1, "a", uuid(0x40, 1), true},
        SetReaction{kChannelA, 1, "c", uuid(0x40, 1), false});
  ASSERT_EQ(reactions().size(), 2u);
  EXPECT_EQ(reactions()[0].count, 1u);

  // Fifty users are listed; the 51st is only counted, and removing an unlisted one lowers the
  // count.
  std::vector<StoreWrite> many;
  // Users 2 to 51 join user 1, which makes 51 reactions with the last one beyond the list of 50.
  for (int i = 2; i <= 51; ++i)
    many.push_back(SetReaction{kChannelA, 1, "a", uuid(0x40, static_cast<std::uint8_t>(i)), true});
  ASSERT_TRUE(store_->apply_writes(std::move(many)));
  EXPECT_EQ(reactions()[0].count, 51u);
  EXPECT_EQ(reactions()[0].users.size(), 50u);
  // User 51 is not on the list, but the count of 51 exceeds the 50 listed, so an unlisted user may
  // be leaving and the count drops to 50. After that the count equals the list, everybody counted
  // is named, and the removal for user 77 must be ignored. User 1 is on the list, so that removal
  // lowers both numbers to 49.
  apply(SetReaction{kChannelA, 1, "a", uuid(0x40, 51), false});
  EXPECT_EQ(reactions()[0].count, 50u);
  EXPECT_EQ(reactions()[0].users.size(), 50u);
  apply(SetReaction{kChannelA, 1, "a", uuid(0x40, 77), false});  // not listed, list full: nothing
  EXPECT_EQ(reactions()[0].count, 50u);
  apply(SetReaction{kChannelA, 1, "a", uuid(0x40, 1), false});
  EXPECT_EQ(reactions()[0].count, 49u);
  EXPECT_EQ(reactions()[0].users.size(), 49u);

  // Removing the only reaction of an emoji removes its summary; the others keep their order.
  apply(SetReaction{kChannelA, 1, "z", uuid(0x40, 1), true},
        SetReaction{kChannelA, 1, "b", uuid(0x40, 1), false});
  ASSERT_EQ(reactions().size(), 2u);
  EXPECT_EQ(reactions()[0].emoji, "a");
  EXPECT_EQ(reactions()[1].emoji, "z");
}

TEST_F(Batch, CorruptRowUndoesTheEarlierWritesOfItsBatch) {
  apply(put_channel(channel(kChannelA)), put_message(message(kChannelA, 1, "x")));
  // Plain SQL gets round the check that the writer makes, which is how an unreadable row can be
  // put in place at all.
  exec(*store_->writer, "UPDATE messages SET data = x'81a3666f6f01'");
  auto renamed = channel(kChannelA);
  renamed.name = "renamed";
  std::vector<StoreWrite> batch;
  // The order matters: the rename is valid and runs first, then the edit has to read the corrupt
  // row and fails. The old channel name afterwards proves that the rename was rolled back.
  batch.push_back(put_channel(renamed));
  batch.push_back(EditMessage{kChannelA, 1, "y", {}, common::Timestamp{1}});
  auto r = store_->apply_writes(std::move(batch));
  ASSERT_FALSE(r);
  EXPECT_TRUE(store_error_text(r.error()).starts_with(
      "store: corrupt row: decode: missing field `channel`"))
      << store_error_text(r.error());
  EXPECT_EQ(store_->load_channel(kChannelA).value()->name, "general");
  // A failed batch must also end its transaction, or the connection would still be inside it when
  // the next batch begins.
  EXPECT_FALSE(store_->writer->in_transaction());
}

// A row its own reader would refuse breaks every read that meets it, so the writer refuses it.
TEST_F(Batch, RowsThatWouldNotReadBackAreRefusedWithTheirBatch) {
  apply(put_message(message(kChannelA, 1, "ok fine")), put_channel(channel(kChannelA)));
  // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The "ok" in front would
  // turn up in the search at the end of the loop if such a body were ever indexed.
  const std::string bad = "ok \xc0\x80";
  // An attachment of a kind this client does not know, kept as it came: data nested 40 deep.
  model::Attachment deep{model::UnknownKind{"poll"}, std::string("\x82\xa4kind\xa4poll\xa4"
                                                                 "data")};
  deep.original->append(40, '\x91');
  deep.original->push_back('\xc0');

  // Each case builds its write when called, so the message or channel is made afresh and can be
  // moved into the batch. New rows use message 2 and channel B, which do not exist yet; the edit
  // and the reaction need message 1, stored above.
  struct Case {
    std::string_view what;
    std::function<StoreWrite()> write;
    std::string_view error;
  } cases[] = {
      {"message body", [&] { return put_message(message(kChannelA, 2, bad)); }, "invalid utf8"},
      {"author name",
       [&] {
         auto m = message(kChannelA, 2, "x");
         m.author_name = bad;
         return put_message(m);
       },
       "invalid utf8"},
      {"reaction emoji",
       [&] {
         auto m = message(kChannelA, 2, "x");
         m.reactions.push_back({bad, 1, {}});
         return put_message(m);
       },
       "invalid utf8"},
      {"kept attachment",
       [&] {
         auto m = message(kChannelA, 2, "x");
         m.attachments.push_back(deep);
         return put_message(m);
       },
       "depth limit exceeded"},
      // A known kind whose data does not read is kept as an unknown one: the row would read, but
      // not as what was written.
      {"link preview url",
       [&] {
         auto m = message(kChannelA, 2, "x");
         m.attachments.push_back({model::LinkPreview{.url = bad}, std::nullopt});
         return put_message(m);
       },
       "read back"},
      {"edited body",
       [&] {
         return StoreWrite(EditMessage{kChannelA, 1, bad, {}, {}});
       },
       "invalid utf8"},
      {"new reaction",
       [&] {
         return StoreWrite(SetReaction{kChannelA, 1, bad, uuid(0x40), true});
       },
       "invalid utf8"},
      {"user name", [&] { return StoreWrite(PutUsers{{user(1, bad, "ann@x")}}); }, "invalid utf8"},
      {"channel name",
       [&] {
         auto c = channel(kChannelB);
         c.name = bad;
         return put_channel(c);
       },
       "invalid utf8"},
      {"channel draft",
       [&] {
         auto c = channel(kChannelB);
         c.draft = bad;
         return put_channel(c);
       },
       "invalid utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StoreWrite> batch;
    // A valid write goes first, so that message 3 being absent afterwards shows the whole batch
    // was undone and not only the bad write.
    batch.push_back(put_message(message(kChannelA, 3, "undone")));
    batch.push_back(c.write());
    auto r = store_->apply_writes(std::move(batch));
    EXPECT_FALSE(r);
    // error() may be read only after a failure. Skipping to the next case keeps the rest of the
    // table running.
    if (r) continue;
    // A refusal by the writer is a protocol error, whereas a stored row that cannot be read was
    // reported as a store error in the test before.
    EXPECT_EQ(r.error().kind, StoreError::Kind::Protocol);
    EXPECT_TRUE(store_error_text(r.error()).starts_with("protocol: encode: ")) << r.error().text;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    EXPECT_FALSE(store_->writer->in_transaction());

    EXPECT_EQ(store_->load_message(kChannelA, 3).value(), std::nullopt);
    EXPECT_EQ(stored(kChannelA, 1).body, "ok fine");
    // Loads every message of the channel, so one unreadable row among them would make this call
    // fail.
    auto window = store_->load_message_window(kChannelA, WindowAnchor::latest(), 10);
    ASSERT_TRUE(window) << window.error().text;
    EXPECT_EQ(window->size(), 1u);
    EXPECT_EQ(hits("ok"), 1);
    EXPECT_TRUE(store_->load_channels().has_value());
    EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  }
}

// What the reader keeps it does not check, so the writer takes it as it came too.
TEST_F(Batch, KeptAttachmentIsStoredAsItCame) {
  auto m = message(kChannelA, 1, "x");
  // The literal is split because a hex escape takes in every hex digit that follows: "\xa6future"
  // would read the f as part of the escape, and "\xa4dat" the d and the a.
  const std::string as_sent =
      "\x82\xa4kind\xa6"
      "future\xa4"
      "dat\xb6\x92\x01\x02";
  m.attachments.push_back({model::UnknownKind{"future"}, as_sent});
  apply(put_message(m));
  EXPECT_EQ(stored(kChannelA, 1).attachments, m.attachments);
}

TEST_F(Batch, DeleteChannelTakesItsMessagesAndIndexOnly) {
  apply(put_channel(channel(kChannelA)), put_channel(channel(kChannelB)),
        put_message(message(kChannelA, 1, "alpha")), put_message(message(kChannelA, 2, "alpha")),
        put_message(message(kChannelB, 1, "alpha")));
  // Channel 0x99 was never stored. Deleting it must neither fail the batch nor touch channel B.
  apply(DeleteChannel{kChannelA}, DeleteChannel{uuid(0x99)});
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM channels"), 1);
  // All three messages had the same word, so a single hit shows that the index entries of channel
  // A went with its rows.
  auto found = store_->search_messages("alpha", 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].channel, kChannelB);
}

TEST_F(Batch, OutboxKeepsItsPlaceAcrossUpdates) {
  apply(put_outbox(outbox_row(1)), put_outbox(outbox_row(2)));
  // Writing a row with the same id again changes its status but keeps its order value of 1, so a
  // message being sent does not fall behind those queued after it.
  apply(put_outbox(outbox_row(1, OutboxStatus::InFlight)));
  auto rows = store_->load_outbox();
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, uuid(0x0b, 1));
  EXPECT_EQ((*rows)[0].status, OutboxStatus::InFlight);
  EXPECT_EQ((*rows)[0].order, 1);
  EXPECT_EQ((*rows)[1].order, 2);
  // Both rows are removed so that the table is empty. An order taken from the highest remaining
  // row would start again at 1, but the next one must be above 2.
  apply(DeleteOutbox{uuid(0x0b, 1)}, DeleteOutbox{uuid(0x0b, 2)});
  apply(put_outbox(outbox_row(1)));
  // A value never given out before, even though the deleted rows held lower ones.
  EXPECT_GT(store_->load_outbox().value().at(0).order, 2);
}

TEST_F(Batch, WipeAllEmptiesEveryTable) {
  // Something goes into each of the six tables, since an empty one would pass the count check
  // without proving anything. The image is stored through its own call and not in the batch.
  AccountMeta meta;
  meta.user_seq = 9;
  apply(put_channel(channel(kChannelA)), put_message(message(kChannelA, 1, "alpha")),
        put_outbox(outbox_row(1)), put_account_meta(meta), PutUsers{{user(1, "Ann", "ann@x")}});
  ASSERT_TRUE(store_->store_image("avatar:1", "image/png", bytes({1}), kImageCacheBudget));
  EXPECT_EQ(store_->load_account_meta().value().user_seq, 9u);
  apply(WipeAll{});
  for (auto table : {"meta", "channels", "users", "messages", "images", "outbox"})
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(hits("alpha"), 0);
  // After the wipe, loading the account data gives the default value and not an error.
  EXPECT_EQ(store_->load_account_meta().value(), AccountMeta{});
}

TEST_F(Batch, ClearUsersAndImagesLeavesTheRest) {
  apply(put_channel(channel(kChannelA)),
        PutUsers{{user(1, "Ann", "ann@x"), user(2, "Bo", "bo@x")}});
  ASSERT_TRUE(store_->store_image("avatar:1", "image/png", bytes({1}), kImageCacheBudget));
  // The channel is there to show that the clearing stops at users and images.
  apply(ClearUsersAndImages{});
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM images"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM channels"), 1);
}

}  // namespace
}  // namespace talvenor::store
