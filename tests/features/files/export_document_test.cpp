/*
 * Checks the JSON document a conversation is exported to, and the limits on collecting one.
 * Messages are made by parsing JSON text instead of filling in fields, so what is exported has
 * been through the decoder. The tests cover key order, unknown attachments, the sort that drops
 * repeated seqs and a byte-for-byte comparison with a golden file, then add single messages to an
 * ExportState that stands right at its limits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "features/files/export.hpp"

namespace talvenor::features::files {
namespace {

// Macros, not constants, because neighbouring string literals are joined at compile time: each use
// closes the raw literal, names the macro and opens the next literal.
#define CH "11111111-1111-4111-8111-111111111111"
#define AU "22222222-2222-4222-8222-222222222222"
#define ND "33333333-3333-4333-8333-333333333333"

// A decoding error fails the test with its reason, but the caller still gets an empty message, so
// no missing value is dereferenced.
model::Message message(std::string_view json) {
  auto m = codec::parse_json_record<model::Message>(json);
  EXPECT_TRUE(m) << (m ? "" : codec::fmt_decode_error(m.error()));
  return m.value_or(model::Message{});
}

// The seq also fills the last twelve digits of the id, padded with zeros: seq 3 gives an id ending
// in 000000000003. Two messages of equal seq therefore share their id too. The body is pasted in
// as it stands, so a quote or backslash in it would have to arrive already escaped. Doubled braces
// are literal ones to fmt.
std::string minimal(std::uint64_t seq, std::string_view body = "hi") {
  return fmt::format(R"({{"channel":")" CH R"(","seq":{},"id":"44444444-4444-4444-8444-{:012}",)"
                     R"("author_id":")" AU R"(","author_kind":"user","body":"{}","attachments":[],)"
                     R"("reactions":[],"pinned":false,"created_at":"2026-12-01T10:00:00Z"}})",
                     seq, seq, body);
}

// Every attachment kind, unknown ones and every card block included.
constexpr std::string_view kEveryAttachment = R"({"channel":")" CH R"(","seq":7,
 "id":"55555555-5555-4555-8555-555555555555","author_id":")" AU R"(","author_kind":"bot",
 "body":"see \"these\"","attachments":[
  {"kind":"file","data":{"drive":"https://drive.example/drive","node_id":")" ND R"(",
   "version":")" ND R"(","name":"a.pdf","size":12,"mime":"application/pdf"}},
  {"kind":"file","data":{"drive":"https://drive.example/drive","node_id":")" ND R"(",
   "version":")" ND R"(","name":"b.png","size":3,"mime":"image/png","thumb":"t","received":true,
   "delete_after":"2027-01-01T00:00:00.5Z"}},
  {"kind":"call","data":{"url":"https://meet.example/r","started_at":"2026-12-01T10:00:00Z"}},
  {"kind":"event","data":{"uid":"u1","title":"Plan","starts_at":"2026-12-02T09:00:00Z",
   "ends_at":"2026-12-02T10:00:00Z","all_day":false,"location":"Room","meet_url":"https://m",
   "organizer":"o@x"}},
  {"kind":"mail","data":{"from":"a@x","from_name":"A","subject":"S","snippet":"sn",
   "sent_at":"2026-12-01T08:00:00.123456Z","eml":{"drive":"d","node_id":")" ND R"(",
   "version":")" ND R"(","name":"m.eml","size":1,"mime":"message/rfc822"}}},
  {"kind":"unfurl","data":{"url":"https://x","title":"T","description":"D","site_name":"X",
   "image":"https://x/i.png"}},
  {"kind":"card","data":{"stripe":"#fff","fallback":"f","blocks":[
   {"type":"header","text":"H"},
   {"type":"text","text":"t","block_id":"b","image":{"src":"s","alt":"a"},
    "button":{"text":"Go","action_id":"go","value":"v","style":"primary","url":"https://u"}},
   {"type":"fields","fields":[{"title":"k","text":"v","wide":true},{"text":"w"}]},
   {"type":"image","image":{"src":"s","alt":"a"},"title":"i"},
   {"type":"context","text":"c","time":"2026-12-01T00:00:00Z"},
   {"type":"divider"},
   {"type":"actions","block_id":"ab","buttons":[{"text":"Stop","style":"danger"}]},
   {"type":"poll","question":"?"}]}},
  {"kind":"hologram","data":{"x":1}}],
 "reactions":[{"emoji":"👍","count":2,"users":[")" AU R"(",")" ND R"("]}],
 "pinned":true,"created_at":"2026-12-01T10:00:00.250Z"})";

// Every optional key of a message.
constexpr std::string_view kEveryKey = R"({"channel":")" CH R"(","seq":9,
 "id":"66666666-6666-4666-8666-666666666666","author_id":")" AU R"(","author_kind":"webhook",
 "author_name":"Hook","client_msg_id":"77777777-7777-4777-8777-777777777777","body":"gone",
 "thread_root_seq":7,"reply_count":0,"last_reply_at":"2026-12-01T11:00:00Z","attachments":[],
 "reactions":[],"pinned":false,"edited_at":"2026-12-01T10:30:00Z",
 "deleted_at":"2026-12-01T10:40:00Z","created_at":"2026-12-01T10:20:00Z"})";

// The ids are fixed and well formed, so the parse results are dereferenced without a check.
// last_seq agrees with the highest seq among the golden file's messages; changing any value here
// changes the golden text.
model::rest::ChannelDetailsView details() {
  model::rest::ChannelDetailsView d;
  d.account_id = *common::parse_uuid(AU);
  d.channel_id = *common::parse_uuid(CH);
  d.last_seq = 9;
  d.label = "general";
  d.member_count = 1;
  return d;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so the golden comparison fails with a difference instead of a crash.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keys are collected in the order the parsed object holds them, so the comparison checks their
// order as well as their presence.
TEST(ExportDocument, TopLevelAndMinimalMessageKeysInByteOrder) {
  const auto text =
      write_export_document(details(), common::Timestamp{0}, {message(minimal(1))});
  auto doc = codec::parse_json_value(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel", "exported_at", "files", "format",
                                            "messages"}));
  EXPECT_EQ(doc->find("files")->as_string(), "Drive references; file contents are not included");
  EXPECT_EQ(doc->find("format")->as_string(), "talvenor-conversation-v1");
  keys.clear();
  for (const auto& [k, v] : doc->find("messages")->as_array().at(0).as_object()) keys.push_back(k);
  // Optional keys without a value are left out, not written as null, while empty lists and a false
  // pinned are still written.
  EXPECT_EQ(keys, (std::vector<std::string>{"attachments", "author_id", "author_kind", "body",
                                            "channel", "created_at", "id", "pinned", "reactions",
                                            "seq"}));
  // The first line break and two-space indent show the pretty form; the document ends at its
  // closing brace, without a newline.
  EXPECT_TRUE(text.starts_with("{\n  \"channel\": {"));
  EXPECT_FALSE(text.ends_with("\n"));
}

// An unknown attachment keeps its kind but loses its data, so the x of hologram is gone. An
// unknown block loses its name as well: poll comes out as the type unknown.
TEST(ExportDocument, UnknownAttachmentAndBlock) {
  const auto v = export_message_values({message(kEveryAttachment)});
  const auto& attachments = v.as_array().at(0).find("attachments")->as_array();
  std::string unknown;
  codec::write_json_value_tree(attachments.back(), unknown);
  EXPECT_EQ(unknown, R"({"kind":"hologram"})");
  // The card is the seventh attachment in the list above, hence index 6; inserting one before it
  // shifts this index.
  const auto& blocks = attachments.at(6).find("data")->find("blocks")->as_array();
  std::string last;
  codec::write_json_value_tree(blocks.back(), last);
  EXPECT_EQ(last, R"({"type":"unknown"})");
}

// The seqs go in as 9, 7, 9. Sorting puts 7 first and keeps the first 9, the message with every
// key, so the body "dup" must not appear in the golden file.
TEST(ExportDocument, MatchesGoldenFile) {
  const auto text = write_export_document(
      details(), *common::parse_rfc3339("2026-12-17T23:00:00Z"),
      sort_export({message(kEveryKey), message(kEveryAttachment), message(minimal(9, "dup"))}));
  // The path is joined as a literal, so the macro has to be defined as a quoted string.
  const std::string golden = TALVENOR_FILES_GOLDEN "/export.json";
  // The temporary stream is closed at the end of this statement, before the file is read back.
  // With the variable set the test thus compares the output with itself and proves nothing: look
  // over the changed file and run again without it.
  if (std::getenv("TALVENOR_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden));
}

// Seqs 3, 1, 3, 2 become 1, 2, 3. Of the two 3s the one given first survives, so the order of
// equal seqs must not be lost before duplicates are dropped.
TEST(ExportDocument, SortKeepsFirstOfEqualSeqs) {
  auto sorted = sort_export({message(minimal(3, "a")), message(minimal(1)),
                             message(minimal(3, "b")), message(minimal(2))});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].seq, 1u);
  EXPECT_EQ(sorted[2].body, "a");
}

// The size of a message counts its compact JSON; the limits are inclusive.
TEST(ExportLimits, MessageCountAndBytes) {
  // With an empty body the compact size is the fixed cost of the message. Each x put into the body
  // later adds exactly one byte, as it needs no escaping.
  const auto one = message(minimal(1, ""));
  std::string compact;
  codec::write_json_record(one, compact);
  struct Case {
    std::size_t held;        // messages already collected
    std::uint64_t bytes;     // their total
    std::size_t body;        // body length of the one added
    bool ok;
  };
  // What the limit leaves beside the empty message. If that took 300 bytes, room would be
  // 67,108,564 of the 67,108,864 bytes in 64 MiB: a total of room plus the empty message just
  // fits, and one x more does not.
  const std::uint64_t room = kExportByteLimit - compact.size();
  for (const Case& c : std::initializer_list<Case>{
           {kExportMessageLimit - 1, 0, 0, true},   // the 100,000th
           {kExportMessageLimit, 0, 0, false},      // the 100,001st
           {0, room, 0, true},                      // exactly 64 MiB
           {0, room, 1, false},                     // one byte more
           {0, 0, room, true},                      // one message of 64 MiB
       }) {
    ExportState state;
    // The count and the total are set by hand and independently, so each limit is reached alone
    // and no 100,000 messages have to be encoded.
    state.messages.resize(c.held);
    state.total_bytes = c.bytes;
    // A fresh copy for each case, since the message is moved into the call below.
    auto m = one;
    m.body.assign(c.body, 'x');
    auto added = export_channel_json(std::move(m), state);
    EXPECT_EQ(added.has_value(), c.ok) << c.held << " " << c.bytes << " " << c.body;
    if (!added) {
      // One text names both limits, so it is the same whichever was exceeded.
      EXPECT_EQ(state::fmt_core_error(added.error()),
                "invalid: conversation exceeds the 100000 message / 64 MiB export limit");
    }
  }
}

}  // namespace
}  // namespace talvenor::features::files
