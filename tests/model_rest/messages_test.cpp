// Message records and the answers that carry them.

#include <functional>
#include <map>

#include "model/rest/messages.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// Same scheme as the reader table of the channel tests, with its own record names. Both functions
// sit in unnamed namespaces, so the equal name does not clash when the files are linked together.
std::string read(std::string_view record, std::string_view input) {
  static const std::map<std::string_view, std::function<std::string(std::string_view)>> readers = {
      {"Message", [](auto in) { return outcome(codec::parse_json_record<Message>(in)); }},
      {"MessagePage", [](auto in) { return outcome(parse_message_page_json(in)); }},
      {"ThreadPage", [](auto in) { return outcome(parse_thread_page_json(in)); }},
      {"SavedItemList", [](auto in) { return outcome(parse_saved_item_list_json(in)); }},
      {"FollowedThreadList", [](auto in) { return outcome(parse_followed_thread_list_json(in)); }},
      {"PinList", [](auto in) { return outcome(parse_pin_list_json(in)); }},
      {"SearchResults", [](auto in) { return outcome(parse_search_results_json(in)); }},
  };
  return readers.at(record)(input);
}

// The first eight of the seventeen Message elements in field order, ending with the body.
const std::string kMessageArray8 =
    R"(["0191d2a5-1000-7000-8000-00000000c001",1,"0193c5e1-4a00-7000-8000-000000001870",)"
    R"("0191d2a4-7000-7a11-8b22-0c33d44e5501","user",null,null,"hi"])";
// Leaves out the optional remind_at and message. It must end in its only closing brace, because a
// row below replaces that brace to append a message key.
const std::string kSaved = R"({"channel":"0191d2a5-1000-7000-8000-00000000c001","seq":5,)"
                           R"("created_at":"2025-07-02T12:00:00Z"})";
const std::string kFollowed = R"({"channel":"0191d2a5-1000-7000-8000-00000000c001","root_seq":7,)"
                              R"("last_read_seq":9,"reply_count":4})";
// Takes the inside of the messages array, so several messages have to be passed already joined by
// commas.
std::string page(std::string messages) {
  return R"({"messages":[)" + messages + R"(],"has_more_before":false,"has_more_after":true})";
}
// Wraps one message with the given highlights, which are passed as JSON text so that rows can hand
// in malformed ranges.
std::string hit(std::string highlights) {
  return R"({"hits":[{"message":)" + kMessage + R"(,"highlights":)" + highlights + "}]}";
}

