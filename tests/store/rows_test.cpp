// The stored bytes of the store's records and the texts of the rows that do not read.

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "codec/msgpack_writer.hpp"
#include "fixtures.hpp"
#include "store/rows.hpp"

namespace talvenor::store {
namespace {

using namespace testing;
using namespace std::string_literals;
using W = codec::MsgpackWriter;
using Put = std::function<void(W&)>;

// The size is passed along with the pointer, so zero bytes inside a row do not end it.
RowBytes row(const std::string& s) {
  return RowBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The loop variable is unsigned so that bytes from 0x80 up print as two digits. The bytes DE 00
// give "DE 00", without the trailing space.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// A map of the given entries in order.
std::string map_of(const std::vector<std::pair<std::string, Put>>& entries) {
  std::string out;
  W w(out);
  // The count comes from the list and keys are not checked for duplicates or order, so a test can
  // build maps that the real encoder would not write.
  w.write_map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [k, put] : entries) {
    w.write_str(k);
    put(w);
  }
  return out;
}

// A Put holds its value by copy and writes it later, when the surrounding map or array is being
// built.
Put u(std::uint64_t v) {
  return [v](W& w) { w.write_uint(v); };
}
// Signed counterpart of u, needed for negative values such as the -1 that unsigned fields must
// refuse.
Put i(std::int64_t v) {
  return [v](W& w) { w.write_int(v); };
}
Put s(std::string v) {
  return [v](W& w) { w.write_str(v); };
}
Put b(bool v) {
  return [v](W& w) { w.write_bool(v); };
}
Put nil() {
  return [](W& w) { w.write_nil(); };
}
Put id(std::uint8_t n) {
  return [n](W& w) { w.write_uuid(uuid(0xca, n)); };
}
// The bytes are appended as they are, without a string header. They normally have to form exactly
// one encoded value, or the rest of the surrounding map shifts.
Put raw(std::string bytes) {
  return [bytes](W& w) { w.buffer() += bytes; };
}
Put empty_array() {
  return [](W& w) { w.write_array_header(0); };
}
// A complete map of the four sequence fields, encoded first and then spliced in as a single value.
Put seqs() {
  return raw(
      map_of({{"local", u(0)}, {"applied", u(0)}, {"gaps", empty_array()}, {"floor", u(0)}}));
}

// These are 22 fields in record order, without guest_project, draft and thread_drafts, which the
// encoder omits when empty. The order matters because channel_array turns it into positions.
std::vector<std::pair<std::string, Put>> channel_entries() {
  return {{"id", id(1)},
          {"kind", s("public")},
          {"name", nil()},
          {"topic", nil()},
          {"members", empty_array()},
          {"member_count", u(0)},
          {"has_guests", b(false)},
          {"archived", b(false)},
          {"created_at", i(5)},
          {"role", s("member")},
          {"notify", s("all")},
          {"muted", b(false)},
          {"hidden", b(false)},
          {"section", nil()},
          {"last_seq", u(0)},
          {"last_read_seq", u(0)},
          {"mention_count", u(0)},
          {"seqs", seqs()},
          {"last_opened", nil()},
          {"last_activity", nil()},
          {"pinned_count", u(0)},
          {"known", b(true)}};
}

// The channel map with some keys left out and some values replaced.
std::string channel_map(std::set<std::string> without = {}, std::map<std::string, Put> with = {}) {
  std::vector<std::pair<std::string, Put>> entries;
  for (auto& [k, put] : channel_entries()) {
    if (without.count(k)) continue;
    auto it = with.find(k);
    // A replacement stays at its original position, so only the value differs from the sound row.
    entries.emplace_back(k, it != with.end() ? it->second : put);
  }
  // Keys that the base map lacks, such as "thread_drafts" or the unknown "zzz", are added at the
  // end.
  for (auto& [k, put] : with)
    if (std::none_of(entries.begin(), entries.end(), [&](auto& e) { return e.first == k; }))
      entries.emplace_back(k, put);
  return map_of(entries);
}

// The channel array of the first n fields (guest_project nil where it stands).
std::string channel_array(std::size_t n) {
  // The list ends up with 26 values, 25 record fields and one surplus, so n must not exceed 26.
  std::vector<Put> fields;
  for (auto& [k, put] : channel_entries()) {
    fields.push_back(put);
    // This nil is the eighth value. Without it, everything from archived on would sit one position
    // too early.
    if (k == "has_guests") fields.push_back(nil());  // guest_project
  }
  fields.push_back(nil());          // draft
  fields.push_back(empty_array());  // thread_drafts
  fields.push_back(u(1));           // one more than the record has
  std::string out;
  W w(out);
  w.write_array_header(static_cast<std::uint32_t>(n));
  // The first n values are written to match the header. With n = 23 the array ends at known and
  // reads, since the two draft fields may be absent. With n = 7 the error speaks of length 8: the
  // missing guest_project is tolerated, and the gap is noticed at archived, after eight positions.
  for (std::size_t k = 0; k < n; ++k) fields[k](w);
  return out;
}

// Success becomes the word "read", so a table can hold good and bad rows with a single expected
// string each.
std::string error_of(const auto& r) {
  return r ? std::string("read") : store_error_text(r.error());
}

TEST(StoredBytes, EmptyAccountMetaIsThe105ByteMap) {
  auto bytes = encode_account_meta_row(AccountMeta{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 105u);
  // 0x89 opens a map of nine entries. A8 starts the eight-letter key "user_seq", 00 is its value,
  // and AA announces the next key with ten letters, "cell_epoch".
  EXPECT_EQ(hex(bytes->substr(0, 12)), "89 A8 75 73 65 72 5F 73 65 71 00 AA");
  EXPECT_EQ(decode_account_meta_row(row(*bytes)).value(), AccountMeta{});
  // Two keys are enough for a readable row; the remaining fields take their default values.
  EXPECT_EQ(
      decode_account_meta_row(row(map_of({{"user_seq", u(0)}, {"cell_epoch", u(0)}}))).value(),
      AccountMeta{});
}

TEST(StoredBytes, ChannelRecordHeaderCountsTheWrittenFields) {
  auto rec = channel(kChannelA);
  auto bytes = encode_channel_row(rec);
  ASSERT_TRUE(bytes);
  // A short map header counts to 15 at most, so 22 entries need DE and a two-byte count, 0x0016.
  EXPECT_EQ(hex(bytes->substr(0, 3)), "DE 00 16");
  EXPECT_EQ(decode_channel_row(row(*bytes)).value(), rec);
  // Setting these three optional fields adds three entries, which takes the count from 22 to 25,
  // or 0x19.
  rec.guest_project = uuid(0x66);
  rec.draft = "later";
  rec.thread_drafts = {{5, "a"}, {9, "b"}};
  rec.seqs = ChannelSeqs{3, 7, {{4, 5}}, 0};
  bytes = encode_channel_row(rec);
  EXPECT_EQ(hex(bytes->substr(0, 3)), "DE 00 19");
  // The sequence map holds local 3, applied 7, one gap as the pair 4 and 5, and floor 0, which is
  // written although it is zero. The literals are split because a letter such as the "a" of
  // "applied" would be read as part of the hex escape. The s suffix keeps the final zero byte.
  EXPECT_NE(bytes->find("\x84\xa5local\x03\xa7"
                        "applied\x07\xa4gaps\x91\x92\x04\x05\xa5"
                        "floor\x00"s),
            std::string::npos);
  EXPECT_EQ(decode_channel_row(row(*bytes)).value(), rec);
}

TEST(StoredBytes, OutboxPayloadAndRow) {
  OutboxRow r = outbox_row(1);
  r.payload = OutboxDelete{42};
  auto bytes = encode_outbox_row(r);
  ASSERT_TRUE(bytes);
  // A payload is a map with one entry, from the variant name to a map of its fields; 0x2A is seq
  // 42. The last argument gives the length of the pattern, 14 bytes.
  EXPECT_NE(bytes->find("\x81\xa6"
                        "Delete\x81\xa3seq\x2a",
                        0, 14),
            std::string::npos)
      << hex(*bytes);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x8a);  // 10 entries without send_at
  // With send_at set the row has one more entry, so the header goes from 0x8A to 0x8B.
  r.send_at = common::Timestamp{99};
  r.order = -3;
  bytes = encode_outbox_row(r);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x8b);
  // The order comes from the argument and not from the stored bytes: the row was written with -3
  // and reads back as 7. It is set back to -3 below so that the remaining fields can be compared
  // at once.
  auto back = decode_outbox_row(7, row(*bytes));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->order, 7);
  back->order = -3;
  EXPECT_EQ(*back, r);
  for (OutboxPayload p :
       {OutboxPayload{OutboxSend{"hi", std::nullopt, {}}}, OutboxPayload{OutboxSend{"re", 4, {}}},
        OutboxPayload{OutboxEdit{5, "x", std::nullopt}}, OutboxPayload{OutboxEdit{5, "x", {{}}}},
        OutboxPayload{OutboxReaction{7, "👍", false}}}) {
    r.payload = p;
    // Passing -3, the order that r already has, lets the whole row compare equal without that
    // step.
    EXPECT_EQ(decode_outbox_row(-3, row(*encode_outbox_row(r))).value(), r);
  }
}

