// The JSON forms: REST bodies read into the records, and the export and request bodies written
// from them.
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "model/attachment.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "model/user.hpp"

namespace talvenor::model {
namespace {

// Feeds JSON text to the model's readers and compares what comes back with literal text, so a
// change in field order, omission rule, error wording or reported column fails here. Attachment
// lists are reduced to a short string of kinds, which lets one table column hold either a success
// or an error. The record tests parse whole bodies and check chosen fields, while the writing
// tests compare complete output strings. The card test also takes its value through MessagePack
// and back.
struct JsonCase {
  const char* json;
  const char* expected;  // the kinds read, comma separated, or the error text
};

// Joins the kinds in list order and puts "?" before a kind kept as unknown, so "?call" (a call
// whose data did not fit) can be told from "call". An empty list gives an empty string.
std::string kinds(const std::vector<Attachment>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ",";
    if (const auto* u = std::get_if<UnknownKind>(&a.value)) {
      out += "?" + u->kind;
    } else {
      // The variant index picks the name, so the variant's alternatives must stay in the same
      // order as the AttachmentKind name table. Unknown kinds are handled above because they carry
      // their own text.
      out += codec::EnumTraits<AttachmentKind>::names[a.value.index()];
    }
  }
  return out;
}

TEST(AttachmentsJson, ListsReadLikeTheirMessagePackForm) {
  // An element may be a map with its keys in either order or a [kind, data] pair, and the kind may
  // be a name, an index (1 reads as call, 0 as file) or a single-entry map. A named kind whose
  // data is missing or does not fit falls back to unknown, as "file" with {} does, but an index
  // has no name to keep, so 1 with {} is an error. Element errors carry the position of the
  // element's last character: in [{"kind":"call"},7] the 7 is column 18.
  const JsonCase cases[] = {
      {R"([{"kind":"call","data":{"url":"x"}}])", "call"},
      {R"( [ {"data":{"url":"x","started_at":"2024-06-10T06:13:20Z"},"kind":"call"} ] )", "call"},
      {R"([["unfurl",{"url":"x"}],[1,{"url":"x"}],[0,{"drive":"d","node_id":"0190f0e0-7a1b-7c2d-8e3f-0000000000f1","version":"0190f0e07a1b7c2d8e3f0000000000f2","name":"n","size":1,"mime":"m"}]])",
       "unfurl,call,file"},
      {R"([{"kind":"poll","data":{"q":[1,-2,1.5]}},{"kind":"file","data":{}},["call"]])",
       "?poll,?file,?call"},
      {R"([{"kind":{"card":null},"data":{"blocks":[{"type":"divider"}]}}])", "card"},
      {R"([])", ""},
      {R"([{"kind":"call"},7])",
       "data did not match any variant of untagged enum Attachment at line 1 column 18"},
      {"[\n  {\"kind\": 1, \"data\": {}}\n]",
       "data did not match any variant of untagged enum Attachment at line 2 column 25"},
      {R"([{"kind":4,"data":{"url":"x"}}])",
       "data did not match any variant of untagged enum Attachment at line 1 column 30"},
      {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"({"kind":"call"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([{"kind":"call"})", "EOF while parsing a list at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_attachments_json(c.json);
    EXPECT_EQ(got ? kinds(*got) : codec::fmt_decode_error(got.error()), c.expected);
  }
}

// Repeated keys decide between the known and the unknown kind, so the buffered value of a JSON
// element keeps every entry in arrival order.
TEST(AttachmentsJson, RepeatedKeysKeepTheirPlace) {
  // A second "kind" spoils the known and the unknown reading alike, so the element fails at its
  // closing brace, column 49. A second "data" spoils only the known reading, and the element
  // survives as "?call".
  const JsonCase cases[] = {
      {R"([{"kind":"call","kind":"call","data":{"url":"x"}}])",
       "data did not match any variant of untagged enum Attachment at line 1 column 49"},
      {R"([{"kind":"call","data":{"url":"x"},"data":{"url":"x"}}])", "?call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_attachments_json(c.json);
    EXPECT_EQ(got ? kinds(*got) : codec::fmt_decode_error(got.error()), c.expected);
  }
}

// Holds the cases a REST body may bring beyond the plain fields: a null optional, an attachment
// kind with no known type, a fractional second and a key the record does not have.
constexpr const char* kRestMessage = R"({
  "channel": "0190f0e0-7a1b-7c2d-8e3f-0000000000c1", "seq": 42,
  "id": "0190f0e0-7a1b-7c2d-8e3f-000000000111", "author_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000a1",
  "author_kind": "bot", "author_name": null, "body": "hello",
  "attachments": [{"kind": "poll", "data": {"q": 1}}, {"kind": "call", "data": {"url": "x"}}],
  "reactions": [{"emoji": "👍", "count": 1, "users": ["0190f0e0-7a1b-7c2d-8e3f-0000000000a1"]}],
  "pinned": false, "edited_at": "2024-06-10T06:13:20.5Z", "created_at": "2024-06-10T06:13:20Z",
  "something_new": {"x": [1, 2]}
})";

TEST(MessageJson, ReadsARestBodyAndWritesTheExportForm) {
  auto m = codec::parse_json_record<Message>(kRestMessage);
  ASSERT_TRUE(m) << codec::fmt_decode_error(m.error());
  EXPECT_EQ(m->author_kind, AuthorKind::Bot);
  EXPECT_FALSE(m->author_name);
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_TRUE(m->attachments[0].is_unknown());
  EXPECT_TRUE(m->attachments[0].original);  // stored rows keep it whole
  ASSERT_TRUE(m->edited_at);
  // Timestamps count microseconds, so the ".5" in the body is 500000.
  EXPECT_EQ(m->edited_at->micros - m->created_at.micros, 500000);

  // The export is not an echo of the input: the null author_name, the unrecognised key and the
  // poll's data are gone, and ".5Z" comes back as ".500Z" while a whole second gets no fraction.
  std::string out;
  codec::write_json_record(*m, out);
  EXPECT_EQ(
      out,
      R"({"channel":"0190f0e0-7a1b-7c2d-8e3f-0000000000c1","seq":42,)"
      R"("id":"0190f0e0-7a1b-7c2d-8e3f-000000000111","author_id":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1",)"
      R"("author_kind":"bot","body":"hello","attachments":[{"kind":"poll"},)"
      R"({"kind":"call","data":{"url":"x"}}],"reactions":[{"emoji":"👍","count":1,)"
      R"("users":["0190f0e0-7a1b-7c2d-8e3f-0000000000a1"]}],"pinned":false,)"
      R"("edited_at":"2024-06-10T06:13:20.500Z","created_at":"2024-06-10T06:13:20Z"})");
}