// The number rows sit on the edges of the types. For u32, 4294967295 is 2^32 - 1 and reads, while
// one more fails; for u64, 18446744073709551615 is 2^64 - 1 and reads. Nothing is converted: "1"
// and 1.5 are refused for seq. A key given twice is an error, not a case of the last one winning,
// while an unknown key is skipped together with its nested value.
TEST(MessageRecords, ReadingTable) {
  // In the array of eight elements, indexes 8, 9 and 10 may be absent and index 11 may not, hence
  // "invalid length 11". With both body and created_at gone, body is the one reported. A SavedItem
  // array reads with four of its five elements since only the trailing message is missing; with
  // three it stops at index 3, the required created_at. A highlight must be exactly two u32
  // numbers: one gives a length error, and a third is reported as trailing characters.
  const ReadCase cases[] = {
      {"Message", kMessage, ""},
      {"Message", kMessageArray8, "invalid length 11, expected struct Message with 17 elements",
       "$"},
      {"Message", with(kMessage, R"("attachments":[],)", ""), "missing field `attachments`", "$"},
      {"Message",
       with(with(kMessage, R"("body":"hi",)", ""), R"(,"created_at":"2026-12-16T09:00:00Z")", ""),
       "missing field `body`", "$"},
      {"Message", with(kMessage, R"("pinned":false,)", ""), "missing field `pinned`", "$"},
      {"Message", with(kMessage, R"("body")", R"("author_name":null,"client_msg_id":null,"body")"),
       ""},
      {"Message", with(kMessage, R"("user")", R"("Bot")"),
       "unknown variant `Bot`, expected one of `user`, `webhook`, `bot`, `system`", R"("Bot")"},
      {"Message", with(kMessage, R"("user")", R"({"bot":null})"), ""},
      {"Message", with(kMessage, R"("seq":1)", R"("seq":-1)"),
       "invalid value: integer `-1`, expected u64", R"("seq":-1)"},
      {"Message", with(kMessage, R"("seq":1)", R"("seq":"1")"),
       R"(invalid type: string "1", expected u64)", R"("seq":"1")"},
      {"Message", with(kMessage, R"("seq":1)", R"("seq":1.5)"),
       "invalid type: floating point `1.5`, expected u64", "1.5"},
      {"Message", with(kMessage, R"("body")", R"("reply_count":4294967296,"body")"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"Message", with(kMessage, R"("body")", R"("reply_count":4294967295,"body")"), ""},
      {"Message", with(kMessage, R"("body")", R"("thread_root_seq":18446744073709551615,"body")"),
       ""},
      {"Message", with(kMessage, R"("body")", R"("seq":2,"body")"), "duplicate field `seq`",
       R"("seq")"},
      {"Message", with(kMessage, R"("body")", R"("x-trace":{"a":[1,{"b":null}]},"body")"), ""},
      {"Message",
       with(kMessage, R"("reactions":[])",
            R"("reactions":[{"emoji":":+1:","count":3,"users":[]}])"),
       ""},
      {"Message", with(kMessage, R"("reactions":[])", R"("reactions":[[":+1:",3]])"),
       "invalid length 2, expected struct ReactionSummary with 3 elements", "3"},
      {"Message",
       with(kMessage, R"("reactions":[])", R"("reactions":[{"emoji":":+1:","users":[]}])"),
       "missing field `count`", "[]"},
      {"Message",
       with(kMessage, R"("reactions":[])",
            R"("reactions":[{"emoji":":+1:","count":4294967296,"users":[]}])"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"Message", with(kMessage, R"("reactions":[])", R"("reactions":["x"])"),
       R"(invalid type: string "x", expected struct ReactionSummary)", R"(["x")"},
      {"Message",
       with(kMessage, R"("attachments":[])", R"("attachments":[{"kind":"poll","data":{}}])"), ""},

      {"MessagePage", page(kMessage + "," + kMessage), ""},
      {"MessagePage", page(kMessage) + "\n]", "trailing characters", "\n]"},
      {"MessagePage", R"({"messages":[],"has_more_before":true})", "missing field `has_more_after`",
       "$"},
      {"MessagePage", R"("page")", R"(invalid type: string "page", expected struct MessagePage)",
       R"("page")"},
      {"ThreadPage", R"({"root":)" + kMessage + R"(,"replies":[],"has_more":false})", ""},
      {"ThreadPage", "[" + kMessage + "]",
       "invalid length 1, expected struct ThreadPage with 3 elements", "$"},

      {"SavedItemList", R"({"items":[],"next_cursor":null})", ""},
      {"SavedItemList", R"({"items":[)" + with(kSaved, "}", R"(,"message":null})") + "]}", ""},
      {"SavedItemList",
       R"({"items":[)" + with(kSaved, R"(,"created_at":"2025-07-02T12:00:00Z")", "") + "]}",
       "missing field `created_at`", "5"},
      {"SavedItemList",
       R"({"items":[["0191d2a5-1000-7000-8000-00000000c001",5,null,"2025-07-02T12:00:00Z"]]})", ""},
      {"SavedItemList", R"({"items":[["0191d2a5-1000-7000-8000-00000000c001",5,null]]})",
       "invalid length 3, expected struct SavedItem with 5 elements", "null"},
      {"SavedItemList", "[5]", "invalid type: integer `5`, expected a sequence", "5"},

      {"FollowedThreadList", R"({"threads":[)" + kFollowed + "]}", ""},
      {"FollowedThreadList", R"({"threads":[)" + with(kFollowed, R"(,"reply_count":4)", "") + "]}",
       "missing field `reply_count`", "9"},
      {"FollowedThreadList", R"({"threads":[["0191d2a5-1000-7000-8000-00000000c001",7,9,4]]})", ""},

      {"PinList",
       R"({"pins":[{"message":)" + kMessage +
           R"(,"pinned_by":"0191d2a4-7000-7a11-8b22-0c33d44e5501","pinned_at":"2026-12-16T09:02:30Z"}]})",
       ""},
      {"PinList",
       R"({"pins":[{"message":)" + kMessage + R"(,"pinned_at":"2026-12-16T09:02:30Z"}]})",
       "missing field `pinned_by`", R"(30Z")"},
      {"PinList", "{}", "missing field `pins`", "$"},

      {"SearchResults", hit("[[0,7],[12,15]]"), ""},
      {"SearchResults", hit("[]"), ""},
      {"SearchResults", hit("[[1]]"), "invalid length 1, expected a tuple of size 2", "[[1"},
      {"SearchResults", hit("[[1,2,3]]"), "trailing characters", "2,3"},
      {"SearchResults", hit("[[1,-2]]"), "invalid value: integer `-2`, expected u32", "-2"},
      {"SearchResults", hit("[[1,4294967296]]"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"SearchResults", R"({"hits":[{"message":)" + kMessage + "}]}", "missing field `highlights`",
       R"(00Z"})"},
  };
  for (const auto& c : cases) {
    // Compares whole texts, so both the wording and the place of an error are fixed; rewording a
    // message in the reader means changing the rows.
    EXPECT_EQ(read(c.record, c.input), expected_text(c)) << c.record << ": " << c.input;
  }
}

// An attachment that fits no form is found once its value is read, so the reader stands just past it.
TEST(MessageRecords, UnreadableAttachmentStandsPastItsValue) {
  const ReadCase c{"Message", with(kMessage, R"("attachments":[])", R"("attachments":[5])"),
                   "data did not match any variant of untagged enum Attachment", "[5"};
  // Uses the same helpers as the table but stands apart, because here the place comes after the
  // bad value has been consumed.
  EXPECT_EQ(read(c.record, c.input), expected_text(c));
}

TEST(MessageRecords, AttachmentThatFitsNoFormFailsTheMessage) {
  // The bad entry comes second, behind an object. One entry that fits no form fails the whole
  // message; it is not skipped to save the rest.
  auto message = codec::parse_json_record<Message>(
      with(kMessage, R"("attachments":[])", R"("attachments":[{"kind":"poll"},5])"));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message, "data did not match any variant of untagged enum Attachment");
}

TEST(MessageRecords, DoneWhenTexts) {
  // Spells out the full text once, without the help of expected_text. The input has 142
  // characters, and column 141 is the closing quote of "hi", the last character before the final
  // bracket.
  EXPECT_EQ(read("Message", kMessageArray8),
            "invalid length 11, expected struct Message with 17 elements at line 1 column 141");
}

TEST(MessageRecords, WriterLeavesAbsentOptionalsOutAndReadsBack) {
  // Starts from a text with two explicit nulls, which read as unset optionals.
  auto message = codec::parse_json_record<Message>(
      with(kMessage, R"("body")", R"("author_name":null,"client_msg_id":null,"body")"));
  ASSERT_TRUE(message) << outcome(message);
  std::string out;
  write_message_json(*message, out);
  // An exact match, so the nulls are gone and no key is added for any other unset field. It also
  // means that kMessage itself must stay in the writer's key order and spacing.
  EXPECT_EQ(out, kMessage);

  // Sets fields that the minimal message lacks, so the second write has to produce keys that the
  // first one left out.
  message->thread_root_seq = 4;
  message->edited_at = common::Timestamp{1500};
  message->reactions.push_back(ReactionSummary{.emoji = ":+1:", .count = 3, .users = {}});
  // Emptied so that the checks below see only the second text.
  out.clear();
  write_message_json(*message, out);
  auto again = codec::parse_json_record<Message>(out);
  ASSERT_TRUE(again) << outcome(again);
  // Comparing the records directly works here because this message has no attachments, whose
  // unknown kinds may hold more than the text does.
  EXPECT_EQ(*again, *message);
  EXPECT_NE(out.find(R"("reactions":[{"emoji":":+1:","count":3,"users":[]}])"), std::string::npos)
      << out;
  // 1500 microseconds are 1.5 milliseconds, written as .001500 with all six digits of the
  // fraction.
  EXPECT_NE(out.find(R"("edited_at":"1970-01-01T00:00:00.001500Z")"), std::string::npos) << out;
}

TEST(MessageRecords, ReadsKindsOfAuthorAndAttachments) {
  // The inner call puts the author kind in its map form, the outer one fills the attachments. The
  // two attachments differ in shape: an object with kind and data, and an array with the same two
  // parts in order.
  auto message = codec::parse_json_record<Message>(with(
      with(kMessage, R"("user")", R"({"bot":null})"), R"("attachments":[])",
      R"("attachments":[{"kind":"poll","data":{"q":1}},["call",{"url":"https://m.example/r"}]])"));
  ASSERT_TRUE(message) << outcome(message);
  EXPECT_EQ(message->author_kind, AuthorKind::Bot);
  // Only the count is checked: both shapes are accepted, and neither is dropped for having an
  // unfamiliar kind.
  ASSERT_EQ(message->attachments.size(), 2u);

  // Here the kind is read from bare text without JSON around it, and the error for a wrong case
  // has the same wording as in the table.
  EXPECT_EQ(*author_kind_from_text("webhook"), AuthorKind::Webhook);
  EXPECT_EQ(author_kind_from_text("User").error().message,
            "unknown variant `User`, expected one of `user`, `webhook`, `bot`, `system`");
}

}  // namespace
}  // namespace talvenor::model::rest