std::string outbox_map(Put payload, std::set<std::string> without = {},
                       std::map<std::string, Put> with = {}) {
  // A sound row has these ten entries and no send_at. The caller supplies the payload, since most
  // cases vary it.
  std::vector<std::pair<std::string, Put>> entries = {
      {"order", u(0)},         {"id", id(9)},        {"channel", id(1)}, {"payload", payload},
      {"status", s("Queued")}, {"created_at", i(1)}, {"attempts", u(0)}, {"acked_seq", nil()},
      {"acked_at", nil()},     {"failure", nil()}};
  std::vector<std::pair<std::string, Put>> out;
  for (auto& [k, put] : entries) {
    if (without.count(k)) continue;
    // As in channel_map, a given value replaces the sound one in place, and unknown keys follow at
    // the end.
    auto it = with.find(k);
    out.emplace_back(k, it != with.end() ? it->second : put);
  }
  for (auto& [k, put] : with)
    if (std::none_of(out.begin(), out.end(), [&](auto& e) { return e.first == k; }))
      out.emplace_back(k, put);
  return map_of(out);
}

// The body is already encoded, so a test can pass a map, an array or deliberately wrong bytes.
Put payload(std::string variant, std::string body) { return raw(map_of({{variant, raw(body)}})); }

// The cases pin which deviations are accepted. A missing failure, an unknown key with a nested
// value, and variants or fields given by position all read. A missing attempts, a wrong type or a
// byte after the row does not.
TEST(StoredRowErrors, OutboxRows) {
  // The sound payload, reused wherever the deviation lies in another field.
  const Put del9 = payload("Delete", map_of({{"seq", u(9)}}));
  // An order of 2^64-1 is refused although the result takes its order from the argument, so the
  // stored value is still checked. A seq in signed form, D0 05, reads as 5, while -1 does not fit
  // the unsigned field.
  struct Case {
    const char* what;
    std::string bytes;
    // For a payload map with two entries or none, the number in the expected text is the count
    // found in the header, 2 or 0, and not the single entry that would be accepted.
    std::string expected;
  } cases[] = {
      {"sound", outbox_map(del9), "read"},
      {"no attempts", outbox_map(del9, {"attempts"}),
       "store: corrupt row: decode: missing field `attempts`"},
      {"no failure", outbox_map(del9, {"failure"}), "read"},
      {"unknown key", outbox_map(del9, {}, {{"extra", raw(map_of({{"a", u(1)}}))}}), "read"},
      {"status 2", outbox_map(del9, {}, {{"status", u(2)}}), "read"},
      {"status text", outbox_map(del9, {}, {{"status", s("Sent")}}),
       "store: corrupt row: decode: unknown variant `Sent`, expected one of `Queued`, `InFlight`, "
       "`Acked`, `Failed`"},
      {"status 4", outbox_map(del9, {}, {{"status", u(4)}}),
       "store: corrupt row: decode: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"order too large", outbox_map(del9, {}, {{"order", u(18446744073709551615ull)}}),
       "store: corrupt row: decode: invalid value: integer `18446744073709551615`, expected i64"},
      {"trailing byte", outbox_map(del9) + "\x00"s, "store: corrupt row: 1 trailing bytes"},
      {"send without attachments", outbox_map(payload("Send", map_of({{"body", s("hi")}}))),
       "store: corrupt row: decode: missing field `attachments`"},
      {"send with nil attachments",
       outbox_map(payload("Send", map_of({{"body", s("hi")}, {"attachments", nil()}}))),
       "store: corrupt row: decode: invalid type: unit value, expected a sequence"},
      {"send without thread",
       outbox_map(payload("Send", map_of({{"body", s("hi")}, {"attachments", empty_array()}}))),
       "read"},
      {"delete with a foreign key",
       outbox_map(payload("Delete", map_of({{"seq", u(9)}, {"channel", id(1)}}))), "read"},
      {"delete as array", outbox_map(payload("Delete", "\x91\x09")), "read"},
      {"delete array too long", outbox_map(payload("Delete", "\x92\x09\x0a")),
       "store: corrupt row: decode: array had incorrect length, expected 1"},
      {"delete array empty", outbox_map(payload("Delete", "\x90")),
       "store: corrupt row: decode: invalid length 0, expected struct variant "
       "OutboxPayload::Delete with 1 element"},
      {"variant by position", outbox_map(raw("\x81\x02" + map_of({{"seq", u(9)}}))), "read"},
      {"variant position 4", outbox_map(raw("\x81\x04" + map_of({{"seq", u(9)}}))),
       "store: corrupt row: decode: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"reaction by field positions",
       outbox_map(raw("\x81\xa8Reaction\x83\x00\x07\x01\xa1x\x02\xc3"s)), "read"},
      {"bare variant name", outbox_map(s("Delete")),
       "store: corrupt row: decode: invalid type: unit variant, expected struct variant"},
      {"unknown variant", outbox_map(s("Remove")),
       "store: corrupt row: decode: unknown variant `Remove`, expected one of `Send`, `Edit`, "
       "`Delete`, `Reaction`"},
      {"two variants",
       outbox_map(raw(map_of({{"Delete", raw(map_of({{"seq", u(1)}}))}, {"Edit", nil()}}))),
       "store: corrupt row: decode: array had incorrect length, expected 2"},
      {"no variant", outbox_map(raw("\x80")),
       "store: corrupt row: decode: array had incorrect length, expected 0"},
      {"signed seq", outbox_map(payload("Delete", map_of({{"seq", raw("\xd0\x05")}}))), "read"},
      {"negative seq", outbox_map(payload("Delete", map_of({{"seq", i(-1)}}))),
       "store: corrupt row: decode: invalid value: integer `-1`, expected u64"},
      {"add as integer",
       outbox_map(payload("Reaction", map_of({{"seq", u(1)}, {"emoji", s("x")}, {"add", u(1)}}))),
       "store: corrupt row: decode: invalid type: integer `1`, expected a boolean"},
      {"text uuid", outbox_map(del9, {}, {{"id", s("018f3a2b-4c5d-7e6f-8091-a2b3c4d5e6f7")}}),
       "read"},
  };
  // The label in c.what names the failing row, as the table is checked in one loop.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(decode_outbox_row(1, row(c.bytes))), c.expected) << c.what;
  // A text UUID with an over-long group is refused, not written past the identifier.
  auto long_group = decode_outbox_row(
      1, row(outbox_map(
             del9, {},
             {{"id", s("018f3a2b-4c5d" + std::string(200, 'B') + "-7e6f-8091-a2b3c4d5e6f7")}})));
  // This stops the test before error() is called on a result that holds a row.
  ASSERT_FALSE(long_group);
  // Only the start of the text is compared. The 200 inserted letters are hex digits, so it is the
  // length of the group that is wrong and not its characters.
  EXPECT_TRUE(long_group.error().text.starts_with("corrupt row: decode: "))
      << long_group.error().text;
}

