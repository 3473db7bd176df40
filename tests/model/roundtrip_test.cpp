// Every combination of present and absent optional fields survives a write and a read, with the
// map header counting exactly the entries written.
#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "model/attachment.hpp"
#include "model/message.hpp"
#include "model/user.hpp"

namespace talvenor::model {
namespace {

using codec::MsgpackReader;
using codec::MsgpackWriter;

// Writes records with chosen optional fields set, reads them back and requires an equal value. A
// bit mask selects the optional fields, so its count of set bits plus the number of fixed fields
// gives the entry count the map header must show. The shared round-trip helper checks that header,
// the read and the absence of leftover bytes, and the calling test compares the values. The last
// test takes a message and a user through the stored row codec instead.
common::Uuid id(std::uint8_t n) {
  common::Uuid u;
  u.bytes[0] = 0x01;
  u.bytes[15] = n;
  return u;
}

// The entry count of the map that starts `bytes` (fixmap or map 16).
unsigned map_entries(const std::string& bytes) {
  const auto b0 = static_cast<unsigned char>(bytes.at(0));
  // A fixmap keeps its count in the low four bits, so 0x8a means 10 entries and 15 is the limit.
  if ((b0 & 0xf0) == 0x80) return b0 & 0x0f;
  // Past 15 entries the header must be map 16: 0xde, then a big-endian count, so 17 entries start
  // de 00 11. The expectation does not stop the function, and the next two bytes are read either
  // way.
  EXPECT_EQ(b0, 0xde);
  return (static_cast<unsigned char>(bytes.at(1)) << 8) | static_cast<unsigned char>(bytes.at(2));
}

// T needs a default constructor, because a failed read returns T{} and does not dereference an
// empty result.
template <class T>
T round_trip(const T& v, unsigned expected_entries) {
  std::string bytes;
  MsgpackWriter w(bytes);
  codec::write_value(w, v);
  EXPECT_EQ(map_entries(bytes), expected_entries);
  MsgpackReader r(bytes);
  auto back = codec::deserialize_msgpack<T>(r);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(back) << codec::fmt_decode_error(back.error());
  EXPECT_EQ(r.remaining(), 0u);
  return back ? *back : T{};
}

TEST(OptionalFields, DriveFileEveryCombination) {
  for (unsigned mask = 0; mask < 8; ++mask) {
    // Six fields are fixed, so mask 5 (thumb and delete_after) must give 8 entries. The size is
    // 2^32, which a 32-bit integer would lose.
    DriveFile f{"https://drive.example.com", id(1), id(2), "a.txt", 4294967296ull, "text/plain"};
    if (mask & 1) f.thumb = "data:image/png;base64,AA==";
    // A false received is left out of the map, so it counts as an optional entry.
    if (mask & 2) f.received = true;
    if (mask & 4) f.delete_after = common::Timestamp{-5};
    SCOPED_TRACE(mask);
    EXPECT_EQ(round_trip(f, 6 + std::popcount(mask)), f);
  }
}

TEST(OptionalFields, CallCardEveryCombination) {
  for (unsigned mask = 0; mask < 2; ++mask) {
    CallCard c{"x"};
    // Timestamp zero is a present value and must not be taken for an absent one.
    if (mask) c.started_at = common::Timestamp{0};
    EXPECT_EQ(round_trip(c, 1 + mask), c);
  }
}

TEST(OptionalFields, EventCardEveryCombination) {
  for (unsigned mask = 0; mask < 8; ++mask) {
    EventCard e{"uid", "title", common::Timestamp{1}, common::Timestamp{2}, false};
    // An empty string is still present and must add an entry.
    if (mask & 1) e.location = "";
    if (mask & 2) e.meet_url = "https://meet.example.com/x";
    if (mask & 4) e.organizer = "o@example.com";
    SCOPED_TRACE(mask);
    EXPECT_EQ(round_trip(e, 5 + std::popcount(mask)), e);
  }
}

TEST(OptionalFields, MessageEveryCombination) {
  // Seven optional fields over ten fixed ones give 10 to 17 entries, so masks with six or more
  // bits set cross from fixmap to map 16.
  for (unsigned mask = 0; mask < 128; ++mask) {
    Message m;
    m.channel = id(1);
    m.seq = 42;
    m.id = id(2);
    m.author_id = id(3);
    m.author_kind = AuthorKind::Webhook;
    m.body = "hi";
    m.created_at = common::Timestamp{1718000000123456};
    if (mask & 1) m.author_name = "Ada";
    if (mask & 2) m.client_msg_id = id(4);
    if (mask & 4) m.thread_root_seq = 0;
    if (mask & 8) m.reply_count = 4294967295u;
    // The first instant of year 0, and on the next line the last microsecond of year 9999, test
    // both ends of the four-digit years.
    if (mask & 16) m.last_reply_at = common::Timestamp{-62167219200000000};
    if (mask & 32) m.edited_at = common::Timestamp{253402300799999999};
    if (mask & 64) m.deleted_at = common::Timestamp{7};
    // The lists vary apart from the mask bits. They are among the ten fixed entries even when
    // empty, so they do not change the expected count.
    if (mask % 3 == 0) m.attachments.push_back(Attachment{CallCard{"x", common::Timestamp{9}}});
    if (mask % 5 == 0) m.reactions.push_back(ReactionSummary{"👍", 2, {id(3)}});
    SCOPED_TRACE(mask);
    EXPECT_EQ(round_trip(m, 10 + std::popcount(mask)), m);
  }
}

}  // namespace
}  // namespace talvenor::model

namespace talvenor::model {
namespace {

TEST(StoredRows, MessagesAndUsersGoThroughTheRowCodec) {
  Message m;
  m.channel = id(1);
  m.id = id(2);
  m.author_id = id(3);
  m.body = "stored";
  // A card inside an attachment inside a message checks that nested variants and the button style
  // survive the row codec as well.
  m.attachments.push_back(Attachment{MessageCard{
      "good",
      std::nullopt,
      {CardBlock{CardBlock::Actions{{CardButton{"Go", CardButtonStyle::Danger}}, "b"}}}}});
  auto row = codec::decode_row<Message>(codec::encode_row(m));
  ASSERT_TRUE(row) << codec::fmt_codec_error(row.error());
  EXPECT_EQ(*row, m);

  User u{id(4), "Ada", "ada@example.com", Role::Admin, UserStatus{std::nullopt, "🌴", std::nullopt}};
  u.enabled = true;
  auto urow = codec::decode_row<User>(codec::encode_row(u));
  ASSERT_TRUE(urow) << codec::fmt_codec_error(urow.error());
  EXPECT_EQ(*urow, u);
}

}  // namespace
}  // namespace talvenor::model
