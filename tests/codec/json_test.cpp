/*
 * Pins the JSON side of the codec to exact texts: what the readers take, the wording and column of
 * their failures, and the bytes the writer gives. Reading runs on two routes, straight from bytes
 * into a record and through a parsed tree, and the tests feed both to show where they part.
 * Writing is checked against literals, and also against a slower reference or a plainer run of
 * calls that must give the same bytes. UUID text is held to fixed messages and to the general
 * parser in common. The tests share only constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "codec/time.hpp"
#include "common/shared_text.hpp"
#include "sample_records.hpp"

namespace talvenor::codec::testing {
namespace {

const std::string kId = "\"00112233-4455-6677-8899-aabbccddeeff\"";
// Built from kId, which must stay above it: these globals of one file are initialised in order.
const std::string kPerson =
    "{\"id\":" + kId + ",\"name\":\"Ann\",\"seq\":7,\"at\":\"2024-01-01T00:00:00Z\"}";

std::string from_bytes(const std::string& text) { return outcome(parse_json_record<Person>(text)); }
// The route through a tree. The "tree: " prefix sets a text that is not JSON apart from a tree
// that does not fit Person; the tree is moved from, as nothing reads it afterwards.
std::string from_tree(const std::string& text) {
  auto tree = parse_json_value(text);
  if (!tree) return "tree: " + fmt_decode_error(tree.error());
  return outcome(record_from_json_value<Person>(std::move(*tree)));
}

// A person with id, name and at, and the fields of the case after them (from column 65 on).
std::string with(const std::string& fields) {
  // The fixed part is 65 characters: 6 up to the id, 38 for it, 13 for the name, 8 for at and the
  // last comma. So "seq":-1, eight characters, ends at column 73.
  return "{\"id\":" + kId + ",\"name\":\"Ann\",\"at\":0," + fields + "}";
}

TEST(JsonRecord, ReadsTheObjectAndArrayForms) {
  auto p = parse_json_record<Person>(kPerson);
  ASSERT_TRUE(p) << fmt_decode_error(p.error());
  EXPECT_EQ(p->name, "Ann");
  EXPECT_EQ(p->seq, 7u);
  EXPECT_FALSE(p->count);
  EXPECT_FALSE(p->active);
  EXPECT_EQ(p->role, Role::Member);
  EXPECT_EQ(p->at.micros, 1704067200000000);

  // Array form: optional and defaulted fields may run out at the end.
  auto a = parse_json_record<Person>("[" + kId + ",\"Ann\",7,null,true,[\"x\"],0]");
  // Seven of eight elements: the null stands for count, and role, the last, is filled in.
  ASSERT_TRUE(a) << fmt_decode_error(a.error());
  EXPECT_TRUE(a->active);
  EXPECT_EQ(a->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(a->role, Role::Member);

  // Whitespace anywhere between tokens; unknown keys skipped whatever they hold.
  std::string spaced = " \n{ \"zz\" : [1, {\"a\": [true, null, \"s\"]}], \"id\"\t:" + kId +
                       ",\r\n\"name\":\"Ann\", \"seq\": 7, \"at\": \"2024-01-01T00:00:00Z\"} \n";
  EXPECT_EQ(from_bytes(spaced), "ok");
  EXPECT_EQ(from_tree(spaced), "ok");
}

// Columns count from 1, and as a rule a failure stands at the last character read: a finished
// value of the wrong type at its end, as with true at column 4, a bad character at itself, as with
// the x of nulx, and a repeated key at its closing quote. An empty input has read nothing and
// gives column 0.
TEST(JsonRecord, FailureTexts) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {kPerson + " " + kPerson,
       "trailing characters at line 1 column " + std::to_string(kPerson.size() + 2)},
      {"\"x\"", "invalid type: string \"x\", expected struct Person at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Person at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct Person at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"{\"seq\":1 \"x\"}", "expected `,` or `}` at line 1 column 10"},
      {"{\"seq\":1,}", "trailing comma at line 1 column 10"},
      {"{\"seq\":1", "EOF while parsing an object at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[" + kId + ",\"Ann\"", "EOF while parsing a list at line 1 column 45"},
      {"[" + kId + " \"Ann\"]", "expected `,` or `]` at line 1 column 41"},
      {"{\"count\":null,\"count\":1}", "duplicate field `count` at line 1 column 21"},
      {"{\"id\":" + kId + ",\n\"name\":\"Ann\",\"seq\":7}",
       "missing field `at` at line 2 column 20"},
      {"[" + kId + ",\"Ann\"]",
       "invalid length 2, expected struct Person with 8 elements at line 1 column 45"},
      {"[" + kId + ",\"Ann\",7,null,true,[],0,\"admin\",1]",
       "trailing characters at line 1 column 72"},
      {"[" + kId + ",\"Ann\",7,null,true,[],0,\"admin\",]", "trailing comma at line 1 column 72"},
      {with("\"seq\":-1"), "invalid value: integer `-1`, expected u64 at line 1 column 73"},
      {with("\"seq\":1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 74"},
      {with("\"seq\":\"7\""), "invalid type: string \"7\", expected u64 at line 1 column 74"},
      {with("\"seq\":1,\"count\":4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 91"},
      {with("\"seq\":1,\"name\":null"), "duplicate field `name` at line 1 column 79"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"id\":7}",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 7"},
      {"{\"id\":\"0011\"}",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line "
       "1 column 12"},
      {with("\"seq\":1,\"active\":1"),
       "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {with("\"seq\":1,\"tags\":\"x\""),
       "invalid type: string \"x\", expected a sequence at line 1 column 83"},
      {with("\"seq\":1,\"role\":\"boss\""),
       "unknown variant `boss`, expected one of `owner`, `admin`, `member`, `guest` at line 1 "
       "column 86"},
      {with("\"seq\":1,\"role\":{}"), "expected value at line 1 column 82"},
      {with("\"seq\":1,\"role\":1"), "expected value at line 1 column 81"},
      {with("\"seq\":1,\"role\":{\"admin\":1}"),
       "invalid type: integer `1`, expected unit at line 1 column 90"},
      {with("\"seq\":1,\"role\":{\"admin\":null,\"x\":1}"), "expected value at line 1 column 94"},
      {with("\"seq\":1,\"role\":{1:null}"), "key must be a string at line 1 column 82"},
      {"{\"id\":" + kId + ",\"name\":\"Ann\",\"seq\":7,\"at\":253402300800000000}",
       "timestamp outside the years 0 to 9999 at line 1 column 89"},
      {"{\"at\":-62167219200000001}", "timestamp outside the years 0 to 9999 at line 1 column 24"},
      {"{\"at\":1.5}",
       "invalid type: floating point `1.5`, expected an RFC 3339 timestamp or microseconds since "
       "the "
       "Unix epoch at line 1 column 9"},
      {"{\"at\":\"2024-01-01T00:00:00\"}", "timestamp is not valid RFC 3339 at line 1 column 27"},
      {"{\"name\":\"a\\x\"}", "invalid escape at line 1 column 12"},
      {"{\"name\":\"\\u12\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"name\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"ab", "EOF while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"seq\":01}", "invalid number at line 1 column 9"},
      {"{\"seq\":1e400}", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_bytes(c.input), c.error) << c.input;
}

// Feeds in the shapes on which the routes part. The byte reader meets the error in mid-text and
// often speaks of characters; the tree is whole by then, so its errors speak of types and lengths.
TEST(JsonRecord, TreeDiffersFromBytesWhereTheRulesSay) {
  const std::string too_long = "[" + kId + ",\"Ann\",7,null,true,[],0,\"admin\",1]";
  EXPECT_EQ(from_bytes(too_long), "trailing characters at line 1 column 72");
  EXPECT_EQ(from_tree(too_long), "invalid length 9, expected fewer elements in array");
  // No positions; a repeated key keeps its last value in the tree, so it cannot be a duplicate.
  EXPECT_EQ(from_tree("{\"id\":" + kId + ",\"name\":\"Ann\"}"), "missing field `seq`");
  EXPECT_EQ(from_tree(with("\"seq\":1,\"role\":{}")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_tree(with("\"seq\":1,\"role\":1")),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(from_tree(with("\"seq\":1,\"role\":{\"admin\":null}")), "ok");
  EXPECT_EQ(from_tree("\"x\""), "invalid type: string \"x\", expected struct Person");
  EXPECT_EQ(from_tree("{\"name\":null}"), "invalid type: null, expected a string");
  EXPECT_EQ(from_tree("[" + kId + "]"), "invalid length 1, expected struct Person with 8 elements");
}

TEST(JsonRecord, NestingIsLimitedButSkippedValuesAreNot) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 levels pass, and the 128th bracket is refused at its own column.
  EXPECT_TRUE(parse_json_value(nested(127)));
  EXPECT_EQ(outcome(parse_json_value(nested(128))),
            "recursion limit exceeded at line 1 column 128");
  // A million brackets under an unknown key neither count nor touch the stack.
  std::string deep =
      "{\"junk\":" + nested(1000000) + ",\"id\":" + kId + ",\"name\":\"Ann\",\"seq\":7,\"at\":0}";
  EXPECT_EQ(from_bytes(deep), "ok");
  // Skipping drops the limit, not the grammar: 8 characters and a million brackets put the brace
  // at column 1000009, and it cannot stand where an element is due.
  std::string broken = "{\"junk\":" + std::string(1000000, '[') + "}";
  EXPECT_EQ(from_bytes(broken), "expected value at line 1 column 1000009");
}

TEST(JsonRecord, UuidFormsAndCatchAllEnums) {
  // Ids without hyphens, in braces or with the urn prefix are taken, in capitals too; writing
  // turns all three into the one lower-case hyphenated form.
  for (std::string id :
       {"\"00112233445566778899AABBCCDDEEFF\"", "\"{00112233-4455-6677-8899-aabbccddeeff}\"",
        "\"urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF\""}) {
    auto p = parse_json_record<Person>("{\"id\":" + id + ",\"name\":\"A\",\"seq\":1,\"at\":0}");
    ASSERT_TRUE(p) << id;
    std::string out;
    write_json_record(*p, out);
    EXPECT_EQ(out.substr(0, 44), "{\"id\":\"00112233-4455-6677-8899-aabbccddeeff\"");
  }
  // The two enumerations differ: an unknown kind is kept as Other with its text, an unknown side
  // is an error. The failure at column 27 is the side, so the kind before it was already taken.
  auto h = parse_json_record<Holder>("{\"kind\":\"gamma\",\"side\":\"up\"}");
  EXPECT_EQ(outcome(h), "unknown variant `up`, expected `left` or `right` at line 1 column 27");
  auto k = parse_json_record<Holder>("{\"kind\":\"gamma\"}");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind.value, Kind::Other);
  EXPECT_EQ(k->kind.other, "gamma");
}

TEST(JsonWriter, CompactEscapingAndOmission) {
  Person p;
  p.id.bytes[15] = 1;
  p.name = "a\t/\x1f\"\\\x7f\xc3\xa9";
  p.seq = 18446744073709551615ull;
  // 1500 microseconds print as .001500, six digits when there is a fraction; a whole second prints
  // none, as in the pretty form below.
  p.at.micros = 1500;
  std::string out;
  write_json_record(p, out);
  // count is empty and active is false, and neither appears, whereas the empty tags do.
  EXPECT_EQ(out,
            "{\"id\":\"00000000-0000-0000-0000-000000000001\",\"name\":\"a\\t/"
            "\\u001f\\\"\\\\\x7f\xc3\xa9\","
            "\"seq\":18446744073709551615,\"tags\":[],\"at\":\"1970-01-01T00:00:00.001500Z\","
            "\"role\":\"member\"}");
  auto back = parse_json_record<Person>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  Holder h;
  h.kind.value = Kind::Other;
  h.kind.other = "gamma";
  out.clear();
  write_json_record(h, out);
  EXPECT_EQ(out, "{\"people\":[],\"kind\":\"gamma\"}");
  // Panel differs from Holder in two ways: an unset side is written as null, and one_thing goes by
  // the key oneThing, missing until it is set.
  Panel ui;
  ui.kind = h.kind;
  out.clear();
  write_json_record(ui, out);
  EXPECT_EQ(out, "{\"people\":[],\"kind\":\"gamma\",\"side\":null}");
  ui.one_thing = One{"x"};
  out.clear();
  write_json_record(ui, out);
  EXPECT_EQ(out, "{\"people\":[],\"oneThing\":{\"kind\":\"x\"},\"kind\":\"gamma\",\"side\":null}");
  auto ui_back = parse_json_record<Panel>(out);
  ASSERT_TRUE(ui_back);
  EXPECT_EQ(*ui_back, ui);
}

// The writer finds the bytes to escape a word at a time: every byte value at every place of a
// text longer than two words (the words and the tail after them) must come out as the wire wants.
TEST(JsonWriter, EscapesEachByteAtEachPlace) {
  auto expected = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default:
        if (c < 0x20) return fmt::format("\\u{:04x}", c);
        return std::string(1, static_cast<char>(c));
    }
  };
  for (int c = 0; c < 256; ++c) {
    // 19 is two words of eight and a tail of three, so the byte visits each position in both words
    // and in the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      const std::string want = "\"" + std::string(at, 'a') +
                               expected(static_cast<unsigned char>(c)) +
                               std::string(18 - at, 'a') + "\"";
      ASSERT_EQ(json_string(text), want) << "byte " << c << " at " << at;
      std::string out;
      JsonWriter w(out);
      w.begin_array();
      w.string(text);
      // A key inside an array is not proper JSON. It is here to show that key() escapes as
      // string() does, takes a comma like another entry and adds only the colon.
      w.key(text);
      w.end_array();
      ASSERT_EQ(out, "[" + want + "," + want + ":]") << "byte " << c << " at " << at;
    }
  }
}

// Texts are copied while they are checked, sixteen or eight bytes at a time with the last block
// overlapping: at every length around the block sizes, a text to escape (one byte at each place,
// or two) comes out as the byte-by-byte rule gives it, and so does a plain one.
TEST(JsonWriter, EscapesAtEachLengthAndPlace) {
  auto slow = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          // The cast matters where char is signed: 0xc3 would be negative, fall below 0x20 and be
          // escaped.
          if (static_cast<unsigned char>(ch) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  const std::string_view specials[] = {"\"", "\\", "\n", "\x1f", "\x01"};
  constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 64, 70};
  for (const std::size_t n : kLengths) {
    // Plain bytes of every kind that needs no escape: letters, high bytes, DEL, space.
    std::string plain;
    // Seven bytes in turn; as 7 divides neither 8 nor 16, successive blocks start at different
    // ones.
    for (std::size_t i = 0; i < n; ++i) plain += "a \x7f\xc3\xa9/z"[i % 7];
    std::vector<std::string> texts = {plain};
    for (std::size_t at = 0; at < n; ++at) {
      for (auto special : specials) {
        std::string one = plain;
        one.replace(at, 1, special);
        texts.push_back(one);
        std::string two = one;
        // Puts a quote halfway between the first special and the end: length 16 and at 0 give 15 -
        // 15 / 2 = 8. At the last place it lands on the special itself and replaces it, which
        // leaves one byte to escape.
        two[n - 1 - (n - 1 - at) / 2] = '"';
        texts.push_back(two);
      }
    }
    for (const auto& text : texts) {
      const std::string want = slow(text);
      ASSERT_EQ(json_string(text), want) << "length " << n;
      std::string out = "[";
      append_json_string(out, text);
      ASSERT_EQ(out, "[" + want) << "length " << n;
      out.clear();
      JsonWriter w(out);
      w.begin_object();
      w.key(text);
      w.string(text);
      w.end_object();
      ASSERT_EQ(out, "{" + want + ":" + want + "}") << "length " << n;
    }
  }
}

// Commas and line breaks come from the writer's depth and the state of the innermost container:
// values at the top level stand side by side, empty containers stay closed tight.
TEST(JsonWriter, SeparatorsWithoutAStack) {
  std::string out;
  JsonWriter w(out);
  w.uint(1);
  // The lowest 64-bit number, spelled as a subtraction because 9223372036854775808 alone does not
  // fit a signed literal.
  w.sint(-9223372036854775807 - 1);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  // An empty raw text still counts as an entry: it brings its comma and nothing else, so the 7
  // after it brings another and the output has two in a row.
  w.raw("");
  w.raw("7");
  w.end_array();
  w.key("b");
  w.null();
  w.end_object();
  w.boolean(false);
  EXPECT_EQ(out, "1-9223372036854775808{\"a\":[[],{},,7],\"b\":null}false");

  out.clear();
  JsonWriter p(out, 2);
  p.begin_object();
  p.key("a");
  p.begin_array();
  p.end_array();
  p.key("b");
  p.begin_array();
  p.uint(1);
  p.begin_object();
  p.end_object();
  p.end_array();
  p.end_object();
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

// The places matter: the tests below pick 0 for a short text, 1 for one longer than a fixed copy
// and 2 for the empty one.
constexpr std::array<std::string_view, 3> kKinds = {"alpha", "a kind of thirty-three characters", ""};

// Keys and texts quoted when the program is built come out as the plain ones do, in both forms,
// longer than one fixed copy or not, into a buffer that starts empty and has to grow.
TEST(JsonWriter, TextsQuotedWhenBuiltWriteAsPlainOnes) {
  for (const int indent : {0, 2}) {
    std::string quoted, plain;
    JsonWriter q(quoted, indent), p(plain, indent);
    q.begin_object();
    p.begin_object();
    q.key(json_key<"a">);
    p.key("a");
    q.begin_array();
    p.begin_array();
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      q.string(json_names<kKinds>[i]);
      p.string(kKinds[i]);
    }
    q.end_array();
    p.end_array();
    q.key(json_keys<kKinds>[1]);
    p.key(kKinds[1]);
    q.boolean(true);
    p.boolean(true);
    q.key(json_key<"">);
    p.key("");
    q.string(json_names<kKinds>[0]);
    p.string(kKinds[0]);
    q.end_object();
    p.end_object();
    EXPECT_EQ(quoted, plain) << "indent " << indent;
  }
  EXPECT_EQ(json_key<"seq">.name(), "seq");
  EXPECT_EQ(json_key<"seq">.token(), "\"seq\":");
}

// A key written with its value at once is the key and then the value: first and later entries,
// both forms, keys and texts longer than one fixed copy, a buffer that starts empty and grows.
TEST(JsonWriter, EntriesWrittenAtOnceAsKeyThenValue) {
  common::Uuid id;
  // Counts down by 15 from f1 to 10: 241 - 15 * 15 = 16. The sixteen bytes all differ, so a
  // swapped pair would show.
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf1 - 15 * i);
  const common::Timestamp at{1'700'000'000'123'456};
  using Entry = void (*)(JsonWriter&, JsonKey, bool fused, const common::Uuid&, common::Timestamp);
  // Each entry writes the same thing in two ways, chosen by its flag: with the fused call, or in
  // separate steps. The lambdas capture nothing, so they fit in an array of plain function
  // pointers.
  const Entry entries[] = {
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_bool(k, true) : (w.key(k), w.boolean(true));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_bool(k, false) : (w.key(k), w.boolean(false));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_uint(k, 18446744073709551615u) : (w.key(k), w.uint(18446744073709551615u));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_uint(k, 0) : (w.key(k), w.uint(0));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid& u, common::Timestamp) {
        f ? w.key_uuid(k, u) : (w.key(k), w.uuid(u));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp t) {
        f ? w.key_timestamp(k, t) : (w.key(k), w.timestamp(t));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_text(k, json_names<kKinds>[0]) : (w.key(k), w.string(json_names<kKinds>[0]));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_text(k, json_names<kKinds>[1]) : (w.key(k), w.string(json_names<kKinds>[1]));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_text(k, json_names<kKinds>[2]) : (w.key(k), w.string(json_names<kKinds>[2]));
      },
      // Texts: empty, short, longer than a block, escapes first, after a block, at the end.
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_string(k, "") : (w.key(k), w.string(""));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        f ? w.key_string(k, "Ann") : (w.key(k), w.string("Ann"));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        constexpr std::string_view s = "forty plain bytes, well past one block!!";
        f ? w.key_string(k, s) : (w.key(k), w.string(s));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        constexpr std::string_view s = "\"quoted\" first";
        f ? w.key_string(k, s) : (w.key(k), w.string(s));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        // Seventeen plain bytes come before the first escape, one more than a block of sixteen, so
        // the escape is met after a block has been copied.
        constexpr std::string_view s = "seventeen plain b\x01\\tail\n";
        f ? w.key_string(k, s) : (w.key(k), w.string(s));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        constexpr std::string_view s = "a line that ends with a break\n";
        f ? w.key_string(k, s) : (w.key(k), w.string(s));
      },
      // Shared texts: plain ones are copied whole, the others escaped as any text.
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        const common::SharedText s = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
        f ? w.key_shared_text(k, s) : (w.key(k), w.string(s.view()));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        const common::SharedText s = "a \"quoted\" data:\\ text\n";
        f ? w.key_shared_text(k, s) : (w.key(k), w.string(s.view()));
      },
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        // A default SharedText holds no text and must come out as "", not be left out or written
        // as null.
        f ? w.key_shared_text(k, common::SharedText()) : (w.key(k), w.string(""));
      },
      // Objects opened with their first entry: nested, then side by side in an array.
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        // Opens an object whose first entry pairs key i with the text after it, round the end: key
        // 1 gets the empty text, the empty key gets text 0. The separate branch uses key_text(),
        // which entries above have already set against key() and string().
        auto open = [&](std::size_t i) {
          if (f) {
            w.begin_object_with(json_keys<kKinds>[i], json_names<kKinds>[(i + 1) % 3]);
          } else {
            w.begin_object();
            w.key_text(json_keys<kKinds>[i], json_names<kKinds>[(i + 1) % 3]);
          }
        };
        w.key(k);
        // The first object stands under k; each further one needs a key of its own in the object
        // around it. Three are left open here and closed together.
        for (std::size_t i = 0; i < std::size(kKinds); ++i) {
          if (i) w.key(json_key<"in">);
          open(i);
        }
        for (std::size_t i = 0; i < std::size(kKinds); ++i) w.end_object();
        w.key(json_key<"list">);
        w.begin_array();
        for (std::size_t i = 0; i < std::size(kKinds); ++i) {
          open(i);
          w.end_object();
        }
        w.end_array();
      },
      // Whole objects of a kind and one text: empty, short, past a block, escaped, side by side.
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        w.key(k);
        w.begin_array();
        // A kind within one fixed copy and one longer.
        for (const JsonText kind : {json_names<kKinds>[0], json_names<kKinds>[1]}) {
          for (const std::string_view s : {"", "Ann", "forty plain bytes, well past one block!!",
                                           "\"quoted\" first", "ends with a break\n"}) {
            if (f) {
              // The whole object in one call, braces, both keys and the escaped text; the branch
              // below spells out the six steps it stands for.
              w.object_with_string(json_key<"type">, kind, json_key<"text">, s);
            } else {
              w.begin_object();
              w.key(json_key<"type">);
              w.string(kind);
              w.key(json_key<"text">);
              w.string(s);
              w.end_object();
            }
          }
        }
        w.end_array();
      },
      // Flags in a row as one write, beside each written alone; keys past one fixed copy too.
      [](JsonWriter& w, JsonKey k, bool f, const common::Uuid&, common::Timestamp) {
        const JsonKey flags[] = {k, json_key<"saved">, json_keys<kKinds>[1], json_key<"x">};
        const bool values[] = {true, false, false, true};
        for (const std::size_t n : {std::size_t{2}, std::size_t{3}}) {
          // Rows of two from place 0 and of three from place 1: k and "saved", then "saved", the
          // long key and "x".
          const std::size_t from = n == 2 ? 0 : 1;
          if (f) {
            w.key_bools(flags + from, values + from, n);
          } else {
            for (std::size_t i = from; i < from + n; ++i) w.key_bool(flags[i], values[i]);
          }
        }
      },
  };
  const JsonKey keys[] = {json_key<"a">, json_keys<kKinds>[1], json_key<"">};
  for (const int indent : {0, 2}) {
    // Starts the round at a different entry each time, so that each is once the first in the
    // object, with no comma, and otherwise follows another.
    for (std::size_t first = 0; first < std::size(entries); ++first) {
      std::string fused, apart;
      JsonWriter f(fused, indent), a(apart, indent);
      f.begin_array();
      a.begin_array();
      f.begin_object();
      a.begin_object();
      for (std::size_t n = 0; n < std::size(entries); ++n) {
        const std::size_t e = (first + n) % std::size(entries);
        // Keys repeat within the object; nothing here parses it, only the two texts are compared.
        const JsonKey k = keys[(first + n) % std::size(keys)];
        entries[e](f, k, true, id, at);
        entries[e](a, k, false, id, at);
      }
      f.end_object();
      a.end_object();
      // A second object with a single entry checks that closing the full one put the writer back
      // in the array, and that a new object starts without a comma.
      f.begin_object();
      a.begin_object();
      entries[first](f, keys[0], true, id, at);
      entries[first](a, keys[0], false, id, at);
      f.end_object();
      a.end_object();
      f.end_array();
      a.end_array();
      EXPECT_EQ(fused, apart) << "indent " << indent << ", first " << first;
    }
  }
  // A literal as well, since two ways that were wrong alike would still agree.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key_bool(json_key<"b">, false);
  w.key_uuid(json_key<"id">, id);
  w.key_uint(json_key<"n">, 42);
  w.end_object();
  EXPECT_EQ(out, "{\"b\":false,\"id\":\"f1e2d3c4-b5a6-9788-796a-5b4c3d2e1f10\",\"n\":42}");
}

TEST(JsonWriter, PrettyFormOfFiles) {
  JsonValue file(JsonValue::Array{});
  std::string out;
  write_json_value_tree(file, out, 2);
  EXPECT_EQ(out, "[]");
  // One default person with a name. count and active are left out in this form too, the unset side
  // stays null, and each level adds two spaces, so the person's fields stand six in.
  Panel h;
  h.people.resize(1);
  h.people[0].name = "Ann";
  out.clear();
  write_json_pretty(h, out);
  EXPECT_EQ(out,
            "{\n  \"people\": [\n    {\n      \"id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "      \"name\": \"Ann\",\n      \"seq\": 0,\n      \"tags\": [],\n"
            "      \"at\": \"1970-01-01T00:00:00Z\",\n      \"role\": \"member\"\n    }\n  ],\n"
            "  \"kind\": \"alpha\",\n  \"side\": null\n}");
}

TEST(JsonValueTree, KeysInByteOrderAndTimestamps) {
  // Given as b, a, B and written as B, a, b, since capital B (0x42) comes before a (0x61). The
  // elements of the array keep their order.
  auto v = parse_json_value("{\"b\":1,\"a\":[true,null,-2,1.5,\"x\"],\"B\":{}}");
  ASSERT_TRUE(v);
  std::string out;
  write_json_value_tree(*v, out);
  EXPECT_EQ(out, "{\"B\":{},\"a\":[true,null,-2,1.5,\"x\"],\"b\":1}");

  // The last microsecond of the year 9999 passes, and the next one is refused.
  EXPECT_EQ(timestamp_from_value(JsonValue(std::uint64_t{253402300799999999}))->micros,
            253402300799999999);
  EXPECT_EQ(outcome(timestamp_from_value(JsonValue(std::uint64_t{253402300800000000}))),
            "timestamp outside the years 0 to 9999");
  EXPECT_EQ(outcome(timestamp_from_value(JsonValue(true))),
            "invalid type: boolean `true`, expected an RFC 3339 timestamp or microseconds since "
            "the Unix epoch");
  // Null is no timestamp rather than an error: the result is good and the optional in it empty.
  EXPECT_FALSE(opt_timestamp_from_value(JsonValue())->has_value());
  EXPECT_EQ(timestamp_from_value(JsonValue("1970-01-01T00:00:01Z"))->micros, 1000000);
  std::string ts;
  JsonWriter w(ts);
  // One microsecond before the epoch belongs to the last second of 1969, so the seconds must round
  // down; cutting toward zero would leave a negative fraction.
  serialize_timestamp_json(common::Timestamp{-1}, w);
  EXPECT_EQ(ts, "\"1969-12-31T23:59:59.999999Z\"");
}

}  // namespace
}  // namespace talvenor::codec::testing

namespace talvenor::codec::testing {
namespace {

// A last group that runs on must fail like any other bad group, never overrun the identifier.
TEST(UuidText, OverlongLastGroup) {
  // Groups are counted from 0, so group 4 is the last, and so are characters: the x stands at 37,
  // after 36 characters and a 0. The order of checks shows as well: the bad character and the
  // wrong number of groups are reported although the last group is also too long in both.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff2",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {"urn:uuid:00112233-4455-6677-8899-aabbccddeeffaabbccddeeff",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 24"},
      {"{00112233-4455-6677-8899-aabbccddeeff00}",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 14"},
      {"00112233-4455-6677-8899-aabbccddeeff00-1",
       "UUID parsing failed: invalid group count: expected 5, found 6"},
      {"00112233-4455-6677-8899-aabbccddeeff0x",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed "
       "by [0-9a-fA-F-], found `x` at 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_uuid_text(c.text)), c.error) << c.text;
  EXPECT_EQ(outcome(parse_uuid_text("00112233-4455-6677-8899-aabbccddeef")),
            "UUID parsing failed: invalid group length in group 4: expected 12, found 11");
}

}  // namespace
}  // namespace talvenor::codec::testing

namespace talvenor::codec::testing {
namespace {

TEST(UuidText, OverlongInnerGroup) {
  // The overlong group is an inner one here: 30 digits where group 1 has 4.
  EXPECT_EQ(
      outcome(parse_uuid_text("00112233-4CCCCCCCCCCCCCCCCCCCCCCCCCC455-6677-8899-aabbccddeeff")),
      "UUID parsing failed: invalid group length in group 1: expected 4, found 30");
  // 34 digits with no hyphen, then one hyphen: two groups, and it is the count that is reported,
  // not the length.
  EXPECT_EQ(outcome(parse_uuid_text("00112233445566778899aabbccddeeff00-1")),
            "UUID parsing failed: invalid group count: expected 5, found 2");
}

}  // namespace
}  // namespace talvenor::codec::testing

namespace talvenor::codec::testing {
namespace {

// The word-at-a-time reading of the usual form must take and give exactly what the general
// parser does, whatever byte stands at whatever place.
TEST(UuidText, FastFormAgreesWithTheGeneralParser) {
  const std::string base = "0aF19b2c-3D4e-5f60-7a8B-9c0d1E2f3A4b";
  for (std::size_t at = 0; at < base.size(); ++at) {
    // 256 values at each of 36 places make 9216 texts, among them the unchanged one, digits in a
    // hyphen's place and hyphens among the digits, where the groups shift.
    for (int b = 0; b < 256; ++b) {
      std::string text = base;
      text[at] = static_cast<char>(b);
      const auto general = common::parse_uuid(text);
      const auto ours = parse_uuid_text(text);
      // Agreement comes first: past this line, if general holds a value, ours does too, and both
      // may be dereferenced. Error texts are not compared.
      ASSERT_EQ(general.has_value(), ours.has_value()) << at << " " << b;
      if (general) {
        EXPECT_EQ(*general, *ours) << at << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace talvenor::codec::testing
