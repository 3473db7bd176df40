/*
 * Exercises MessagePack decoding and encoding from three sides: an external conformance suite,
 * hand-written edge cases, and timestamps. Suite entries are parsed as JSON; each listed encoding
 * is decoded to a `DecodedValue` and compared with the JSON, then for most groups the value is
 * written back and checked against the first encoding. The remaining tests feed hex byte strings
 * straight to the decoder, `MsgpackReader` or `MsgpackWriter` and pin exact bytes, error texts and
 * limits. Timestamps go through both the streaming reader and the buffered value, which have to
 * agree.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "codec/codec.hpp"
#include "codec/time.hpp"
#include "sample_records.hpp"

namespace talvenor::codec::testing {
namespace {

using DK = DecodedValue::Kind;

// ---- the conformance suite, read as buffered values ----

std::string suite_text() {
  // The path is built by joining string literals, so the macro has to expand to a literal itself.
  // If the file can't be opened, the result is an empty string, and it is left to the caller's
  // parse check to stop the test.
  std::ifstream in(TALVENOR_SOURCE_DIR
                   "/third_party/node_modules/msgpack-test-suite/dist/msgpack-test-suite.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Numbers compare by value across integer and float encodings.
bool same_number(const DecodedValue& d, const JsonValue& number, const JsonValue* bignum) {
  // With `bignum` given, `number` is ignored and the decimal text decides. Integer encodings are
  // then compared as 64-bit integers, with no floating-point step; `long double` is kept for
  // decoded floats and for plain JSON numbers.
  long double want = 0;
  if (bignum) {
    const std::string& t = bignum->as_string();
    if (t[0] == '-') {
      std::int64_t v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      if (d.kind == DK::Int) return d.i == v;
      // A minus sign in the text rules out an unsigned value.
      if (d.kind == DK::UInt) return false;
      want = static_cast<long double>(v);
    } else {
      std::uint64_t v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      if (d.kind == DK::UInt) return d.u == v;
      // The sign test has to come before the cast: -1 cast to unsigned is 18446744073709551615 and
      // would match that bignum.
      if (d.kind == DK::Int) return d.i >= 0 && static_cast<std::uint64_t>(d.i) == v;
      want = static_cast<long double>(v);
    }
  } else if (number.kind() == JsonValue::Kind::UInt) {
    want = static_cast<long double>(number.as_u64());
  } else if (number.kind() == JsonValue::Kind::Int) {
    want = static_cast<long double>(number.as_i64());
  } else {
    want = number.as_double();
  }
  switch (d.kind) {
    case DK::UInt:
      return static_cast<long double>(d.u) == want;
    case DK::Int:
      return static_cast<long double>(d.i) == want;
    case DK::F32:
    case DK::F64:
      return static_cast<long double>(d.f) == want;
    default:
      return false;
  }
}

// Compares recursively, with the JSON kind choosing which decoded kinds are acceptable. JSON
// numbers accept integers and floats alike, while a string needs `Str`, so a `Bin` with the same
// bytes does not match.
bool same_value(const DecodedValue& d, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return d.kind == DK::Nil;
    case JsonValue::Kind::Bool:
      return d.kind == DK::Bool && d.b == v.as_bool();
    case JsonValue::Kind::UInt:
    case JsonValue::Kind::Int:
    case JsonValue::Kind::Double:
      return same_number(d, v, nullptr);
    case JsonValue::Kind::String:
      return d.kind == DK::Str && d.bytes == v.as_string();
    case JsonValue::Kind::Array: {
      if (d.kind != DK::Array || d.items.size() != v.as_array().size()) return false;
      for (std::size_t i = 0; i < d.items.size(); ++i)
        if (!same_value(d.items[i], v.as_array()[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      // The size check comes first because the loop walks only the decoded entries; without it,
      // keys missing from the decoded map would go unnoticed. Entry order does not matter, since
      // each key is looked up by name, and a key that is not a string fails the comparison.
      if (d.kind != DK::Map || d.map_size() != v.as_object().size()) return false;
      for (std::size_t i = 0; i < d.map_size(); ++i) {
        const auto* want = d.key(i).kind == DK::Str ? v.find(d.key(i).bytes) : nullptr;
        if (!want || !same_value(d.value(i), *want)) return false;
      }
      return true;
    }
  }
  return false;
}

// The timestamp extension (-1) as seconds and nanoseconds.
bool same_timestamp(const DecodedValue& d, const JsonValue& v) {
  if (d.kind != DK::Ext || d.ext_type != -1) return false;
  // Reads `n` big-endian bytes starting at `at`. The cast to `unsigned char` matters where `char`
  // is signed: a byte of 0xff would otherwise be sign-extended and set all the higher bits of `x`.
  auto be = [&](std::size_t at, std::size_t n) {
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < n; ++k) x = (x << 8) | static_cast<unsigned char>(d.bytes[at + k]);
    return x;
  };
  std::int64_t sec = 0;
  std::uint64_t nsec = 0;
  // The payload length selects the layout. Four bytes are unsigned seconds; eight bytes pack
  // nanoseconds in the top 30 bits and seconds in the low 34; twelve bytes hold 4 of nanoseconds,
  // then 8 of signed seconds, the only form that can go before 1970.
  if (d.bytes.size() == 4) {
    sec = static_cast<std::int64_t>(be(0, 4));
  } else if (d.bytes.size() == 8) {
    std::uint64_t x = be(0, 8);
    nsec = x >> 34;
    sec = static_cast<std::int64_t>(x & ((1ull << 34) - 1));
  } else if (d.bytes.size() == 12) {
    nsec = be(0, 4);
    sec = static_cast<std::int64_t>(be(4, 8));
  } else {
    return false;
  }
  const auto& pair = v.as_array();
  const std::int64_t want_sec = pair[0].kind() == JsonValue::Kind::Int
                                    ? pair[0].as_i64()
                                    : static_cast<std::int64_t>(pair[0].as_u64());
  return sec == want_sec && nsec == pair[1].as_u64();
}

// Walks the JSON tree depth first. Containers announce their element count up front and have no
// end marker, so exactly that many elements, or key and value pairs, must follow the header.
void write_json_as_msgpack(MsgpackWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      w.write_nil();
      return;
    case JsonValue::Kind::Bool:
      w.write_bool(v.as_bool());
      return;
    case JsonValue::Kind::UInt:
      w.write_uint(v.as_u64());
      return;
    case JsonValue::Kind::Int:
      w.write_int(v.as_i64());
      return;
    case JsonValue::Kind::Double:
      w.write_f64(v.as_double());
      return;
    case JsonValue::Kind::String:
      w.write_str(v.as_string());
      return;
    case JsonValue::Kind::Array:
      w.write_array_header(static_cast<std::uint32_t>(v.as_array().size()));
      for (const auto& e : v.as_array()) write_json_as_msgpack(w, e);
      return;
    case JsonValue::Kind::Object:
      w.write_map_header(static_cast<std::uint32_t>(v.as_object().size()));
      for (const auto& [k, e] : v.as_object()) {
        w.write_str(k);
        write_json_as_msgpack(w, e);
      }
      return;
  }
}

TEST(MsgpackSuite, EveryEncodingDecodesAndTheWriterEmitsTheFirst) {
  auto suite = parse_json_value(suite_text());
  // Parse failure ends the test here, before the suite is dereferenced.
  ASSERT_TRUE(suite) << "run scripts/install-deps.sh: " << fmt_decode_error(suite.error());
  std::size_t decoded = 0, written = 0;
  for (const auto& [group, entries] : suite->as_object()) {
    for (const auto& entry : entries.as_array()) {
      const JsonValue* encodings = entry.find("msgpack");
      ASSERT_TRUE(encodings) << group;
      for (const auto& enc : encodings->as_array()) {
        auto value = decode_value(from_hex(enc.as_string()));
        ASSERT_TRUE(value) << group << " " << enc.as_string() << ": "
                           << fmt_codec_error(value.error());
        bool ok = false;
        // The first key found decides the comparison. `bignum` is tried before `number` so that
        // the exact decimal text wins when an entry has both. `ok` starts as false, so an entry
        // with none of these keys fails.
        if (const auto* v = entry.find("nil"))
          ok = same_value(*value, *v);
        else if (const auto* b = entry.find("bool"))
          ok = same_value(*value, *b);
        else if (const auto* bin = entry.find("binary"))
          ok = value->kind == DK::Bin && value->bytes == from_hex(bin->as_string());
        else if (const auto* big = entry.find("bignum"))
          ok = same_number(*value, JsonValue(), big);
        else if (const auto* n = entry.find("number"))
          ok = same_value(*value, *n);
        else if (const auto* s = entry.find("string"))
          ok = same_value(*value, *s);
        else if (const auto* a = entry.find("array"))
          ok = same_value(*value, *a);
        else if (const auto* m = entry.find("map"))
          ok = same_value(*value, *m);
        else if (const auto* t = entry.find("timestamp"))
          ok = same_timestamp(*value, *t);
        else if (const auto* e = entry.find("ext"))
          ok = value->kind == DK::Ext &&
               static_cast<std::uint64_t>(value->ext_type) == e->as_array()[0].as_u64() &&
               value->bytes == from_hex(e->as_array()[1].as_string());
        EXPECT_TRUE(ok) << group << " " << enc.as_string();
        ++decoded;
      }

      // The writer: the first listed encoding (integers by the shortest-form rule).
      std::string out;
      MsgpackWriter w(out);
      const std::string first = encodings->as_array()[0].as_string();
      if (const auto* bin = entry.find("binary")) {
        w.write_bin(from_hex(bin->as_string()));
      } else if (group.starts_with("2") && !group.starts_with("22")) {
        if (const auto* big = entry.find("bignum")) {
          const std::string& t = big->as_string();
          if (t[0] == '-') {
            std::int64_t v = 0;
            std::from_chars(t.data(), t.data() + t.size(), v);
            w.write_int(v);
          } else {
            std::uint64_t v = 0;
            std::from_chars(t.data(), t.data() + t.size(), v);
            w.write_uint(v);
          }
        } else {
          write_json_as_msgpack(w, *entry.find("number"));
        }
        // Non-negative values always take the unsigned forms, whatever the suite lists first.
        if (first.starts_with("d3") && to_hex(out).starts_with("cf")) continue;
      } else if (group.starts_with("22") || group.starts_with("5") || group.starts_with("6")) {
        continue;
      } else {
        for (const char* k : {"nil", "bool", "string", "array", "map"})
          if (const auto* v = entry.find(k)) write_json_as_msgpack(w, *v);
      }
      // Passing `first` through `from_hex` and back gives both sides the same hex spelling, so
      // separators in the suite's text cause no mismatch.
      EXPECT_EQ(to_hex(out), to_hex(from_hex(first))) << group;
      ++written;
    }
  }
  // Lower bounds keep the test from passing on an empty or nearly empty suite, where the loops
  // would check little or nothing.
  EXPECT_GT(decoded, 150u);
  EXPECT_GT(written, 30u);
}

// ---- the reader's own edge cases ----

std::string nested(int n) { return std::string(static_cast<std::size_t>(n), '\x91') + "\xc0"; }

TEST(MsgpackReader, NestingBudget) {
  // `nested(n)` is `n` one-element arrays (0x91) around a nil (0xc0). 31 containers are accepted
  // and the 32nd is refused; the nil inside does not use up a level.
  EXPECT_TRUE(decode_value(nested(31)));
  EXPECT_EQ(fmt_codec_error(decode_value(nested(32)).error()), "decode: depth limit exceeded");
  // Skipped values count too: a record key holding 31 more levels under the record itself.
  std::string deep = "\x81\xa1x" + nested(30);
  // The one-entry map is level 1 and the arrays under key `x` add 30, making 31, so the unknown
  // key is skipped and the record then fails on its missing field. One more array makes 32, and
  // the depth error comes first.
  MsgpackReader ok(deep);
  EXPECT_EQ(outcome(deserialize_msgpack<One>(ok)), "missing field `kind`");
  std::string too_deep = "\x81\xa1x" + nested(31);
  MsgpackReader bad(too_deep);
  EXPECT_EQ(outcome(deserialize_msgpack<One>(bad)), "depth limit exceeded");
}

TEST(MsgpackReader, TruncationAndReservedMarker) {
  // Each input stops at a different point: before any marker, inside a two-byte integer, inside a
  // three-byte string, and before the second array element. The last case announces 2^32 - 1
  // elements but ends before the first.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"cd00", "IO error while reading data: failed to fill whole buffer"},
      {"a3 6162", "IO error while reading data: failed to fill whole buffer"},
      {"92 01", "IO error while reading marker: failed to fill whole buffer"},
      {"c1", "wrong msgpack marker Reserved"},
      {"dd ffffffff", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto v = decode_value(from_hex(c.bytes));
    ASSERT_FALSE(v) << c.bytes;
    EXPECT_EQ(fmt_decode_error(v.error().decode), c.error) << c.bytes;
  }
  // A list header announcing 2^32 - 1 elements in a few bytes reserves nothing like it.
  std::string huge = from_hex("dd ffffffff 01 02");
  MsgpackReader r(huge);
  std::vector<std::uint64_t> list;
  EXPECT_EQ(outcome(read_value(r, list)),
            "IO error while reading marker: failed to fill whole buffer");
  // Two elements are read before the input runs out. Reserving for the announced count would ask
  // for about 32 GiB, so capacity has to follow what actually arrives.
  EXPECT_LT(list.capacity(), 16u);
}

TEST(MsgpackReader, BufferedValuesKeepWidthsAndReencodeUnchanged) {
  // A map of six entries with mixed key kinds: "a" to a 16-bit 1, binary "b" to a 16-bit -256, "c"
  // to a 32-bit float 1.0, 1 to nil, an extension to [true, false], and 7 to a 64-bit float 1.0.
  const std::string bytes =
      from_hex("86 a1 61 cd 0001 c4 01 62 d1 ff00 a1 63 ca 3f800000 01 c0 d4 01 10 92 c3 c2 07 cb "
          "3ff0000000000000");
  auto v = decode_value(bytes);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->map_size(), 6u);
  EXPECT_EQ(v->value(0).kind, DK::UInt);
  EXPECT_EQ(v->value(0).width, 16);
  EXPECT_EQ(v->key(1).kind, DK::Bin);
  EXPECT_EQ(v->value(1).width, 16);
  EXPECT_EQ(v->value(2).kind, DK::F32);
  EXPECT_EQ(v->key(3).kind, DK::UInt);
  EXPECT_EQ(v->key(4).kind, DK::Ext);
  std::string out;
  MsgpackWriter w(out);
  w.write_decoded(*v);
  EXPECT_EQ(to_hex(out), to_hex(bytes));
  // Longer forms than needed come back as they came; values built in memory take the shortest.
  const std::string wide = from_hex("dc0004 cc05 d9 01 61 de0001 c5 0001 ff d0 ff c7 01 02 03");
  auto held = decode_value(wide);
  ASSERT_TRUE(held);
  std::string again;
  MsgpackWriter w2(again);
  w2.write_decoded(*held);
  EXPECT_EQ(to_hex(again), to_hex(wide));
  std::string built;
  MsgpackWriter w3(built);
  // The width of 8 given to `uint` does not force `cc05`; 5 is still written as the single byte
  // 05.
  w3.write_decoded(DecodedValue::array({DecodedValue::uint(5, 8), DecodedValue::str("a")}));
  EXPECT_EQ(to_hex(built), "9205a161");
}

TEST(MsgpackWriter, ShortestForms) {
  // Values sit on both sides of the size boundaries. 127 fits one byte and 128 needs `cc80`; -32
  // is the last one-byte negative, and -33 becomes `d0df`, as 0xdf is 223 - 256. The integers are
  // written through the timestamp serializer, as microseconds.
  struct Case {
    std::int64_t value;
    std::string bytes;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "cc80"},
               {255, "ccff"},
               {256, "cd0100"},
               {65535, "cdffff"},
               {65536, "ce00010000"},
               {4294967296, "cf0000000100000000"},
               {-1, "ff"},
               {-32, "e0"},
               {-33, "d0df"},
               {-128, "d080"},
               {-129, "d1ff7f"},
               {-32769, "d2ffff7fff"},
               {-2147483649, "d3ffffffff7fffffff"}};
  for (const auto& c : cases) {
    std::string out;
    MsgpackWriter w(out);
    serialize_timestamp_msgpack(common::Timestamp{c.value}, w);
    EXPECT_EQ(to_hex(out), c.bytes) << c.value;
  }
  std::string text;
  MsgpackWriter human(text, true);
  serialize_timestamp_msgpack_buf(common::Timestamp{1000}, human);
  // 0xb8 is a short string header, 0xa0 plus the length 24, and 1000 microseconds print as .001
  // seconds. The literal is split after the escape because the digits of 1970 would otherwise be
  // read as part of it.
  EXPECT_EQ(text,
            "\xb8"
            "1970-01-01T00:00:00.001Z");
  std::string s;
  MsgpackWriter w(s);
  w.write_str(std::string(31, 'a'));
  w.write_str(std::string(32, 'a'));
  EXPECT_EQ(to_hex(s.substr(0, 1)), "bf");
  // The first string takes 1 header byte and 31 characters, so the second header starts at offset
  // 32. Length 32 no longer fits the one-byte header and becomes `d9` followed by 0x20.
  EXPECT_EQ(to_hex(s.substr(32, 2)), "d920");
  s.clear();
  w.write_array_header(15);
  w.write_array_header(16);
  w.write_map_header(15);
  w.write_map_header(65536);
  // Headers alone, with no elements: `9f`, `dc0010`, `8f`, `df00010000`. A count of 15 is the last
  // to fit in the marker byte, and 65536 is the first to need a 32-bit count.
  EXPECT_EQ(to_hex(s), "9fdc00108fdf00010000");
}

TEST(MsgpackTimestamp, ReadersKindByKind) {
  // The three range errors are 2^63, which does not fit a signed 64-bit integer, the first
  // microsecond of year 10000, and the last microsecond before year 0. A result that is a number
  // is in microseconds, so the text 1970-01-01T00:00:01Z gives 1000000. The string holding only
  // 0xff is not valid UTF-8 and is reported as a byte array.
  struct Case {
    std::string bytes;
    std::string result;
  } cases[] = {
      {"cf 8000000000000000", "timestamp outside the years 0 to 9999"},
      {"cf 0384440ccc736000", "timestamp outside the years 0 to 9999"},
      {"d3 ff23233e56e8ffff", "timestamp outside the years 0 to 9999"},
      {"d0 80", "-128"},
      {"7f", "127"},
      {"b4 313937302d30312d30315430303a30303a30315a", "1000000"},
      {"a3 787878", "timestamp is not valid RFC 3339"},
      {"a1 ff",
       "invalid type: byte array, expected an RFC 3339 timestamp or microseconds since the Unix "
       "epoch"},
      {"c0",
       "invalid type: unit value, expected an RFC 3339 timestamp or microseconds since the Unix "
       "epoch"},
      {"cb 3ff8000000000000",
       "invalid type: floating point `1.5`, expected an RFC 3339 timestamp or microseconds since "
       "the Unix epoch"},
      {"c4 00",
       "invalid type: byte array, expected an RFC 3339 timestamp or microseconds since the Unix "
       "epoch"},
  };
  for (const auto& c : cases) {
    const std::string bytes = from_hex(c.bytes);
    MsgpackReader r(bytes);
    auto direct = deserialize_timestamp_msgpack(r);
    auto got = direct ? std::to_string(direct->micros) : fmt_decode_error(direct.error());
    EXPECT_EQ(got, c.result) << c.bytes;
    // The same bytes are decoded to a buffered value first and read from there. Both routes must
    // give the same number or the same error text, so a change to one reader has to be matched in
    // the other.
    auto held = decode_value(bytes);
    ASSERT_TRUE(held);
    auto content = deserialize_timestamp_content_ref(*held);
    EXPECT_EQ(content ? std::to_string(content->micros) : fmt_decode_error(content.error()),
              c.result)
        << c.bytes;
  }
}

}  // namespace
}  // namespace talvenor::codec::testing