// Wraps the integer 0 in n arrays of one element; n = 2 gives 91 91 00.
std::string nested_arrays(int n) {
  return std::string(static_cast<std::size_t>(n), '\x91') + '\x00';
}

// The cases test both sides of each limit: 2^32-1 reads as a count and 2^32 does not, and 30
// nested arrays read where 31 do not. The nesting sits under an unknown key, so the depth limit
// also holds for values that are skipped.
TEST(StoredRowErrors, ChannelRows) {
  // With both id and kind missing, the error names id, the first in record order. Gaps and thread
  // drafts are pairs, so one element is too few and three are too many, with a different error for
  // each.
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"sound", channel_map(), "read"},
      {"no has_guests", channel_map({"has_guests"}), "read"},
      {"no name", channel_map({"name"}), "read"},
      {"no known", channel_map({"known"}), "store: corrupt row: decode: missing field `known`"},
      {"no seqs", channel_map({"seqs"}), "store: corrupt row: decode: missing field `seqs`"},
      {"no id nor kind", channel_map({"id", "kind"}),
       "store: corrupt row: decode: missing field `id`"},
      {"name nil", channel_map({}, {{"name", nil()}}), "read"},
      {"unknown nested key",
       channel_map({}, {{"zzz", raw(map_of({{"a", raw(map_of({{"b", u(1)}}))}}))}}), "read"},
      {"role manager", channel_map({}, {{"role", u(1)}}), "read"},
      {"role map", channel_map({}, {{"role", raw(map_of({{"manager", nil()}}))}}), "read"},
      {"role Manager", channel_map({}, {{"role", s("Manager")}}),
       "store: corrupt row: decode: unknown variant `Manager`, expected `member` or `manager`"},
      {"role 2", channel_map({}, {{"role", u(2)}}),
       "store: corrupt row: decode: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"count -1", channel_map({}, {{"member_count", i(-1)}}),
       "store: corrupt row: decode: invalid value: integer `-1`, expected u32"},
      {"count 2^32", channel_map({}, {{"member_count", u(4294967296ull)}}),
       "store: corrupt row: decode: invalid value: integer `4294967296`, expected u32"},
      {"count 2^32-1", channel_map({}, {{"member_count", u(4294967295ull)}}), "read"},
      {"draft of three", channel_map({}, {{"thread_drafts", raw("\x91\x93\x05\xa1x\x00"s)}}),
       "store: corrupt row: decode: array had incorrect length, expected 2"},
      {"draft of one", channel_map({}, {{"thread_drafts", raw("\x91\x91\x05")}}),
       "store: corrupt row: decode: invalid length 1, expected a tuple of size 2"},
      {"drafts nil", channel_map({}, {{"thread_drafts", nil()}}),
       "store: corrupt row: decode: invalid type: unit value, expected a sequence"},
      {"seqs short", channel_map({}, {{"seqs", raw("\x93\x03\x07\x90")}}),
       "store: corrupt row: decode: invalid length 3, expected struct ChannelSeqs with 4 elements"},
      {"seqs long", channel_map({}, {{"seqs", raw("\x95\x03\x07\x90\x00\x00"s)}}),
       "store: corrupt row: decode: array had incorrect length, expected 4"},
      {"seqs array", channel_map({}, {{"seqs", raw("\x94\x03\x07\x90\x00"s)}}), "read"},
      {"gap of one", channel_map({}, {{"seqs", raw("\x94\x03\x07\x91\x91\x04\x00"s)}}),
       "store: corrupt row: decode: invalid length 1, expected a tuple of size 2"},
      {"gap of three", channel_map({}, {{"seqs", raw("\x94\x03\x07\x91\x93\x04\x05\x06\x00"s)}}),
       "store: corrupt row: decode: array had incorrect length, expected 2"},
      {"seqs without floor",
       channel_map(
           {},
           {{"seqs", raw(map_of({{"local", u(0)}, {"applied", u(0)}, {"gaps", empty_array()}}))}}),
       "store: corrupt row: decode: missing field `floor`"},
      {"applied -1", channel_map({}, {{"seqs", raw("\x94\x03\xff\x90\x00"s)}}),
       "store: corrupt row: decode: invalid value: integer `-1`, expected u64"},
      {"array of 23", channel_array(23), "read"},
      {"array of 24", channel_array(24), "read"},
      {"array of 22", channel_array(22),
       "store: corrupt row: decode: invalid length 22, expected struct ChannelRecord with 25 "
       "elements"},
      {"array of 7", channel_array(7),
       "store: corrupt row: decode: invalid length 8, expected struct ChannelRecord with 25 "
       "elements"},
      {"array of 26", channel_array(26),
       "store: corrupt row: decode: array had incorrect length, expected 25"},
      {"scalar", "\x07",
       "store: corrupt row: decode: invalid type: integer `7`, expected struct ChannelRecord"},
      {"trailing byte", channel_map() + "\xc0", "store: corrupt row: 1 trailing bytes"},
      {"30 nested arrays", channel_map({}, {{"zzz", raw(nested_arrays(30))}}), "read"},
      {"31 nested arrays", channel_map({}, {{"zzz", raw(nested_arrays(31))}}),
       "store: corrupt row: decode: depth limit exceeded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(decode_channel_row(row(c.bytes))), c.expected) << c.what;

  // A key given twice, and a signed key.
  std::string twice = channel_map();
  // Byte 2 is the low byte of the count in the DE 00 16 header. It has to grow with the appended
  // entry, or the new bytes would count as trailing ones.
  twice[2] = static_cast<char>(0x17);  // 23 entries: the extra one follows
  // A4 is the header of the four-letter key and C0 its nil value. The duplicate is refused even
  // though both values are nil.
  twice += std::string("\xa4name\xc0");
  EXPECT_EQ(error_of(decode_channel_row(row(twice))),
            "store: corrupt row: decode: duplicate field `name`");
  std::string signed_key = channel_map();
  signed_key[2] = static_cast<char>(0x17);
  // FF is the one-byte form of -1, used here as a key. Positions may serve as keys, but not
  // negative ones.
  signed_key += std::string("\xff\xc0");
  EXPECT_EQ(error_of(decode_channel_row(row(signed_key))),
            "store: corrupt row: decode: invalid type: integer `-1`, expected field identifier");
  std::string index_key = channel_map({"notify"});
  // Leaving out notify makes 21 entries, so 0x16 counts the one that is appended next.
  index_key[2] = static_cast<char>(0x16);
  // The key 0x0B is position 11 counted from zero, which is notify when guest_project is counted
  // at position 7. A4 starts the value "none".
  index_key += std::string("\x0b\xa4none");
  auto by_index = decode_channel_row(row(index_key));
  ASSERT_TRUE(by_index) << by_index.error().text;
  EXPECT_EQ(by_index->notify, model::NotifyLevel::None);
}