TEST(MessageJson, Failures) {
  // A bad value is reported as soon as it is read, before missing fields are considered, with the
  // column of the value's last character. The missing-field row names seq, the first absent one,
  // at column 49, just before the closing brace. 4294967296 is 2^32, one more than a u32 holds.
  const JsonCase cases[] = {
      {R"({"channel":"0190f0e0-7a1b-7c2d-8e3f-0000000000c1"})",
       "missing field `seq` at line 1 column 49"},
      {R"({"author_kind":"Bot"})",
       "unknown variant `Bot`, expected one of `user`, `webhook`, `bot`, `system` at line 1 column "
       "20"},
      {R"({"channel":"abcd"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line "
       "1 column 17"},
      {R"({"reply_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = codec::parse_json_record<Message>(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(codec::fmt_decode_error(got.error()), c.expected);
  }
}

TEST(RecordJson, RestRecordsReadByTheirFieldTables) {
  // The unrecognised "color" is skipped, and an empty "members" list must read as present but
  // empty, not as absent.
  auto ch = codec::parse_json_record<Channel>(
      R"({"id":"0190f0e0-7a1b-7c2d-8e3f-0000000000c1","kind":"dm","created_at":"2024-06-10T06:13:20Z",)"
      R"("member_count":2,"last_seq":9,"members":[],"color":"red"})");
  ASSERT_TRUE(ch) << codec::fmt_decode_error(ch.error());
  EXPECT_EQ(ch->kind, ChannelKind::Dm);
  ASSERT_TRUE(ch->members);
  EXPECT_TRUE(ch->members->empty());

  // joined_at is given as the integer 0 here, so a timestamp field has to accept a number as well
  // as text.
  auto mb = codec::parse_json_record<Membership>(
      R"({"role":"manager","notify":"none","muted":true,"hidden":false,"joined_seq":1,)"
      R"("last_read_seq":2,"mention_count":0,"joined_at":0})");
  ASSERT_TRUE(mb) << codec::fmt_decode_error(mb.error());
  EXPECT_EQ(mb->notify, NotifyLevel::None);

  auto us = codec::parse_json_record<User>(
      R"({"id":"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","display_name":"Ada","email":"a@x",)"
      R"("role":"guest","status":{"text":"away"},"enabled":true})");
  ASSERT_TRUE(us) << codec::fmt_decode_error(us.error());
  EXPECT_EQ(us->status, (UserStatus{"away", std::nullopt, std::nullopt}));

  // Variant names are case sensitive. The role error comes first even though id and the other
  // fields are absent too.
  auto bad = codec::parse_json_record<User>(R"({"role":"Admin"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(codec::fmt_decode_error(bad.error()),
            "unknown variant `Admin`, expected one of `owner`, `admin`, `member`, `guest` at line "
            "1 column 15");
}

// An absent time zone leaves out its key instead of writing null, while an empty keyword list and
// a false mail_digest are still written.
TEST(PrefsJson, RequestBodyLeavesOutAnAbsentTimeZone) {
  std::string without, with;
  codec::write_json_record(Prefs{{"deploy"}, false, std::nullopt}, without);
  codec::write_json_record(Prefs{{}, true, std::string("Europe/Oslo")}, with);
  EXPECT_EQ(without, R"({"keywords":["deploy"],"mail_digest":false})");
  EXPECT_EQ(with, R"({"keywords":[],"mail_digest":true,"timezone":"Europe/Oslo"})");
}

}  // namespace
}  // namespace talvenor::model

