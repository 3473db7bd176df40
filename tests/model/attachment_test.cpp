// What the vectors cannot show: an attachment this client cannot read goes back out exactly as it
// came in every MessagePack form, while JSON still writes it as {kind} alone.
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "model/attachment.hpp"
#include "model/message.hpp"
#include "support/hex.hpp"

namespace talvenor::model {
namespace {

using codec::DecodedValue;
using codec::MsgpackReader;
using codec::MsgpackWriter;

// Values are taken as unsigned so that bytes from 0x80 up can be listed beside letters, and pushed
// one at a time so that a zero byte, as in the cd 00 02 of kPoll, does not end the text.
std::string bytes_of(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

// {"kind": "poll", "data": {"q": [1, uint16 2]}}: the uint 16 must come back as a uint 16.
const std::string kPoll =
    bytes_of({0x82, 0xa4, 'k', 'i', 'n',  'd',  0xa4, 'p',  'o',  'l',  'l',  0xa4,
              'd',  'a',  't', 'a', 0x81, 0xa1, 'q',  0x92, 0x01, 0xcd, 0x00, 0x02});
// {"kind": "file", "data": {}}: a known kind whose data does not fit.
const std::string kBadFile = bytes_of(
    {0x82, 0xa4, 'k', 'i', 'n', 'd', 0xa4, 'f', 'i', 'l', 'e', 0xa4, 'd', 'a', 't', 'a', 0x80});

// A failed read is reported with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The caller then gets an empty list, so its own check on size or output fails as well.
std::vector<Attachment> read_list(const std::string& list) {
  MsgpackReader r(list);
  auto out = read_attachment_msgpack(r);
  EXPECT_TRUE(out) << codec::fmt_decode_error(out.error());
  return out ? *out : std::vector<Attachment>{};
}

TEST(UnreadableAttachments, GoBackOutUnchangedThroughEveryWriter) {
  // 0x92 is the MessagePack header of an array of two, so the two maps that follow are its
  // elements.
  const std::string list = "\x92" + kPoll + kBadFile;
  auto atts = read_list(list);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(std::get<UnknownKind>(atts[0].value).kind, "poll");
  // The name is one the client knows, but the empty data lacks what a file needs. The attachment
  // falls back to UnknownKind under its own name instead of failing the whole list.
  EXPECT_EQ(std::get<UnknownKind>(atts[1].value).kind, "file");

  std::string out;
  MsgpackWriter w(out);
  serialize_attachment_list_msgpack(atts, w);
  // Only a comparison of bytes shows the loss this guards against: the number 2 written anew in
  // its shortest form would be 02 instead of cd 00 02, and would still decode to the same value.
  EXPECT_EQ(out, list);

  // The same through a message row and back again: nothing is lost on the second pass either.
  Message m;
  m.body = "x";
  m.attachments = atts;
  std::string row;
  MsgpackWriter rw(row);
  codec::write_value(rw, m);
  MsgpackReader rr(row);
  auto back = codec::deserialize_msgpack<Message>(rr);
  ASSERT_TRUE(back) << codec::fmt_decode_error(back.error());
  EXPECT_EQ(back->attachments, atts);
  // The row holds the other fields of the message too, so the original bytes are searched for as
  // one unbroken run.
  EXPECT_NE(row.find(kPoll), std::string::npos);
  EXPECT_NE(row.find(kBadFile), std::string::npos);

  // An edit frame carries the list the same way.
  std::string edit;
  MsgpackWriter ew(edit);
  write_opt_attachments_msgpack(back->attachments, ew);
  // The writer puts out the key as well as the list. 0xab announces a text of 11 bytes, the length
  // of "attachments"; the literal is split after it because the following "a" is a hex digit and
  // would be taken into the escape.
  EXPECT_EQ(edit,
            "\xab"
            "attachments" +
                list);
}

TEST(UnreadableAttachments, JsonWritesTheKindAlone) {
  auto atts = read_list("\x92" + kPoll + kBadFile);
  std::string json;
  codec::JsonWriter w(json);
  w.begin_array();
  for (const auto& a : atts) write_attachment_json(a, w);
  w.end_array();
  EXPECT_EQ(json, R"([{"kind":"poll"},{"kind":"file"}])");
}

// With no original bytes to repeat, the writer can only make a map of one entry, 0x81, without a
// data key.
TEST(UnreadableAttachments, MadeWithoutOriginalIsWrittenAsItsKind) {
  Attachment a{UnknownKind{"poll"}};
  std::string out;
  MsgpackWriter w(out);
  serialize_attachment_msgpack(a, w);
  EXPECT_EQ(out, bytes_of({0x81, 0xa4, 'k', 'i', 'n', 'd', 0xa4, 'p', 'o', 'l', 'l'}));
}

TEST(AttachmentWriters, KnownKindsAndOptionalLists) {
  std::string out;
  MsgpackWriter w(out);
  serialize_attachment_msgpack(Attachment{CallCard{"x"}}, w);
  // A known kind is encoded from its fields: 0x82 opens the map of kind and data, and 0x81 the
  // data map with url as its single entry.
  EXPECT_EQ(out, bytes_of({0x82, 0xa4, 'k', 'i', 'n',  'd',  0xa4, 'c', 'a', 'l',  'l', 0xa4,
                           'd',  'a',  't', 'a', 0x81, 0xa3, 'u',  'r', 'l', 0xa1, 'x'}));

  std::string empty, absent;
  MsgpackWriter ew(empty), aw(absent);
  write_opt_attachments_msgpack(std::vector<Attachment>{}, ew);
  write_opt_attachments_msgpack(std::nullopt, aw);
  // An empty list and an absent one must stay distinct on the wire. Both write the key, followed
  // by 0x90 for an empty array or 0xc0 for nil.
  EXPECT_EQ(empty,
            "\xab"
            "attachments\x90");
  EXPECT_EQ(absent,
            "\xab"
            "attachments\xc0");
}

TEST(AttachmentJson, KnownKindsCarryTheirData) {
  DriveFile f{"d", common::Uuid{}, common::Uuid{}, "n", 1, "m"};
  // Timestamps count microseconds from 1970, so zero is a present value and must be written as the
  // epoch, not left out.
  f.delete_after = common::Timestamp{0};
  std::string json;
  codec::JsonWriter w(json);
  write_attachment_json(Attachment{f}, w);
  EXPECT_EQ(
      json,
      R"({"kind":"file","data":{"drive":"d","node_id":"00000000-0000-0000-0000-000000000000",)"
      R"("version":"00000000-0000-0000-0000-000000000000","name":"n","size":1,"mime":"m",)"
      R"("delete_after":"1970-01-01T00:00:00Z"}})");
}

}  // namespace
}  // namespace talvenor::model

namespace talvenor::model {
namespace {

// Builds a poll whose nesting is exactly depth levels, for depths from 2 up. The outer map is the
// first level and the empty array the second, so the loop adds depth - 2 more: depth 4 gives a map
// holding [[[]]].
DecodedValue nested_poll(std::size_t depth) {
  DecodedValue inner = DecodedValue::array({});
  for (std::size_t i = 2; i < depth; ++i) inner = DecodedValue::array({std::move(inner)});
  return DecodedValue::map({DecodedValue::str("kind"), DecodedValue::str("poll"),
                            DecodedValue::str("data"), std::move(inner)});
}

// The limit is inclusive: data at kMaxKeptDepth keeps its original, one level more drops it. The
// deeper attachment is still read without an error and keeps its kind.
TEST(UnreadableAttachments, KeepOnlyWhatAFrameCanCarry) {
  auto fits = attachment_from_decoded(nested_poll(kMaxKeptDepth));
  auto deep = attachment_from_decoded(nested_poll(kMaxKeptDepth + 1));
  ASSERT_TRUE(fits && deep);
  EXPECT_TRUE(fits->original);
  EXPECT_FALSE(deep->original);
  EXPECT_EQ(std::get<UnknownKind>(deep->value).kind, "poll");
}

// Read from a frame, an unknown kind keeps the very bytes it came in (here a str8 text and a
// 16-bit integer where shorter forms exist), written back unchanged; up to the same depth.
TEST(UnreadableAttachments, FramesKeepTheBytesTheyCameIn) {
  // The data is an array of two: d9 02 68 69 is "hi" in four bytes where a2 68 69 would do, and cd
  // 00 01 is 1 in three bytes where 01 would do.
  std::string long_forms =
      talvenor::testing::from_hex("82 a4 6b696e64 a4 706f6c6c a4 64617461 92 d9 02 6869 cd 0001");
  std::string fits, deep;
  MsgpackWriter(fits).write_decoded(nested_poll(kMaxKeptDepth));
  MsgpackWriter(deep).write_decoded(nested_poll(kMaxKeptDepth + 1));
  // The loop goes over pointers so that the case that is too deep can be told apart by its address
  // below.
  for (const std::string* bytes : {&long_forms, &fits, &deep}) {
    MsgpackReader r(*bytes);
    auto a = codec::deserialize_msgpack<Attachment>(r);
    ASSERT_TRUE(a) << codec::fmt_decode_error(a.error());
    EXPECT_EQ(std::get<UnknownKind>(a->value).kind, "poll");
    std::string again;
    MsgpackWriter w(again);
    serialize_attachment_msgpack(*a, w);
    if (bytes == &deep) {
      EXPECT_FALSE(a->original);
      EXPECT_EQ(again, talvenor::testing::from_hex("81 a4 6b696e64 a4 706f6c6c"));
    } else {
      // The original covers the whole attachment with its map header and kind, not just the data,
      // so writing it back needs nothing added.
      EXPECT_EQ(a->original, *bytes);
      EXPECT_EQ(again, *bytes);
    }
  }
}

TEST(HeldMessageData, AuthorKindTakesAnEmptyMapAsUnit) {
  // A map from "bot" to an empty map, 0x80, where a variant without payload is expected. The
  // length of 6 counts 81, a3, three letters and 80, leaving out the literal's closing zero.
  auto bytes = std::string(
      "\x81\xa3"
      "bot\x80",
      6);
  MsgpackReader r(bytes);
  DecodedValue v;
  ASSERT_TRUE(r.read_decoded(v));
  // The second argument decides: false refuses the empty map as a payload, true accepts it as no
  // payload.
  EXPECT_FALSE(author_kind_from_decoded(v, false));
  auto held = author_kind_from_decoded(v, true);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, AuthorKind::Bot);

