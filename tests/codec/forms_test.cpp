// One golden text for each cell of the table of forms (forms.hpp): the same input read as a frame,
// a buffered value, a stored row (both conventions) and, where JSON has the cell, as JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "sample_records.hpp"

namespace talvenor::codec::testing {
namespace {

// Reads straight from the stream under the reader's default rules, kFrameStream. Gives "ok" or the
// bare error text.
template <class T>
std::string as_frame(const std::string& bytes) {
  MsgpackReader r(bytes);
  return outcome(deserialize_msgpack<T>(r));
}
// Two stages: decode_value() turns the bytes into a tree of held values with no knowledge of T,
// then from_decoded() fits it to T. A failure of the first stage is worded by fmt_codec_error(),
// one of the second by outcome().
template <class T>
std::string as_buffered(const std::string& bytes) {
  auto v = decode_value(bytes);
  if (!v) return fmt_codec_error(v.error());
  return outcome(from_decoded<T>(*v));
}
// Success is spelled "ok" as in outcome(), so the forms can be compared directly; decode failures
// come back with "decode: " in front.
template <class T>
std::string as_row(const std::string& bytes, const FormRules& rules = kStoredRow) {
  auto r = decode_row<T>(bytes, rules);
  return r ? "ok" : fmt_codec_error(r.error());
}

// d9 24 is a text of 0x24 = 36 bytes, the length of the hyphenated form; c4 10 below is a bin of
// 16.
const std::string kUuidText = "d924" + to_hex("00112233-4455-6677-8899-aabbccddeeff");
const std::string kUuidBin = "c410 00112233445566778899aabbccddeeff";
// A Person map with id, name, seq and at; the case appends its own entries.
std::string person(const std::string& id, const std::string& more = "", int extra = 0) {
  // extra must equal the number of entries in more, as it only raises the count in the map marker:
  // 0x84 + 1 gives 85, a map of five. More than 11 would leave the short map markers, which end at
  // 8f.
  return fmt::format("{:x}", 0x84 + extra) + "a26964" + id + "a46e616d65a3416e6e" + "a3736571 07" +
         "a26174 00" + more;
}

TEST(Forms, TextUuid) {
  const std::string bytes = from_hex(person(kUuidText));
  const std::string refused =
      "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array";
  EXPECT_EQ(as_frame<Person>(bytes), refused);
  EXPECT_EQ(as_buffered<Person>(bytes), "ok");
  EXPECT_EQ(as_row<Person>(bytes), "decode: " + refused);
  EXPECT_EQ(as_row<Person>(bytes, kStoredRowChannels), "ok");
  EXPECT_EQ(
      outcome(parse_json_record<Person>(
          "{\"id\":\"00112233-4455-6677-8899-aabbccddeeff\",\"name\":\"Ann\",\"seq\":7,\"at\":0}")),
      "ok");
  // Other kinds name what each form expects.
  const std::string nil_id = from_hex(person("c0"));
  EXPECT_EQ(as_frame<Person>(nil_id), "invalid type: unit value, expected a 16 byte array");
  EXPECT_EQ(as_buffered<Person>(nil_id),
            "invalid type: unit value, expected a formatted UUID string");
  // An array of 16 bytes is a UUID only in the channel rows.
  const std::string array_id = from_hex(person("dc0010 000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(as_row<Person>(array_id, kStoredRowChannels), "ok");
  EXPECT_EQ(as_frame<Person>(array_id), "invalid type: sequence, expected a 16 byte array");
}

// Records may be keyed by field number: 0 is id, 1 name, 2 seq, 6 at. The stream takes the 2 as
// uint 16; the buffered value remembers the width and refuses that one.
TEST(Forms, IntegerKeyWidths) {
  // The key 2 (seq) encoded as uint 16.
  const std::string bytes = from_hex("84 00" + kUuidBin + "01 a3416e6e cd0002 07 06 00");
  EXPECT_EQ(as_frame<Person>(bytes), "ok");
  EXPECT_EQ(as_row<Person>(bytes), "ok");
  EXPECT_EQ(as_buffered<Person>(bytes), "invalid type: integer `2`, expected field identifier");
  // uint 64 counts in a buffered value; a signed encoding never counts.
  EXPECT_EQ(
      as_buffered<Person>(from_hex("84 00" + kUuidBin + "01 a3416e6e cf0000000000000002 07 06 00")),
      "ok");
  // d0 02 is int 8: the same number 2, refused for its signed encoding alone.
  EXPECT_EQ(as_frame<Person>(from_hex("84 00" + kUuidBin + "01 a3416e6e d002 07 06 00")),
            "invalid type: integer `2`, expected field identifier");
}

// A wrong kind is reported by value in frames, buffered values and JSON, but these stored rows
// name the marker they met: a1 is FixStr(1), 90 is FixArray(0). Nil is the exception there and
// keeps the type wording.
TEST(Forms, WrongKindWording) {
  const std::string bytes = from_hex(person(kUuidBin, "a5636f756e74 a178", 1));  // "count": "x"
  EXPECT_EQ(as_frame<Person>(bytes), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(as_buffered<Person>(bytes), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(as_row<Person>(bytes), "decode: wrong msgpack marker FixStr(1)");
  EXPECT_EQ(as_row<Person>(from_hex(person(kUuidBin, "a6616374697665 90", 1))),
            "decode: wrong msgpack marker FixArray(0)");
  EXPECT_EQ(as_row<Person>(from_hex(person(kUuidBin, "a6616374697665 c0", 1))),
            "decode: invalid type: unit value, expected a boolean");
  EXPECT_EQ(outcome(parse_json_record<Person>("{\"count\":\"x\"}")),
            "invalid type: string \"x\", expected u32 at line 1 column 12");
}

TEST(Forms, ShortArrays) {
  // [id, "Ann", 7]: the optional count and everything after it are missing.
  const std::string bytes = from_hex("93" + kUuidBin + "a3416e6e 07");
  EXPECT_EQ(as_frame<Person>(bytes), "invalid length 3, expected struct Person with 8 elements");
  EXPECT_EQ(as_buffered<Person>(bytes), "invalid length 3, expected struct Person with 8 elements");
  // Stored rows fill in the optional count and the defaulted active and tags, places 3 to 5, and
  // stop at place 6, at, which has no default; hence 6 and not 3.
  EXPECT_EQ(as_row<Person>(bytes),
            "decode: invalid length 6, expected struct Person with 8 elements");
  EXPECT_EQ(as_row<Person>(bytes, kStoredRowChannels),
            "decode: invalid length 3, expected struct Person with 8 elements");
  EXPECT_EQ(
      outcome(parse_json_record<Person>("[\"00112233-4455-6677-8899-aabbccddeeff\",\"Ann\",7]")),
      "invalid length 6, expected struct Person with 8 elements at line 1 column 47");
}

TEST(Forms, LongArrays) {
  const std::string bytes = from_hex("99" + kUuidBin + "a3416e6e 07 c0 c2 90 00 a5 61646d696e 01");
  EXPECT_EQ(as_frame<Person>(bytes), "array had incorrect length, expected 8");
  EXPECT_EQ(as_row<Person>(bytes), "decode: array had incorrect length, expected 8");
  EXPECT_EQ(as_buffered<Person>(bytes), "invalid length 9, expected 8 elements in sequence");
  EXPECT_EQ(as_buffered<One>(from_hex("92 a178 a179")),
            "invalid length 2, expected 1 element in sequence");
  const std::string json =
      "[\"00112233-4455-6677-8899-aabbccddeeff\",\"Ann\",7,null,false,[],0,\"admin\",1]";
  // The JSON reader stops after the eighth element and trips on the ninth, the 1 at column 73. The
  // tree knows its length beforehand and says 9.
  EXPECT_EQ(outcome(parse_json_record<Person>(json)), "trailing characters at line 1 column 73");
  EXPECT_EQ(outcome(record_from_json_value<Person>(*parse_json_value(json))),
            "invalid length 9, expected fewer elements in array");
}

// On the stream a bin counts as a sequence of its bytes, so an empty one is a record with no
// elements, and 05 is offered to the first field. A buffered value keeps bin as its own kind and
// refuses it.
TEST(Forms, BinWhereARecordStands) {
  EXPECT_EQ(as_frame<Person>(from_hex("c400")),
            "invalid length 0, expected struct Person with 8 elements");
  EXPECT_EQ(as_frame<Person>(from_hex("c401 05")),
            "invalid type: integer `5`, expected a formatted UUID string");
  EXPECT_EQ(as_frame<One>(from_hex("c401 05")), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(as_buffered<Person>(from_hex("c400")),
            "invalid type: byte array, expected struct Person");
  // A bin in place of a list: its bytes are the elements.
  const std::string list = from_hex("c403 010203");
  MsgpackReader r(list);
  std::vector<std::uint32_t> got;
  ASSERT_TRUE(read_value(r, got));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
  std::vector<std::optional<std::uint32_t>> opts;
  // A second reader, since the first has already read past the list. An optional element does not
  // take a bare byte the way a plain number does.
  MsgpackReader r2(list);
  EXPECT_EQ(outcome(read_value(r2, opts)), "invalid type: integer `1`, expected option");
}

// Both inputs sit at the edge. deep opens 32 containers, the record and 31 arrays, and is refused;
// under opens 31 and passes in a frame, while in a row the extension counts as one more and makes
// 32.
TEST(Forms, SkippedValuesAndExtensionsAgainstTheBudget) {
  // An unknown key whose value nests 31 more containers under the record's own level.
  const std::string deep = from_hex("81 a178") + std::string(31, '\x91') + "\xc0";
  EXPECT_EQ(as_frame<One>(deep), "depth limit exceeded");
  EXPECT_EQ(as_row<One>(deep), "decode: depth limit exceeded");
  // Skipped JSON passes at this depth: 5 characters, then 200 brackets each way, end at column
  // 405, where the missing field is reported.
  const std::string json = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(outcome(parse_json_record<One>(json)), "missing field `kind` at line 1 column 405");
  // An extension where a record stands takes a level in stored rows only.
  const std::string under =
      from_hex("82 a46b696e64 a178 a178") + std::string(30, '\x91') + from_hex("d4 01 00");
  EXPECT_EQ(as_frame<One>(under), "ok");
  EXPECT_EQ(as_row<One>(under), "decode: depth limit exceeded");
}

// The marker a3 promises three bytes and two follow. Frames and rows fail at the same place with
// different words.
TEST(Forms, CutPayloads) {
  const std::string bytes = from_hex("81 a46b696e64 a3 6162");
  EXPECT_EQ(as_frame<One>(bytes), "IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(as_row<One>(bytes), "decode: IO error while reading data: unexpected end of file");
}

TEST(Forms, StoredRowWholeBlobAndEnumerations) {
  EXPECT_EQ(as_row<One>(from_hex("81 a46b696e64 a178 00")), "1 trailing bytes");
  EXPECT_EQ(as_row<One>(""), "decode: IO error while reading marker: failed to fill whole buffer");
  // In stored rows a role may be text, bin, a bare index or a map of one entry whose payload is
  // nil.
  struct Case {
    std::string role;
    std::string result;
  } cases[] = {
      {"a5 61646d696e", "ok"},
      {"c405 61646d696e", "ok"},
      {"01", "ok"},
      {"81 a561646d696e c0", "ok"},
      {"04", "decode: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"a4 626f7373",
       "decode: unknown variant `boss`, expected one of `owner`, `admin`, `member`, `guest`"},
      {"81 a561646d696e 01", "decode: wrong msgpack marker FixPos(1)"},
      {"82 a561646d696e c0 a178 c0", "decode: array had incorrect length, expected 2"},
      {"ff", "decode: invalid type: integer `-1`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_row<Person>(from_hex(person(kUuidBin, "a4726f6c65 " + c.role, 1))), c.result)
        << c.role;
  }
  // The same enumeration from a buffered value follows the buffered rules.
  EXPECT_EQ(as_buffered<Person>(from_hex(person(kUuidBin, "a4726f6c65 01", 1))),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(as_buffered<Person>(from_hex(person(kUuidBin, "a4726f6c65 80", 1))),
            "invalid value: map, expected map with a single key");
  // The key 01 gets through; it is the payload 01 that is not a unit.
  EXPECT_EQ(as_buffered<Person>(from_hex(person(kUuidBin, "a4726f6c65 81 01 01", 1))),
            "invalid type: integer `1`, expected unit");
  // A stream read by the buffered rules takes an enumeration exactly where the buffered value
  // does: a text or a unit map, never a bin or a bare index.
  std::vector<std::string> roles = {"81 cc01 c0", "81 cd0001 c0", "81 c405 61646d696e c0",
                                    "81 a561646d696e 80", "c0"};
  for (const auto& c : cases) roles.push_back(c.role);
  for (const auto& role : roles) {
    const std::string bytes = from_hex(person(kUuidBin, "a4726f6c65 " + role, 1));
    MsgpackReader r(bytes, kBufferedValue);
    const bool streamed = deserialize_msgpack<Person>(r).has_value();
    // Only acceptance is compared; the wording may differ between the two.
    EXPECT_EQ(streamed, as_buffered<Person>(bytes) == "ok") << role;
  }
}

TEST(Forms, RecordsRoundTripThroughEveryWriter) {
  Holder h;
  h.people.resize(2);
  h.people[0].id.bytes[0] = 0xab;
  h.people[0].name = "Ann";
  h.people[0].count = 5;
  h.people[0].active = true;
  h.people[0].tags = {"a", "b"};
  h.people[0].at.micros = -5;
  h.people[0].role = Role::Guest;
  h.people[1].name = "Bob";
  h.kind.value = Kind::Other;
  h.kind.other = "zeta";
  h.side = Side::Right;
  h.one = One{"k"};

  const std::string row = encode_row(h);
  auto from_row = decode_row<Holder>(row);
  ASSERT_TRUE(from_row) << fmt_codec_error(from_row.error());
  EXPECT_EQ(*from_row, h);
  auto held = decode_value(row);
  ASSERT_TRUE(held);
  auto from_held = from_decoded<Holder>(*held);
  ASSERT_TRUE(from_held) << fmt_decode_error(from_held.error());
  EXPECT_EQ(*from_held, h);
  std::string json;
  write_json_record(h, json);
  auto from_json = parse_json_record<Holder>(json);
  ASSERT_TRUE(from_json) << fmt_decode_error(from_json.error());
  EXPECT_EQ(*from_json, h);
  auto from_tree = record_from_json_value<Holder>(*parse_json_value(json));
  ASSERT_TRUE(from_tree);
  EXPECT_EQ(*from_tree, h);
  // An absent optional is nil in MessagePack and left out of JSON; false is left out where said.
  Person p;
  std::string out;
  MsgpackWriter w(out);
  write_value(w, p);
  // 87 is a map of seven: Person has eight fields and only the false active is missing.
  EXPECT_EQ(out.substr(0, 1), "\x87");
  // The literal is split because \xa5 followed by the letter c would be taken as one longer hex
  // escape. The search is for the five-letter key with nil right after it.
  EXPECT_NE(out.find("\xa5"
                     "count\xc0"),
            std::string::npos);
}

}  // namespace
}  // namespace talvenor::codec::testing

namespace talvenor::codec::testing {
namespace {

// A payload whose Part takes text identifiers, read from the frame's own reader.
TEST(Forms, EventRulesOnTheFrameReader) {
  const std::string text_id = from_hex(kUuidText);
  MsgpackReader frame(text_id);
  common::Uuid u;
  EXPECT_EQ(
      outcome(frame.read_uuid(u)),
      "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array");
  // Three values in a row: the text id, nil and true. One reader takes them in turn, so each read
  // must consume exactly its own value for the next to line up.
  const std::string input = text_id + from_hex("c0 c3");
  MsgpackReader r(input);
  // The rules hold for the length of the callback only. A failed ASSERT inside leaves the lambda,
  // not the test, so the checks below still run.
  with_rules(r, kEventStream, [&] {
    ASSERT_TRUE(r.read_uuid(u));
    EXPECT_EQ(to_string(u), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_FALSE(deserialize_opt_uuid_msgpack(r)->has_value());
  });
  // Compared by address: the reader points at the shared rule set again, not at an altered copy.
  EXPECT_EQ(&r.rules(), &kFrameStream);
  // The remaining true is a failure, and the helper asks for UUID text even now that the frame
  // rules are back.
  EXPECT_EQ(outcome(deserialize_opt_uuid_msgpack(r)),
            "invalid type: boolean `true`, expected a formatted UUID string");
}

}  // namespace
}  // namespace talvenor::codec::testing
