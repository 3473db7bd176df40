// What later records lean on: a type with its own rules inside a record, owned pointers, buffered
// values kept whole inside a record, and JSON read as a buffered value.
#include <gtest/gtest.h>

#include <memory>

#include "codec/codec.hpp"
#include "sample_records.hpp"

namespace talvenor::codec::testing {
namespace {

// A colour travels as "#rrggbb" text in every form.
struct Colour {
  std::uint32_t rgb = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct Card {
  Colour colour;
  std::unique_ptr<One> inner;
  DecodedValue extra;
};
BOOST_DESCRIBE_STRUCT(Card, (), (colour, inner, extra))

}  // namespace
}  // namespace talvenor::codec::testing

// Written at global scope under its qualified name, which is why the test namespace closes first;
// the specialisation must be declared before anything reads or writes a Card.
template <>
struct talvenor::codec::ValueCodec<talvenor::codec::testing::Colour> {
  template <class Src>
  static Status read(Src& s, testing::Colour& out) {
    std::string text;
    TV_TRY(s.read_string(text));
    // The length must be seven, the '#' and six digits. after_value() gives the error its place in
    // the input: for {"colour":"blue"} that is column 16, the closing quote.
    if (text.size() != 7 || text[0] != '#')
      return std::unexpected(s.after_value(invalid_value(describe_string(text), "a colour")));
    out.rgb = static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
    return {};
  }
  // Padding keeps the length read() insists on: 0x000010 gives "#000010", where an unpadded "#10"
  // would be refused on the way back.
  static std::string text(const testing::Colour& c) { return fmt::format("#{:06x}", c.rgb); }
  static void write_msgpack(MsgpackWriter& w, const testing::Colour& c) { w.write_str(text(c)); }
  static void write_json(JsonWriter& w, const testing::Colour& c) { w.string(text(c)); }
};

template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Card> {
  static constexpr auto spec =
      record_spec("Card", optional(&talvenor::codec::testing::Card::inner),
                  defaulted(&talvenor::codec::testing::Card::extra).omit_when_absent());
};

namespace talvenor::codec::testing {
namespace {

TEST(Extension, CustomTypesOwnedPointersAndHeldValues) {
  // A map of three. The array under extra holds 1 as uint 16 (cd 00 01), wider than the number
  // needs, so a writer that shrank it would fail the byte comparison.
  const std::string bytes = from_hex(
      "83 a6636f6c6f7572 a7 23303061626666 a5696e6e6572 81a46b696e64a178 a56578747261 92 "
      "cd0001 c0");
  MsgpackReader r(bytes);
  auto card = deserialize_msgpack<Card>(r);
  ASSERT_TRUE(card) << fmt_decode_error(card.error());
  EXPECT_EQ(card->colour.rgb, 0x00abffu);
  ASSERT_TRUE(card->inner);
  EXPECT_EQ(card->inner->kind, "x");
  EXPECT_EQ(card->extra.items.at(0).width, 16);
  std::string out;
  MsgpackWriter w(out);
  write_value(w, *card);
  EXPECT_EQ(to_hex(out), to_hex(bytes));

  EXPECT_EQ(outcome(parse_json_record<Card>("{\"colour\":\"blue\"}")),
            "invalid value: string \"blue\", expected a colour at line 1 column 16");
  // An owned pointer reads like its record: null is not absent.
  EXPECT_EQ(outcome(parse_json_record<Card>("{\"colour\":\"#000010\",\"inner\":null}")),
            "invalid type: null, expected struct One at line 1 column 32");
  // No inner key at all, unlike the null refused above: the read succeeds and the pointer stays
  // empty.
  auto json =
      parse_json_record<Card>("{\"colour\":\"#000010\",\"extra\":{\"z\":1,\"a\":[-1,2.5]}}");
  ASSERT_TRUE(json) << fmt_decode_error(json.error());
  EXPECT_FALSE(json->inner);
  // JSON maps held as buffered values keep arrival order; integers are 64-bit.
  ASSERT_EQ(json->extra.map_size(), 2u);
  // "z" came first and stays first; a JsonValue tree would put "a" before it.
  EXPECT_EQ(json->extra.key(0).bytes, "z");
  EXPECT_EQ(json->extra.value(1).items[0].kind, DecodedValue::Kind::Int);
  EXPECT_EQ(json->extra.value(1).items[0].width, 64);
  EXPECT_EQ(json->extra.value(1).items[1].kind, DecodedValue::Kind::F64);
}

// The role is the map {"admin": {}}. By default the empty map is no unit and the read stops there;
// with the last argument true it passes, and the failure moves on to the missing id, which shows
// that the role was taken.
TEST(Extension, EmptyMapAsUnitOnlyWhenAsked) {
  auto held = decode_value(from_hex("81 a4726f6c65 81 a561646d696e 80"));
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(from_decoded<Person>(*held)), "invalid type: map, expected unit");
  EXPECT_EQ(outcome(from_decoded<Person>(*held, kBufferedValue, true)), "missing field `id`");
}

}  // namespace
}  // namespace talvenor::codec::testing