  // The same inside a whole message read from held data.
  Message m;
  m.body = "x";
  std::string row;
  MsgpackWriter w(row);
  codec::write_value(w, m);
  MsgpackReader mr(row);
  DecodedValue mv;
  ASSERT_TRUE(mr.read_decoded(mv));
  // Keys and values alternate in items, so the value of entry i is at 2 * i + 1, for example 7 for
  // entry 3. Only the value is replaced; the key and the order of the row stay.
  for (std::size_t i = 0; i < mv.map_size(); ++i)
    if (mv.key(i).bytes == "author_kind") mv.items[2 * i + 1] = v;
  EXPECT_FALSE(message_from_decoded(mv, false));
  auto read = message_from_decoded(mv, true);
  ASSERT_TRUE(read) << codec::fmt_decode_error(read.error());
  EXPECT_EQ(read->author_kind, AuthorKind::Bot);
}

}  // namespace
}  // namespace talvenor::model

namespace talvenor::model {
namespace {

// An attachment inside a JSON record is read straight from the text when it has the usual shape;
// every body must read exactly as holding it and reading the held value does.
TEST(AttachmentJson, ReadInPlaceAsTheHeldValueReads) {
  // The size is left out, and so are the braces, so that each case can append its own size or
  // further members.
  const std::string file =
      R"("drive":"https://d.example","node_id":"0193c5e0-0000-7000-8000-00000000f001",)"
      R"("version":"0193c5e0-0000-7000-8000-00000000f002","name":"n.pdf","mime":"m")";
  const std::string cases[] = {
      R"({"kind":"file","data":{)" + file + R"(,"size":7}})",
      R"({"kind":"file","data":{)" + file + R"(,"size":-0}})",
      R"({"kind":"file","data":{)" + file + R"(,"size":7.0}})",
      R"({"kind":"file","data":{)" + file + R"(,"size":7,"size":8}})",
      R"({"kind":"file","data":{)" + file + R"(,"size":7,"later":[[[{"x":null}]]]}})",
      R"({"kind":"file","data":{}})",
      R"({"kind":"file","data":["https://d.example","0193c5e0-0000-7000-8000-00000000f001",)"
      R"("0193c5e0-0000-7000-8000-00000000f002","n.pdf",7,"m"]})",
      R"({"data":{"url":"https://call.example/1"},"kind":"call"})",
      R"({"kind":"call","data":{"url":"https://call.example/1"},"extra":1})",
      R"({"k\u0069nd":"call","data":{"url":"https://call.example/\u00e9"}})",
      R"({"kind":"call"})",
      R"({"kind":"Call","data":{"url":"u"}})",
      R"({"kind":"event","data":{"uid":"u","title":"t","starts_at":0,"ends_at":"1970-01-01T00:00:01Z"}})",
      R"({"kind":"mail","data":{"from":"a@b","subject":"s","snippet":"x",)"
      R"("sent_at":"2026-12-16T09:00:00Z","eml":{)" +
          file + R"(,"size":1}}})",
      R"({"kind":"unfurl","data":{"url":"u","title":null}})",
      R"({"kind":"poll","data":{"q":[1,2]}})",
      R"({"kind":"file","data":{"drive":)" + std::string(40, '[') + std::string(40, ']') + "}}",
  };
  // Nothing here says which bodies are valid, only that both readers agree: on success in the
  // value, on failure in the error text too. The ASSERT on has_value must come first, since the
  // branches open both results according to held alone.
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    auto held = read_attachments_json("[" + body + "]");
    auto streamed = codec::parse_json_record<std::vector<Attachment>>("[" + body + "]");
    ASSERT_EQ(held.has_value(), streamed.has_value());
    if (held) {
      EXPECT_EQ(*held, *streamed);
    } else {
      EXPECT_EQ(codec::fmt_decode_error(held.error()), codec::fmt_decode_error(streamed.error()));
    }
  }
}

}  // namespace
}  // namespace talvenor::model
