/*
 * Pins the MessagePack form of a Read record byte for byte: what the writer emits is compared as
 * hex, and hex literals turned back into bytes are fed to the reader. Failing inputs go through
 * read_error, which reduces a read to one string, so that a table can hold exact error texts
 * beside "ok". One sample record, with the channel bytes of kChannel, is the expected value
 * throughout. The last tests take that record through the buffered-value and stored-row paths and
 * then through the envelope, whose size limit is checked at the exact boundary.
 */
#include "support/hex.hpp"
#include "protocol/read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/codec.hpp"
#include "protocol/envelope.hpp"

namespace talvenor::protocol {
namespace {

using talvenor::testing::from_hex;
using talvenor::testing::to_hex;


// c4 is the bin 8 marker and 10 its length, sixteen, so this is a whole encoded value that can be
// spliced into a map or array literal.
const std::string kChannel = "c410" + std::string("00112233445566778899aabbccddeeff");


// A successful read gives "ok" without looking at the value or at what follows it, so leftover
// bytes do not show here.
std::string read_error(const std::string& bytes) {
  codec::MsgpackReader r(bytes);
  auto got = deserialize_read_msgpack(r);
  if (got) return "ok";
  return codec::fmt_decode_error(got.error());
}

Read sample() {
  Read r;
  // i * 0x11 doubles the hex digit of i: 1 gives 0x11, 10 gives 0xaa and 15 gives 0xff, the same
  // run as in kChannel.
  for (int i = 0; i < 16; ++i) r.channel.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  r.seq = 7;
  return r;
}

TEST(Read, WritesOnlyWhatIsPresent) {
  std::string out;
  codec::MsgpackWriter w(out);
  serialize_read_msgpack(w, sample());
  // 82 opens a map of two: the unset thread_root_seq and unread are left out, not written as nil
  // or false.
  EXPECT_EQ(to_hex(out), "82a76368616e6e656c" + kChannel + "a373657107");

  Read full = sample();
  // 300 is 0x012c, too large for one byte, so it appears below as the uint 16 cd012c.
  full.thread_root_seq = 300;
  full.unread = true;
  // The writer appends to this string, so without the clear the second record would follow the
  // first.
  out.clear();
  serialize_read_msgpack(w, full);
  EXPECT_EQ(to_hex(out), "84a76368616e6e656c" + kChannel +
                             "a373657107af7468726561645f726f6f745f736571cd012ca6756e72656164c3");
  codec::MsgpackReader r(out);
  auto back = deserialize_read_msgpack(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  EXPECT_TRUE(r.at_end());
}

TEST(Read, ReadsMapsAndArrays) {
  // {channel, seq, "unread": false} and {channel, seq, "thread_root_seq": nil}
  for (std::string tail : {"a6756e72656164c2", "af7468726561645f726f6f745f736571c0"}) {
    // 83 counts channel, seq and the tail. An explicit false or nil reads back equal to a record
    // in which the key was absent.
    std::string bytes = from_hex("83a76368616e6e656c" + kChannel + "a373657107" + tail);
    codec::MsgpackReader r(bytes);
    auto got = deserialize_read_msgpack(r);
    ASSERT_TRUE(got) << codec::fmt_decode_error(got.error());
    EXPECT_EQ(*got, sample());
  }
  // [channel, seq]; index keys {1: 7, 0: channel}
  for (std::string form : {"92" + kChannel + "07",
                           "82"
                           "0107"
                           "00" +
                               kChannel}) {
    // The array may stop before the optional fields, and integer keys name fields by index in
    // whatever order they come.
    std::string bytes = from_hex(form);
    codec::MsgpackReader r(bytes);
    auto got = deserialize_read_msgpack(r);
    ASSERT_TRUE(got) << codec::fmt_decode_error(got.error());
    EXPECT_EQ(*got, sample());
  }
}

// A bin is read as a sequence of byte values, which is why c400 is a record of length 0 and c40105
// offers the integer 5 as the channel. Errors surface in reading order: two seq keys are reported
// as a duplicate although channel is missing too.
TEST(Read, Errors) {
  struct Case {
    // Held as hex text, which the loop converts and also prints when a row fails.
    std::string bytes;
    std::string error;
  } cases[] = {
      {"91" + kChannel, "invalid length 1, expected struct Read with 4 elements"},
      {"90", "invalid length 0, expected struct Read with 4 elements"},
      {"c400", "invalid length 0, expected struct Read with 4 elements"},
      {"c40105", "invalid type: integer `5`, expected a formatted UUID string"},
      {"95" + kChannel + "07c0c2c0", "array had incorrect length, expected 4"},
      {"c3", "invalid type: boolean `true`, expected struct Read"},
      {"82a76368616e6e656c" + kChannel + "a6756e7265616401",
       "invalid type: integer `1`, expected a boolean"},
      {"82a76368616e6e656c" + kChannel + "a6756e72656164c0",
       "invalid type: unit value, expected a boolean"},
      {"81a76368616e6e656c" + kChannel, "missing field `seq`"},
      {"81a373657107", "missing field `channel`"},
      {"82a373657107a373657108", "duplicate field `seq`"},
      {"82a373657107c0c0", "invalid type: unit value, expected field identifier"},
      {"82a373657107d00000", "invalid type: integer `0`, expected field identifier"},
      {"82a76368616e6e656cc0a373657107", "invalid type: unit value, expected a 16 byte array"},
      {"82a76368616e6e656cd92430303131323233332d343435352d363637372d383839392d616162626363646465656"
       "666a373657107",
       "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array"},
      {"82a76368616e6e656cc40300aa11a373657107",
       "UUID parsing failed: invalid length: expected 16 bytes, found 3"},
      {"82a3736571ff", "invalid value: integer `-1`, expected u64"},
      {"82a3736571ca3f800000", "invalid type: floating point `1.0`, expected u64"},
      {"82a3736571", "IO error while reading marker: failed to fill whole buffer"},
      {"82a3736571cd01", "IO error while reading data: failed to fill whole buffer"},
      {"82a3736571c1", "wrong msgpack marker Reserved"},
      // Unknown keys are skipped with their values.
      {"83a178"
       "92"
       "81a17991c0"
       "c3"
       "a76368616e6e656c" +
           kChannel + "a373657107",
       "ok"},
      {"83"
       "05a3787878"
       "a76368616e6e656c" +
           kChannel + "a373657107",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(from_hex(c.bytes)), c.error) << c.bytes;
}

TEST(Read, TextIdentifiersOnlyInsideBufferedValues) {
  const std::string bytes =
      from_hex("82a76368616e6e656cd92430303131323233332d343435352d363637372d383839392d616162626363646465"
          "656666"
          "a373657107");
  EXPECT_EQ(
      read_error(bytes),
      "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array");
  // The bytes refused just above are accepted once held whole: d924 is a str 8 of 36 characters,
  // the hyphenated form of the same identifier.
  auto held = codec::decode_value(bytes);
  ASSERT_TRUE(held);
  auto read = codec::from_decoded<Read>(*held);
  ASSERT_TRUE(read) << codec::fmt_decode_error(read.error());
  EXPECT_EQ(*read, sample());
  // The stored receipt follows the row rules: whole blob, nothing after it.
  std::string row;
  codec::MsgpackWriter w(row);
  serialize_read_msgpack_buf(w, sample());
  EXPECT_EQ(codec::decode_row<Read>(row).value(), sample());
  // A single byte after a complete record is enough to refuse the row.
  EXPECT_EQ(codec::fmt_codec_error(codec::decode_row<Read>(row + "\x01").error()),
            "1 trailing bytes");
}

TEST(Envelope, WritesTypeRequestIdAndPayloadInOrder) {
  auto frame = write_envelope("read", 0,
                              [](codec::MsgpackWriter& w) { serialize_read_msgpack(w, sample()); });
  ASSERT_TRUE(frame);
  // Eighteen hex digits are nine bytes: the map of two, "t", "read" and the header of the next
  // key. A request id of 0 is not written, so that key follows the type directly.
  EXPECT_EQ(to_hex(*frame).substr(0, 18), "82a174a472656164a1");
  auto same = encode_frame("read", 0, sample());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *frame);
  auto with_id =
      write_envelope("ping", 300, [](codec::MsgpackWriter& w) { w.write_map_header(0); });
  ASSERT_TRUE(with_id);
  // With an id the map grows to three, and cd012c (300) sits between the type and the empty
  // payload map, 80.
  EXPECT_EQ(to_hex(*with_id), "83a174a470696e67a172cd012ca16480");

  // 7 bytes of envelope and 3 of text header: 65526 bytes of text fill the frame exactly.
  const std::string big(65527, 'x');
  // One character more than fits: 7 + 3 + 65527 = 65537.
  auto too_large = write_envelope("x", 0, [&](codec::MsgpackWriter& w) { w.write_str(big); });
  ASSERT_FALSE(too_large);
  EXPECT_EQ(codec::fmt_codec_error(too_large.error()), "frame of 65537 bytes exceeds 65536");
  const std::string fits(65526, 'x');
  EXPECT_TRUE(write_envelope("x", 0, [&](codec::MsgpackWriter& w) { w.write_str(fits); }));
}

}  // namespace
}  // namespace talvenor::protocol