TEST(StoredRowErrors, AccountMetaRows) {
  auto meta = [](std::vector<std::pair<std::string, Put>> e) {
    return decode_account_meta_row(row(map_of(e)));
  };
  EXPECT_EQ(error_of(meta({{"user_seq", u(0)}})),
            "store: corrupt row: decode: missing field `cell_epoch`");
  EXPECT_EQ(error_of(meta({})), "store: corrupt row: decode: missing field `user_seq`");
  // The field is one byte wide: 7 is kept, while the 300 below exceeds 255 and is refused instead
  // of being cut down.
  EXPECT_EQ(meta({{"user_seq", u(0)}, {"cell_epoch", u(0)}, {"retention_months", u(7)}})
                .value()
                .retention_months,
            7);
  EXPECT_EQ(
      error_of(meta({{"user_seq", u(0)}, {"cell_epoch", u(0)}, {"retention_months", u(300)}})),
      "store: corrupt row: decode: invalid value: integer `300`, expected u8");
  // The array form must hold me, edit_window_seconds and synced_at.
  EXPECT_EQ(
      error_of(decode_account_meta_row(row(std::string("\x95\x00\x00\xc0\xc0\xc2", 6)))),
      "store: corrupt row: decode: invalid length 6, expected struct AccountMeta with 12 elements");
  // Seven elements reach the last required position. With the five above, the sixth may be missing
  // but the seventh may not, which is why that error speaks of length 6.
  EXPECT_EQ(
      error_of(decode_account_meta_row(row(std::string("\x97\x00\x00\xc0\xc0\xc2\xc0\xc0", 8)))),
      "read");
  // Reminders are tuples of three.
  auto with_reminded = [&](std::string list) {
    // The two required keys are present, so an error can only come from the list under test.
    return meta({{"user_seq", u(0)}, {"cell_epoch", u(0)}, {"reminded", raw(list)}});
  };
  // C4 10 is the header of a binary value of 16 bytes, the stored form of a UUID.
  std::string uuid_bin = "\xc4\x10" + std::string(16, '\x01');
  // 91 opens a list of one reminder and 93 its three parts: UUID, seq and time. A4 makes "2020" a
  // valid string, so it fails as a timestamp and not as MessagePack.
  EXPECT_EQ(error_of(with_reminded("\x91\x93" + uuid_bin +
                                   "\x07\xa4"
                                   "2020")),
            "store: corrupt row: decode: timestamp is not valid RFC 3339");
  // B4 is a string of 20 characters, the full timestamp. Text is accepted here although the
  // encoder writes times as integers, as the check on the full record shows.
  EXPECT_EQ(error_of(with_reminded("\x91\x93" + uuid_bin +
                                   "\x07\xb4"
                                   "2020-01-01T00:00:00Z")),
            "read");
  // Without the time there are only two parts, and a reminder has no optional one.
  EXPECT_EQ(error_of(with_reminded("\x91\x92" + uuid_bin + "\x07")),
            "store: corrupt row: decode: invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(error_of(with_reminded("\x91\x80")),
            "store: corrupt row: decode: invalid type: map, expected a tuple of size 3");
  // Saved entries: every position of the array form is required.
  auto with_saved = [&](std::string list) {
    return meta({{"user_seq", u(0)}, {"cell_epoch", u(0)}, {"saved", raw(list)}});
  };
  // The four elements are UUID, seq, nil and a time; the fifth, the message copy, is missing. The
  // s suffix keeps the zero byte at the end of the literal.
  EXPECT_EQ(
      error_of(with_saved("\x91\x94" + uuid_bin + "\x07\xc0\x00"s)),
      "store: corrupt row: decode: invalid length 4, expected struct SavedEntry with 5 elements");
  // The fifth position may be nil, but it has to be there.
  EXPECT_EQ(error_of(with_saved("\x91\x95" + uuid_bin + "\x07\xc0\x00\xc0"s)), "read");
  EXPECT_EQ(error_of(with_saved("\x91\x96" + uuid_bin + "\x07\xc0\x00\xc0\xc0"s)),
            "store: corrupt row: decode: array had incorrect length, expected 5");

  AccountMeta full;
  full.user_seq = 3;
  full.saved.push_back(
      {uuid(1), 7, std::nullopt, common::Timestamp{1}, message(kChannelA, 7, "copy")});
  full.threads.push_back({uuid(1), 2, 3, 4});
  full.reminded.emplace_back(uuid(1), 7, common::Timestamp{0});
  full.pending_reads.push_back({uuid(2), protocol::Read{uuid(1), 5, std::nullopt, false}});
  full.directory_at = common::Timestamp{8};
  auto bytes = encode_account_meta_row(full);
  ASSERT_TRUE(bytes);
  // 0x8C is a map of 12 entries, against the nine of an empty record: lists and times that are not
  // set are left out, and this record fills enough of them to reach the full count.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x8c);
  // This is the reminder tuple: 93, then the 16 UUID bytes made of one 01, fourteen zeros and the
  // first zero of the last literal. Seq 7 and the time 0 follow, each as a one-byte integer.
  EXPECT_NE(bytes->find("\x93\xc4\x10" + std::string(1, '\x01') + std::string(14, '\x00') +
                        "\x00\x07\x00"s),
            std::string::npos);
  EXPECT_EQ(decode_account_meta_row(row(*bytes)).value(), full);
  // A single surplus zero byte is enough to refuse the row, even when the record before it is
  // complete.
  EXPECT_EQ(error_of(decode_account_meta_row(row(*bytes + "\x00"s))),
            "store: corrupt row: 1 trailing bytes");
  // A string in place of the record has to end in a decode error; the exact wording is left open.
  EXPECT_TRUE(error_of(decode_account_meta_row(row(std::string("\xa3"
                                                               "abc"))))
                  .starts_with("store: corrupt row: decode: "));
}

}  // namespace
}  // namespace talvenor::store

