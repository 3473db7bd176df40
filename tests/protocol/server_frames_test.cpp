/*
 * Checks how server frames are decoded and client frames encoded: the size limit, the choice of a
 * kind from its type text, how far a payload read advances, the accepted timestamp forms and the
 * error code texts. Inputs are built with the MessagePack writer or spelled out as bytes, then
 * handed to the decoder under test. The table tests walk kServerFrameTypes and kErrorCodeTexts by
 * index and cast that index to the enumeration, so the order of each array is tied to the values
 * of its enumerators.
 */
#include "protocol/server_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/msgpack_writer.hpp"
#include "protocol/client_frames.hpp"

namespace talvenor::protocol {
namespace {

// Takes ints because a value such as 0xc0 in a list of signed chars would be a narrowing error;
// the cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// {t: "ping", d: {}, x: <bin>} padded with the bin to exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
  std::string out;
  codec::MsgpackWriter w(out);
  w.write_map_header(3);
  w.write_str("t");
  w.write_str("ping");
  w.write_str("d");
  w.write_map_header(0);
  w.write_str("x");
  // A bin 16 header is a marker and a two-byte length. The entries before it take 13 bytes, so a
  // size of 65536 leaves 65520 for the padding. The sum holds only while the padding is 256 to
  // 65535 bytes long, since other lengths use another header.
  const std::size_t header = out.size() + 3;  // bin 16
  w.write_bin(std::string(size - header, '\0'));
  return out;
}

TEST(ServerFrames, SizeIsCheckedBeforeReading) {
  // The limit itself is still allowed, and the extra key x does not stop the frame from being read
  // as a ping.
  auto at_limit = decode_server_frame(ping_of_size(65536));
  ASSERT_TRUE(at_limit) << codec::fmt_codec_error(at_limit.error());
  EXPECT_EQ(at_limit->frame.kind(), ServerFrameKind::Ping);

  auto over = decode_server_frame(ping_of_size(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, codec::CodecError::Kind::TooLarge);
  EXPECT_EQ(codec::fmt_codec_error(over.error()), "frame of 65537 bytes exceeds 65536");

  // Garbage past the limit is never parsed.
  auto garbage = decode_server_frame(std::string(65537, '\xc1'));
  ASSERT_FALSE(garbage);
  // 0xc1 is a marker that MessagePack never uses, so parsing even the first byte would end in a
  // different error kind.
  EXPECT_EQ(garbage.error().kind, codec::CodecError::Kind::TooLarge);
}

TEST(ServerFrames, TypeTextsSelectTheirKindExactly) {
  for (std::size_t i = 0; i < kServerFrameTypes.size(); ++i) {
    EXPECT_EQ(server_frame_kind(kServerFrameTypes[i]), static_cast<ServerFrameKind>(i))
        << kServerFrameTypes[i];
    std::string upper(kServerFrameTypes[i]);
    // In ASCII a capital is 32 below its small letter, so this relies on the type texts starting
    // with a small letter.
    upper[0] = static_cast<char>(upper[0] - 32);
    EXPECT_EQ(server_frame_kind(upper), ServerFrameKind::Unknown) << upper;
    // Only a whole text counts: "user.event" and "user.events" are two kinds.
    const std::string longer = std::string(kServerFrameTypes[i]) + "s";
    const auto named = std::find(kServerFrameTypes.begin(), kServerFrameTypes.end(), longer);
    // Where the longer text is itself in the table, its own index is the expected kind; otherwise
    // it must fall to Unknown.
    EXPECT_EQ(server_frame_kind(longer),
              named == kServerFrameTypes.end()
                  ? ServerFrameKind::Unknown
                  : static_cast<ServerFrameKind>(named - kServerFrameTypes.begin()));
    EXPECT_EQ(server_frame_kind(kServerFrameTypes[i].substr(1)), ServerFrameKind::Unknown);
  }
  EXPECT_EQ(server_frame_kind(""), ServerFrameKind::Unknown);
  EXPECT_EQ(server_frame_kind("session.expired."), ServerFrameKind::Unknown);
}

TEST(ServerFrames, CallUpdatesShareOneRecordAndDifferByKind) {
  std::string payload;
  {
    codec::MsgpackWriter w(payload);
    w.write_map_header(3);
    common::Uuid c, k, u;
    c.bytes[0] = 1;
    k.bytes[0] = 2;
    u.bytes[0] = 3;
    for (auto [key, id] : {std::pair{"channel", c}, {"call_id", k}, {"user", u}}) {
      w.write_str(key);
      w.write_uuid(id);
    }
  }
  auto frame = [&](std::string_view type) {
    std::string out;
    codec::MsgpackWriter w(out);
    w.write_map_header(2);
    w.write_str("t");
    w.write_str(type);
    w.write_str("d");
    // The encoded record goes in right after the key "d", so both frames carry identical payload
    // bytes and differ in the type text alone.
    out += payload;
    return decode_server_frame(out);
  };
  auto decline = frame("call.decline");
  auto cancel = frame("call.cancel");
  ASSERT_TRUE(decline && cancel);
  EXPECT_EQ(decline->frame.kind(), ServerFrameKind::CallDecline);
  EXPECT_EQ(cancel->frame.kind(), ServerFrameKind::CallCancel);
  EXPECT_EQ(*decline->frame.get<ServerFrameKind::CallDecline>(),
            *cancel->frame.get<ServerFrameKind::CallCancel>());
}

TEST(ServerFrames, PayloadReaderConsumesExactlyOneValue) {
  for (std::string_view type : {"moved", "future.kind"}) {
    std::string input;
    codec::MsgpackWriter w(input);
    w.write_map_header(1);
    w.write_str("url");
    w.write_str("wss://next");
    // Marks where the payload ends, before one more value is written behind it.
    const std::size_t payload = input.size();
    w.write_str("after");
    codec::MsgpackReader r(input);
    auto frame = decode_server_payload(type, r);
    ASSERT_TRUE(frame) << type;
    // Stopping short or running on into "after" would make the next read of an envelope start in
    // the wrong place.
    EXPECT_EQ(r.position(), payload) << type;
  }
}

TEST(Presence, OptionalTimestamps) {
  struct Case {
    std::string bytes;
    std::string want;  // micros, "none", or the error text
  };
  // In order: nil, the fixint 5, an int 8 holding -1, the text "x" and true. Integers count as
  // microseconds and may be negative; a text that does not parse and a value of the wrong type
  // fail with different messages.
  const Case cases[] = {
      {bytes({0xc0}), "none"},
      {bytes({0x05}), "5"},
      {bytes({0xd0, 0xff}), "-1"},
      {bytes({0xa1, 0x78}), "timestamp is not valid RFC 3339"},
      {bytes({0xc3}),
       "invalid type: boolean `true`, expected an RFC 3339 timestamp or microseconds since the "
       "Unix epoch"},
  };
  for (const auto& c : cases) {
    codec::MsgpackReader r(c.bytes);
    auto got = deserialize_opt_timestamp_msgpack(r);
    // Two layers give three outcomes: no result is an error, a result with an empty optional is
    // "none", and only a filled one has micros to print.
    std::string text = !got   ? codec::fmt_decode_error(got.error())
                       : *got ? std::to_string((*got)->micros)
                              : "none";
    EXPECT_EQ(text, c.want);
  }
}

TEST(ClientFrames, EnvelopeBytes) {
  // The id 7 adds the entry a1 72 07 and raises the map header from 82 to 83; with id 0 both are
  // back to the shorter form.
  EXPECT_EQ(
      *encode_client_frame_bytes(client::Ping{}, 7),
      bytes({0x83, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa1, 0x72, 0x07, 0xa1, 0x64, 0x80}));
  EXPECT_EQ(*encode_client_frame_bytes(client::Ping{}, 0),
            bytes({0x82, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa1, 0x64, 0x80}));
}

TEST(ClientFrames, OverTheLimitIsNotEncodable) {
  client::MsgSend send;
  // The body alone is as long as the limit, so whatever surrounds it takes the frame over. The
  // exact length depends on the other fields, so the test asks only for more than 65536.
  send.body.assign(65536, 'x');
  auto got = encode_client_frame_bytes(send, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, codec::CodecError::Kind::TooLarge);
  EXPECT_EQ(got.error().max, 65536u);
  EXPECT_GT(got.error().len, 65536u);
}

TEST(ErrorCodes, TextsMapWholeAndExact) {
  for (std::size_t i = 0; i < kErrorCodeTexts.size(); ++i) {
    // Both directions are checked for each index, so a text moved in the array without its
    // enumerator fails here.
    EXPECT_EQ(error_code_from_str(kErrorCodeTexts[i]), static_cast<ErrorCode>(i));
    EXPECT_EQ(error_code_text(static_cast<ErrorCode>(i)), kErrorCodeTexts[i]);
  }
  // Different case, a trailing space or one more letter must not match: there is no trimming,
  // folding or prefix search.
  for (std::string_view other : {"", "UNKNOWN", "moved", "MOVED ", "NOT_FOUNDX", "X"})
    EXPECT_EQ(error_code_from_str(other), ErrorCode::Unknown) << other;
  EXPECT_EQ(error_code_text(ErrorCode::Unknown), "UNKNOWN");
}

}  // namespace
}  // namespace talvenor::protocol