namespace talvenor::model {
namespace {

TEST(CardJson, ExportKeepsTheWrittenKeysAndOmissions) {
  // One block of each shape, with some optional parts set and others empty, so the expected text
  // shows both the keys written and the ones left out.
  MessageCard c{std::nullopt,
                "fb",
                {CardBlock{CardBlock::Header{"H"}},
                 CardBlock{CardBlock::Text{"t", CardImage{"s", "a"}, std::nullopt, "b1"}},
                 CardBlock{CardBlock::Fields{{CardField{std::nullopt, "v", true}}}},
                 CardBlock{CardBlock::Context{"c", common::Timestamp{0}}},
                 CardBlock{CardBlock::Actions{{CardButton{"Go", CardButtonStyle::Primary}}}},
                 CardBlock{CardBlock::Unknown{}}}};
  std::string out;
  codec::write_json_record(c, out);
  EXPECT_EQ(
      out,
      R"({"fallback":"fb","blocks":[{"type":"header","text":"H"},)"
      R"({"type":"text","text":"t","image":{"src":"s","alt":"a"},"block_id":"b1"},)"
      R"({"type":"fields","fields":[{"text":"v","wide":true}]},)"
      R"({"type":"context","text":"c","time":"1970-01-01T00:00:00Z"},)"
      R"({"type":"actions","buttons":[{"text":"Go","style":"primary"}]},{"type":"unknown"}]})");
  // Writes the card as MessagePack, decodes that to a value tree and reads the tree. The temporary
  // string lives to the end of this statement, so the bytes outlast both steps.
  auto back = read_message_card(*codec::decode_value([&] {
    std::string bytes;
    codec::MsgpackWriter w(bytes);
    write_message_card(c, w);
    return bytes;
  }()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace talvenor::model