namespace talvenor::codec::testing {
namespace {

struct Settings {
  std::string name;
  JsonValue extra;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (name, extra))

}  // namespace
}  // namespace talvenor::codec::testing

template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Settings> {
  static constexpr auto spec =
      record_spec("Settings", defaulted(&talvenor::codec::testing::Settings::extra));
};

namespace talvenor::codec::testing {
namespace {

TEST(Extension, JsonTreesAndHeldValuesAsJson) {
  // extra comes first in the input and its keys run b, a. The output follows the described member
  // order and the tree's key order, so both are turned round.
  auto s = parse_json_record<Settings>("{\"extra\":{\"b\":[1,{}],\"a\":null},\"name\":\"n\"}");
  ASSERT_TRUE(s) << fmt_decode_error(s.error());
  std::string out;
  write_json_record(*s, out);
  EXPECT_EQ(out, "{\"name\":\"n\",\"extra\":{\"a\":null,\"b\":[1,{}]}}");
  auto tree = record_from_json_value<Settings>(*parse_json_value(out));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->extra, s->extra);

  // JSON has neither bytes nor integer keys: the bin of three becomes an array of numbers, the key
  // 2 becomes "2", and the eight-byte float prints as 1.5.
  auto held = decode_value(from_hex("83 a161 c403 010203 02 cb3ff8000000000000 a162 92 c2 ff"));
  ASSERT_TRUE(held);
  std::string json;
  JsonWriter w(json);
  write_decoded_json(w, *held);
  EXPECT_EQ(json, "{\"a\":[1,2,3],\"2\":1.5,\"b\":[false,-1]}");
}

}  // namespace
}  // namespace talvenor::codec::testing

#include "codec/tuple.hpp"

namespace talvenor::codec::testing {
namespace {

struct Pairs {
  std::vector<std::pair<common::Uuid, std::uint64_t>> seqs;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Pairs, (), (seqs, note))

}  // namespace
}  // namespace talvenor::codec::testing

template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Pairs> {
  // An optional that may not simply run off the end of an array: its place must be filled, with
  // nil when there is no value.
  static constexpr auto spec =
      record_spec("Pairs", optional(&talvenor::codec::testing::Pairs::note).required_in_array());
};

namespace talvenor::codec::testing {
namespace {

TEST(Extension, TuplesAndOptionalsTheArrayFormMustHold) {
  Pairs p;
  p.seqs.emplace_back(common::Uuid{}, 300);
  const std::string row = encode_row(p);
  auto back = decode_row<Pairs>(row);
  ASSERT_TRUE(back) << fmt_codec_error(back.error());
  EXPECT_EQ(back->seqs, p.seqs);
  // Read from the outside in: the record array, the list, then a tuple with an id and no number.
  // The tuple fails first, before the missing note is noticed.
  EXPECT_EQ(
      fmt_codec_error(
          decode_row<Pairs>(from_hex("91 91 91 c410 00000000000000000000000000000000")).error()),
      "decode: invalid length 1, expected a tuple of size 2");
  // An empty list and no note: one element of two. A plain optional would be filled in here, as
  // the short arrays of Person are in forms_test.cpp.
  EXPECT_EQ(fmt_codec_error(decode_row<Pairs>(from_hex("91 90")).error()),
            "decode: invalid length 1, expected struct Pairs with 2 elements");
  EXPECT_EQ(fmt_codec_error(decode_row<Pairs>(from_hex("91 c3")).error()),
            "decode: invalid type: boolean `true`, expected a sequence");
}

}  // namespace
}  // namespace talvenor::codec::testing