namespace talvenor::store {
namespace {

// Rows written by an independent encoder (the fuzz corpus seeds) read back.
TEST(StoredRows, SeedsOfTheIndependentEncoderRead) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
  // cannot be opened gives an empty string and not an error of its own.
  auto file = [](std::string name) {
    std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/fuzz/store_rows/corpus/" + name,
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (auto name : {"message_full", "message_plain", "message_array"}) {
    auto m = decode_message_row(row(file(name)));
    // Google Test evaluates the streamed text only when the check fails, so error() is not called
    // on a row that was read.
    EXPECT_TRUE(m) << name << ": " << m.error().text;
  }
  // Reading without an error is not enough, so this seed is decoded once more and two of its
  // values are compared.
  auto full = decode_message_row(row(file("message_full")));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->author_kind, model::AuthorKind::Bot);
  EXPECT_EQ(full->attachments.size(), 2u);
  // The channel seeds cover the map form, the array form and a sequence record given as an array,
  // so both layouts have to read.
  for (auto name : {"channel", "channel_array", "seqs_array"}) {
    auto c = decode_channel_row(row(file(name)));
    EXPECT_TRUE(c) << name << ": " << c.error().text;
  }
  for (auto name : {"outbox_send", "outbox_edit", "outbox_delete", "outbox_reaction_index",
                    "outbox_text_uuid"}) {
    // The order argument is arbitrary here, since the check asks only whether the row reads.
    auto o = decode_outbox_row(1, row(file(name)));
    EXPECT_TRUE(o) << name << ": " << o.error().text;
  }
  for (auto name : {"meta_empty", "meta_full"}) {
    auto m = decode_account_meta_row(row(file(name)));
    EXPECT_TRUE(m) << name << ": " << m.error().text;
  }
  EXPECT_TRUE(decode_user_row(row(file("user"))));
  // These two seeds must fail, with the same texts that the hand-built channel rows give for a
  // surplus byte and for nesting that is too deep.
  EXPECT_EQ(error_of(decode_channel_row(row(file("channel_extra")))),
            "store: corrupt row: 1 trailing bytes");
  EXPECT_EQ(error_of(decode_channel_row(row(file("nested")))),
            "store: corrupt row: decode: depth limit exceeded");
}

}  // namespace
}  // namespace talvenor::store
