// Bodies read straight from the frame and bodies held first give the same values, the same errors
// and consume the same bytes, for the shapes the direct reading takes and for those it must leave
// to the held reading.

#include "support/body_readings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "codec/forms.hpp"
#include "codec/msgpack_writer.hpp"

namespace talvenor::protocol {
namespace {

using codec::MsgpackWriter;
// Appends one value to the bytes.
using Write = std::function<void(std::string&)>;

// Identifiers differ only in their last byte; bytes 6 and 8 carry the version 7 and variant bits.
// uuid(9) is the value that the "text identifier" row spells out as text.
common::Uuid uuid(std::uint8_t n) {
  common::Uuid u;
  u.bytes[0] = 0x01;
  u.bytes[6] = 0x70;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return u;
}

// Fills the attachments and reactions so that the body nests lists and maps. author_kind keeps its
// default, and bytes_of counts on that being written as "user".
model::Message message() {
  model::Message m;
  m.channel = uuid(1);
  m.seq = 42;
  m.id = uuid(2);
  m.author_id = uuid(3);
  m.author_name = "Ada";
  m.body = "see the report at https://example.com/reports/42";
  m.created_at.micros = 1780000000000000;
  model::DriveFile file;
  file.drive = "company";
  file.node_id = uuid(4);
  file.version = uuid(5);
  file.name = "weekly-report.pdf";
  file.size = 482133;
  file.mime = "application/pdf";
  m.attachments.push_back(model::Attachment{file, std::nullopt});
  m.reactions.push_back(model::ReactionSummary{":+1:", 2, {uuid(6), uuid(7)}});
  return m;
}

// {kind: <kind>, data: <data>}.
Write tagged(std::string kind, Write data) {
  // Captures by copy, because the closure runs long after the arguments are gone. The kind always
  // comes before the data here; rows that need another order build the outer map with map_of.
  return [=](std::string& out) {
    MsgpackWriter w(out);
    w.write_map_header(2);
    w.write_str("kind");
    w.write_str(kind);
    w.write_str("data");
    data(out);
  };
}

// Writes the entries in the order given and keeps repeated keys, which a std::map would lose. The
// "data before kind" and "duplicate field" rows depend on this.
Write map_of(std::vector<std::pair<std::string, Write>> entries) {
  return [=](std::string& out) {
    MsgpackWriter w(out);
    w.write_map_header(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
      w.write_str(k);
      v(out);
    }
  };
}

Write str(std::string s) {
  return [=](std::string& out) { MsgpackWriter(out).write_str(s); };
}
Write uint(std::uint64_t v) {
  return [=](std::string& out) { MsgpackWriter(out).write_uint(v); };
}
Write id(std::uint8_t n) {
  return [=](std::string& out) { MsgpackWriter(out).write_uuid(uuid(n)); };
}
// Appends bytes exactly as given, for encodings the writer helpers above don't produce, such as a
// bin where a text is usual or a list header that promises more items than follow.
Write raw(std::string hex) {
  return [=](std::string& out) { out += talvenor::testing::from_hex(hex); };
}
Write message_value() {
  return [=](std::string& out) {
    model::Message m = message();
    MsgpackWriter w(out);
    codec::write_value(w, m);
  };
}
// A map that nests `levels` more maps under an unknown key, for the nesting budget.
Write nested(int levels) {
  // The innermost value is nil, so nested(0) is a bare nil and nested(n) is n maps deep. Inside
  // tagged() the outer map adds one: nested(24) makes 25 containers, just within the kept depth,
  // and nested(25) makes 26.
  return [=](std::string& out) {
    MsgpackWriter w(out);
    for (int i = 0; i < levels; ++i) {
      w.write_map_header(1);
      w.write_str("x");
    }
    w.write_nil();
  };
}

// The name is more than a label: bytes_of alters the bytes of some rows by name, and the second
// test looks rows up by it. Renaming a row can change what it tests.
struct Case {
  const char* name;
  Write body;
};

// Built once and shared by both tests. A new row is picked up by the agreement test without
// further work, but its actual answer is checked only if it is also listed in
// ShapesGiveTheirAnswers.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Shapes read straight from the frame.
      {"message.new", tagged("message.new", map_of({{"message", message_value()}}))},
      {"reaction.add",
       tagged("reaction.add",
              map_of({{"msg_seq", uint(3)}, {"emoji", str(":+1:")}, {"user", id(9)}}))},
      {"text identifier",
       tagged("pin.add",
              map_of({{"msg_seq", uint(3)}, {"by", str("01000000-0000-7000-8000-000000000009")}}))},
      {"role as a unit map",
       tagged("member.join", map_of({{"user", id(1)}, {"role", raw("81 a7 6d616e61676572 c0")}}))},
      {"role as an 8-bit index map",
       tagged("member.join", map_of({{"user", id(1)}, {"role", raw("81 cc01 c0")}}))},
      {"read marker",
       tagged("read", map_of({{"channel", id(1)}, {"seq", uint(9)}, {"mention_count", uint(0)}}))},
      {"file attachment", message_value()},
      {"file", tagged("file", map_of({{"drive", str("company")},
                                      {"node_id", id(4)},
                                      {"version", id(5)},
                                      {"name", str("a.pdf")},
                                      {"size", uint(1)},
                                      {"mime", str("application/pdf")}}))},
      {"unknown field skipped",
       tagged("pin.remove", map_of({{"msg_seq", uint(3)}, {"later", nested(3)}, {"by", id(2)}}))},
      // Shapes only the held reading takes, or that no known kind fits.
      {"data before kind",
       map_of({{"data", map_of({{"msg_seq", uint(3)}, {"by", id(2)}})}, {"kind", str("pin.add")}})},
      {"kind as a unit map", map_of({{"kind", raw("81 a7 70696e2e616464 c0")},
                                     {"data", map_of({{"msg_seq", uint(3)}, {"by", id(2)}})}})},
      {"kind key as bin",
       raw("82 c404 6b696e64 a7 70696e2e616464 a4 64617461 "
           "82 a7 6d73675f736571 03 a2 6279 c410 0100000000007000800000000000000002")},
      {"kind as bin",
       raw("82 a4 6b696e64 c407 70696e2e616464 a4 64617461 "
           "82 a7 6d73675f736571 03 a2 6279 c410 0100000000007000800000000000000002")},
      {"a third entry", map_of({{"kind", str("pin.add")},
                                {"data", map_of({{"msg_seq", uint(3)}, {"by", id(2)}})},
                                {"extra", uint(1)}})},
      {"role as bin",
       tagged("member.join", map_of({{"user", id(1)}, {"role", raw("c407 6d616e61676572")}}))},
      {"role as a bare index", tagged("member.join", map_of({{"user", id(1)}, {"role", uint(1)}}))},
      {"role as a 16-bit index map",
       tagged("member.join", map_of({{"user", id(1)}, {"role", raw("81 cd0001 c0")}}))},
      {"role with an empty unit",
       tagged("member.join", map_of({{"user", id(1)}, {"role", raw("81 a7 6d616e61676572 80")}}))},
      {"author kind as bin", tagged("message.new", map_of({{"message", message_value()}}))},
      {"unknown kind", tagged("poll", map_of({{"question", str("Lunch?")}}))},
      // An attachment keeps an unknown kind whole up to 25 containers deep, its own map included.
      {"unknown kind nested to the kept depth", tagged("poll", nested(24))},
      {"unknown kind nested past the kept depth", tagged("poll", nested(25))},
      {"unknown kind with an extension", tagged("poll", raw("92 d4 01 00 c7 03 02 616263"))},
      {"unknown kind with floats and bins",
       tagged("poll", raw("94 ca 3fc00000 cb 3ff8000000000000 c4 02 0102 d9 01 78"))},
      {"unknown kind with a reserved byte", tagged("poll", raw("91 c1"))},
      {"unknown kind with a list longer than the input", tagged("poll", raw("dd ffffffff 01"))},
      {"unknown kind of invalid UTF-8", tagged("\xff\xfe", map_of({}))},
      {"unknown kind as str8", tagged(std::string(40, 'x'), map_of({}))},
      {"cut short in an unknown kind", tagged("poll", map_of({{"question", str("Lunch?")}}))},
      {"known kind that does not fit", tagged("file", map_of({}))},
      {"kind alone", map_of({{"kind", str("call")}})},
      {"invalid UTF-8 in a text",
       tagged("reaction.add",
              map_of({{"msg_seq", uint(3)}, {"emoji", raw("a2 ff fe")}, {"user", id(9)}}))},
      {"an extension under an unknown key",
       tagged("pin.add",
              map_of({{"msg_seq", uint(3)}, {"later", raw("d4 01 00")}, {"by", id(2)}}))},
      {"duplicate field",
       tagged("pin.add", map_of({{"msg_seq", uint(3)}, {"msg_seq", uint(4)}, {"by", id(2)}}))},
      {"missing field", tagged("pin.add", map_of({{"msg_seq", uint(3)}}))},
      {"deep unknown field",
       tagged("pin.add", map_of({{"msg_seq", uint(3)}, {"later", nested(28)}, {"by", id(2)}}))},
      {"cut short", tagged("pin.add", map_of({{"msg_seq", uint(3)}, {"by", id(2)}}))},
      {"not a map", uint(7)},
  };
  return all;
}

