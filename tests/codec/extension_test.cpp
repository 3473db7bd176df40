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

template <>
struct talvenor::codec::ValueCodec<talvenor::codec::testing::Colour> {
  template <Form F, class Src>
  static Status read(Src& s, testing::Colour& out) {
    std::string text;
    TV_TRY(s.read_string(text));
    if (text.size() != 7 || text[0] != '#')
      return std::unexpected(s.after_value(invalid_value(describe_string(text), "a colour")));
    out.rgb = static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
    return {};
  }
  static std::string text(const testing::Colour& c) { return fmt::format("#{:06x}", c.rgb); }
  static void write_msgpack(MsgpackWriter& w, const testing::Colour& c) { w.write_str(text(c)); }
  static void write_json(JsonWriter& w, const testing::Colour& c) { w.string(text(c)); }
};

template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::Card> {
  static constexpr auto spec = record_spec("Card", required("colour"), optional("inner"),
                                           defaulted("extra").omit_when_absent());
};

namespace talvenor::codec::testing {
namespace {

TEST(Extension, CustomTypesOwnedPointersAndHeldValues) {
  const std::string bytes = hex("83 a6636f6c6f7572 a7 23303061626666 a5696e6e6572 81a46b696e64a178 a56578747261 92 cd0001 c0");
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
  auto json = parse_json_record<Card>("{\"colour\":\"#000010\",\"extra\":{\"z\":1,\"a\":[-1,2.5]}}");
  ASSERT_TRUE(json) << fmt_decode_error(json.error());
  EXPECT_FALSE(json->inner);
  // JSON maps held as buffered values keep arrival order; integers are 64-bit.
  ASSERT_EQ(json->extra.map_size(), 2u);
  EXPECT_EQ(json->extra.key(0).bytes, "z");
  EXPECT_EQ(json->extra.value(1).items[0].kind, DecodedValue::Kind::Int);
  EXPECT_EQ(json->extra.value(1).items[0].width, 64);
  EXPECT_EQ(json->extra.value(1).items[1].kind, DecodedValue::Kind::F64);
}

TEST(Extension, EmptyMapAsUnitOnlyWhenAsked) {
  auto held = decode_value(hex("81 a4726f6c65 81 a561646d696e 80"));
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(from_decoded<Person>(*held)), "invalid type: map, expected unit");
  EXPECT_EQ(outcome(from_decoded<Person>(*held, kBufferedValue, true)), "missing field `id`");
}

}  // namespace
}  // namespace talvenor::codec::testing
