// A user-event-like body built from the tagged pieces, checked against the rules of such bodies.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "codec/codec.hpp"
#include "sample_records.hpp"

namespace talvenor::codec::testing {
namespace {

struct ReadData {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::uint32_t mention_count = 0;
  bool unread = false;
};
// The description has to come before the RecordTraits specialization and the first
// from_decoded<ReadData>, and it needs the complete struct, hence its place right after it.
BOOST_DESCRIBE_STRUCT(ReadData, (), (channel, seq, mention_count, unread))

enum class MentionKind { Direct, Group, Channel, Keyword };
struct MentionData {
  common::Uuid channel;
  std::uint64_t seq = 0;
  MentionKind kind = MentionKind::Direct;
};
BOOST_DESCRIBE_STRUCT(MentionData, (), (channel, seq, kind))

}  // namespace
}  // namespace talvenor::codec::testing

// The unnamed namespace is closed first, since a specialization cannot be declared inside it. Its
// types can still be named through the enclosing namespace, but only within this source file.
template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::ReadData> {
  // Only unread may be missing; channel, seq and mention_count get no default from the spec,
  // whatever initializers the struct has.
  static constexpr auto spec =
      record_spec("ReadData", defaulted(&talvenor::codec::testing::ReadData::unread));
};
template <>
struct talvenor::codec::RecordTraits<talvenor::codec::testing::MentionData> {
  static constexpr auto spec = record_spec("MentionData");
};
template <>
struct talvenor::codec::EnumTraits<talvenor::codec::testing::MentionKind> {
  static constexpr std::string_view name = "MentionKind";
  // Same order as the enumerators: "keyword" is the fourth text and belongs to Keyword, value 3.
  static constexpr std::array<std::string_view, 4> names = {"direct", "group", "channel",
                                                            "keyword"};
};

namespace talvenor::codec::testing {
namespace {

// The position of a text is the number that split_tagged reports in parts->kind, and body_of tests
// for 0 to pick ReadData. Reordering the texts without changing body_of would decode each payload
// as the wrong record.
constexpr std::array<std::string_view, 2> kKinds = {"read", "mention.new"};

// What a body reader built on the pieces gives: the known body, the unknown kind, or the error.
std::string body_of(const std::string& bytes) {
  // A failure here means that the bytes form no value at all, so it is reported through
  // fmt_codec_error. Later failures concern the shape of a value that was read, and use
  // fmt_decode_error.
  auto v = decode_value(bytes);
  if (!v) return fmt_codec_error(v.error());
  // A failed split, missing data and a payload that does not fit its record are not reported on
  // their own: all of them fall through to the unknown-kind attempt below.
  if (auto parts = split_tagged(*v, kKinds); parts && parts->data) {
    if (parts->kind == 0) {
      if (auto r = from_decoded<ReadData>(*parts->data))
        return fmt::format("read {} {} {}", r->seq, r->mention_count, r->unread);
    } else if (auto m = from_decoded<MentionData>(*parts->data)) {
      // The enumerator is printed as its number, so Direct would give "mention 0" and Keyword
      // "mention 3".
      return fmt::format("mention {}", static_cast<int>(m->kind));
    }
  }
  // Reached for known kinds too. When the payload of a "read" body fails to decode, this attempt
  // can still find the kind, and the result is "unknown read", not an error.
  if (auto u = read_unknown_kind(*v)) return "unknown " + u->kind;
  return fmt_decode_error(no_variant_matched("UserEventBody"));
}

const std::string kC = "c410 00112233445566778899aabbccddeeff";
// Shared by many cases, so that the outer form can vary while the payload stays the same. The
// spaces only group the digits for the reader and are passed on to from_hex.
const std::string kData =
    "83 a76368616e6e656c" + kC + " a373657107 ad6d656e74696f6e5f636f756e74 00";

// The expected text shows which stage of body_of answered: field values for a decoded record,
// "unknown" plus the kind for the fallback, and the untagged-enum message when neither attempt
// succeeds. Map cases come first, including swapped and repeated keys, followed by array forms and
// values that are neither.
TEST(TaggedBody, MapAndArrayForms) {
  struct Case {
    std::string bytes;
    std::string body;
  } cases[] = {
      {"82 a46b696e64 a472656164 a464617461" + kData, "read 7 0 false"},
      {"82 a464617461" + kData + "a46b696e64 a472656164", "read 7 0 false"},
      {"83 a46b696e64 a472656164 a464617461" + kData + "a178 01", "read 7 0 false"},
      {"82 a46b696e64 ab6d6573736167652e6e6577 a464617461 80", "unknown message.new"},
      {"82 a46b696e64 a472656164 a464617461 82 a76368616e6e656c" + kC + "a373657107",
       "unknown read"},
      {"81 a46b696e64 a472656164", "unknown read"},
      {"82 a46b696e64 a472656164 a464617461 c0", "unknown read"},
      {"82 a46b696e64 ab6d656e74696f6e2e6e6577 a464617461 83 a76368616e6e656c" + kC +
           "a373657107 a46b696e64 a3626f62",
       "unknown mention.new"},
      {"82 a46b696e64 81 a472656164 c0 a464617461" + kData, "read 7 0 false"},
      {"82 a46b696e64 03 a464617461" + kData,
       "data did not match any variant of untagged enum UserEventBody"},
      {"92 a472656164 93" + kC + "07 00", "read 7 0 false"},
      {"92 00 94" + kC + "07 00 c3", "read 7 0 true"},
      {"92 a472656164 92" + kC + "07",
       "data did not match any variant of untagged enum UserEventBody"},
      {"92 ab6d6573736167652e6e6577 80",
       "data did not match any variant of untagged enum UserEventBody"},
      {"91 ab6d6573736167652e6e6577", "unknown message.new"},
      {"a472656164", "data did not match any variant of untagged enum UserEventBody"},
      {"81 a472656164" + kData, "data did not match any variant of untagged enum UserEventBody"},
      {"83 a46b696e64 a472656164 a46b696e64 a472656164 a464617461" + kData,
       "data did not match any variant of untagged enum UserEventBody"},
      {"83 a46b696e64 a472656164 a464617461" + kData + "a464617461" + kData, "unknown read"},
      // An index key of a payload encoded as uint 16 names no field in a buffered value.
      {"82 a46b696e64 a472656164 a464617461 83 cd0000" + kC + "01 07 02 00", "unknown read"},
  };
  // The hex text is added to the message, as the failing row could not be told from the loop
  // alone.
  for (const auto& c : cases) EXPECT_EQ(body_of(from_hex(c.bytes)), c.body) << c.bytes;
}

// Calls read_unknown_kind directly because body_of hides its errors behind the general no-variant
// message. Each decode_value result is dereferenced unchecked, so every input here must be a
// readable value.
TEST(TaggedBody, UnknownKindTexts) {
  EXPECT_EQ(outcome(read_unknown_kind(*decode_value(from_hex("90")))),
            "invalid length 0, expected struct UnknownKind with 1 element");
  EXPECT_EQ(outcome(read_unknown_kind(*decode_value(from_hex("81 a178 01")))),
            "missing field `kind`");
  EXPECT_EQ(outcome(read_unknown_kind(*decode_value(from_hex("c3")))),
            "invalid type: boolean `true`, expected struct UnknownKind");
  // The decoded value is a temporary that is gone after this statement, so the kind compared below
  // has to be owned by the result.
  auto by_index = read_unknown_kind(*decode_value(from_hex("81 cf0000000000000000 c403 616263")));
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->kind, "abc");
}

}  // namespace
}  // namespace talvenor::codec::testing