std::string bytes_of(const Case& c) {
  std::string out;
  c.body(out);
  // The prefix matches both "cut short" rows. Dropping the last byte leaves the final value
  // incomplete while the headers before it still promise it: in the pin.add row the identifier
  // ends at 15 of its 16 bytes.
  if (std::string_view(c.name).starts_with("cut short")) out.pop_back();
  if (std::string_view(c.name) == "author kind as bin") {
    // The message's "author_kind": "user" as a bin instead of a text.
    const std::string text = std::string("\xa4user", 5);
    // The search text includes the marker of a four-byte text, so it can't match inside a longer
    // word. The bin header takes two bytes where the text's takes one, so the message grows by a
    // byte. If the text were absent, replace would throw std::out_of_range instead of leaving the
    // row unaltered.
    const auto at = out.find(text);
    out.replace(at, text.size(), std::string("\xc4\x04user", 6));
  }
  return out;
}

// The forms bodies are read in, each also with little of its nesting budget left.
std::vector<codec::FormRules> rule_sets() {
  // Three base rules times five depths give fifteen rule sets. The small budgets matter because
  // the two readings must also agree on where the nesting runs out, not just on bodies that fit.
  std::vector<codec::FormRules> out;
  for (const codec::FormRules* base :
       {&codec::kFrameStream, &codec::kEventStream, &codec::kStoredRow})
    for (std::uint32_t depth : {32u, 8u, 5u, 4u, 3u}) {
      // A copy, so the shared constant keeps its own depth.
      codec::FormRules r = *base;
      r.depth = depth;
      out.push_back(r);
    }
  return out;
}

// Bytes are built once per row and read under every rule set. The check doesn't stop at a
// mismatch, so one run lists each row and depth that disagree.
TEST(BodyReadings, DirectAndHeldReadingsAgree) {
  const std::vector<codec::FormRules> rules = rule_sets();
  for (const Case& c : cases()) {
    const std::string bytes = bytes_of(c);
    for (const auto& r : rules)
      EXPECT_EQ(testing::compare_body_readings(bytes, r), "") << c.name << " at depth " << r.depth;
  }
}

// The table is not vacuous: the shapes meant for each path give the answers the rules say.
TEST(BodyReadings, ShapesGiveTheirAnswers) {
  // Reads a row by name under the event-stream rules alone, with their depth unchanged. The bytes
  // stay in a named local because the reader works on them while decoding.
  auto body = [](const char* name) {
    for (const Case& c : cases())
      if (std::string_view(c.name) == name) {
        const std::string bytes = bytes_of(c);
        codec::MsgpackReader r(bytes, codec::kEventStream);
        return codec::deserialize_msgpack<ChannelEventBody>(r);
      }
    // ADD_FAILURE doesn't leave the lambda, so an error is returned as well; a misspelt name then
    // fails the test instead of passing as some other answer.
    ADD_FAILURE() << name;
    return codec::Result<ChannelEventBody>(std::unexpected(codec::custom_error("no case")));
  };
  struct Want {
    const char* name;
    ChannelEventKind kind;
  };
  // Unknown is a successful reading, not an error: a body that is well-formed MessagePack but
  // doesn't fit its kind, such as a role given as a bare index or a field given twice, still
  // decodes. The rows expected to keep their kind show which unusual shapes are accepted, such as
  // an 8-bit index map where the 16-bit one is not.
  for (const Want& want : {Want{"message.new", ChannelEventKind::MessageNew},
                           Want{"role as a unit map", ChannelEventKind::MemberJoin},
                           Want{"role as an 8-bit index map", ChannelEventKind::MemberJoin},
                           Want{"data before kind", ChannelEventKind::PinAdd},
                           Want{"kind as a unit map", ChannelEventKind::PinAdd},
                           Want{"a third entry", ChannelEventKind::PinAdd},
                           Want{"role as bin", ChannelEventKind::Unknown},
                           Want{"role as a bare index", ChannelEventKind::Unknown},
                           Want{"role as a 16-bit index map", ChannelEventKind::Unknown},
                           Want{"role with an empty unit", ChannelEventKind::Unknown},
                           Want{"author kind as bin", ChannelEventKind::Unknown},
                           Want{"duplicate field", ChannelEventKind::Unknown}}) {
    SCOPED_TRACE(want.name);
    auto got = body(want.name);
    // Checked without stopping, so the remaining rows still run; the guard below keeps a failed
    // result from being dereferenced.
    EXPECT_TRUE(got) << codec::fmt_decode_error(got.error());
    if (got) {
      EXPECT_EQ(got->kind(), want.kind);
    }
  }
  // Missing bytes are different from a shape that doesn't fit: there is no complete value to keep
  // as Unknown, so the error reaches the caller.
  auto cut = body("cut short");
  ASSERT_FALSE(cut);
  EXPECT_EQ(codec::fmt_decode_error(cut.error()),
            "IO error while reading data: failed to fill whole buffer");
}

}  // namespace
}  // namespace talvenor::protocol
