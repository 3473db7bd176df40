// The golden vectors of tests/vectors/records.json: bytes made by @msgpack/msgpack, with the value
// each reader must give (or its error text) and the bytes our writers must produce for it.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "canonical.hpp"
#include "model/attachment.hpp"
#include "model/card.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "model/user.hpp"
#include "support/hex.hpp"

namespace talvenor::model {
namespace {

namespace json = boost::json;
using codec::DecodedValue;
using codec::MsgpackReader;
using codec::MsgpackWriter;
using talvenor::testing::from_hex;
using talvenor::testing::to_hex;



// What a reader gave: the canonical value and the bytes our writer makes of it, or the error.
struct Outcome {
  // Tells which fields count: value and written are filled only when this is true, error only when
  // it is false.
  bool ok = false;
  json::value value;
  std::string written;
  std::string error;
};

// Turns a typed result into an untyped Outcome, so that runners for different records can share
// one table. The writer is passed in because some records have a serializer of their own.
template <class T, class Write>
Outcome outcome(const codec::Result<T>& r, Write&& write) {
  Outcome o;
  // A failed read returns before canon and the writer run, since there is no value to give them.
  if (!r) {
    o.error = codec::fmt_decode_error(r.error());
    return o;
  }
  o.ok = true;
  o.value = testing::canon(*r);
  // The writer appends to o.written through a reference, so it has to be created after o and
  // finish before o is returned.
  MsgpackWriter w(o.written);
  write(*r, w);
  return o;
}

// The generic lambda lets one writer serve each record that codec::write_value can handle.
auto generic_writer() {
  return [](const auto& v, MsgpackWriter& w) { codec::write_value(w, v); };
}

// Reads straight from MessagePack and insists the reader stops at the value's end.
template <class T, class Read>
codec::Result<T> direct(const std::string& bytes, Read&& read) {
  MsgpackReader r(bytes);
  auto out = read(r);
  // Leftover bytes are checked only after a successful read, because a failed reader may stop in
  // the middle of the value. The failure is recorded and the result still returned, so the
  // caller's comparison runs too.
  if (out && r.remaining() != 0) ADD_FAILURE() << r.remaining() << " bytes left after the value";
  return out;
}

// Decodes the bytes to a value tree first and then reads the record from the tree, the path taken
// by data that has been buffered. The result must own its contents, because v is gone once this
// returns.
template <class T, class Read>
codec::Result<T> buffered(const std::string& bytes, Read&& read) {
  MsgpackReader r(bytes);
  DecodedValue v;
  // Malformed bytes fail here, before the record reader runs, and the error goes out in the same
  // form as the reader's own.
  if (auto s = r.read_decoded(v); !s) return std::unexpected(s.error());
  return read(v);
}

// Covers records whose MessagePack reader and writer are both reached through the generic codec
// templates.
template <class T>
Outcome direct_generic(const std::string& bytes) {
  return outcome(
      direct<T>(bytes, [](MsgpackReader& r) { return codec::deserialize_msgpack<T>(r); }),
      generic_writer());
}

using Runner = std::function<Outcome(const std::string& bytes)>;

// Maps "record/form" from the vector file to a function that reads and rewrites the bytes. The
// "msgpack" form reads straight from the stream and "decoded" goes through the value tree, so one
// record can have two entries whose error texts are checked separately. A new record or form in
// the vectors needs an entry here, or its cases fail.
const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> table = {
      {"Channel/msgpack", direct_generic<Channel>},
      {"Channel/decoded",
       [](const std::string& b) {
         return outcome(buffered<Channel>(b, channel_from_decoded), generic_writer());
       }},
      {"Membership/msgpack", direct_generic<Membership>},
      {"Membership/decoded",
       [](const std::string& b) {
         return outcome(buffered<Membership>(b, membership_from_decoded), generic_writer());
       }},
      {"User/msgpack",
       [](const std::string& b) {
         // Both User entries write with serialize_user_msgpack and not the generic writer, so the
         // expected bytes test that function.
         return outcome(
             direct<User>(b, [](MsgpackReader& r) { return codec::deserialize_msgpack<User>(r); }),
             [](const User& u, MsgpackWriter& w) { serialize_user_msgpack(u, w); });
       }},
      {"User/decoded",
       [](const std::string& b) {
         return outcome(buffered<User>(b, user_from_decoded),
                        [](const User& u, MsgpackWriter& w) { serialize_user_msgpack(u, w); });
       }},
      {"UserStatus/msgpack",
       [](const std::string& b) {
         // The reader gives an optional status, so an absent status is a value to compare and not
         // an error.
         return outcome(direct<std::optional<UserStatus>>(b, deserialize_user_status_msgpack),
                        generic_writer());
       }},
      {"PresenceState/msgpack",
       [](const std::string& b) {
         return outcome(direct<PresenceState>(b, deserialize_presence_state_msgpack),
                        generic_writer());
       }},
      {"Prefs/msgpack", direct_generic<Prefs>},
      {"Prefs/decoded",
       [](const std::string& b) {
         return outcome(buffered<Prefs>(b, prefs_from_decoded), generic_writer());
       }},
      {"DriveFile/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<DriveFile>(b, read_drive_file),
             [](const DriveFile& f, MsgpackWriter& w) { serialize_drive_file_msgpack(f, w); });
       }},
      {"CallCard/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<CallCard>(b, read_call_card),
             [](const CallCard& c, MsgpackWriter& w) { serialize_call_card_msgpack(c, w); });
       }},
      {"EventCard/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<EventCard>(b, read_event_card),
             [](const EventCard& c, MsgpackWriter& w) { serialize_event_card_msgpack(c, w); });
       }},
      {"MailCard/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<MailCard>(b, read_mail_card),
             [](const MailCard& c, MsgpackWriter& w) { serialize_mail_card_msgpack(c, w); });
       }},
      {"LinkPreview/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<LinkPreview>(b, read_link_preview),
             [](const LinkPreview& p, MsgpackWriter& w) { serialize_link_preview_msgpack(p, w); });
       }},
      {"MessageCard/decoded",
       [](const std::string& b) {
         return outcome(buffered<MessageCard>(b, read_message_card),
                        [](const MessageCard& c, MsgpackWriter& w) { write_message_card(c, w); });
       }},
      {"CardBlock/decoded",
       [](const std::string& b) {
         return outcome(buffered<CardBlock>(b, read_card_block),
                        [](const CardBlock& c, MsgpackWriter& w) { write_card_block(c, w); });
       }},
      {"Attachment/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<Attachment>(b,
                                  [](const DecodedValue& v) { return attachment_from_decoded(v); }),
             [](const Attachment& a, MsgpackWriter& w) { serialize_attachment_msgpack(a, w); });
       }},
      {"AttachmentList/msgpack",
       [](const std::string& b) {
         // The plain list is written by its own serializer, while the optional list below goes
         // through the generic writer, so both ways of writing attachments are covered.
         return outcome(
             direct<std::vector<Attachment>>(b, read_attachment_msgpack),
             [](const auto& l, MsgpackWriter& w) { serialize_attachment_list_msgpack(l, w); });
       }},
      {"AttachmentList/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<std::vector<Attachment>>(b, attachments_from_decoded),
             [](const auto& l, MsgpackWriter& w) { serialize_attachment_list_msgpack(l, w); });
       }},
      {"OptAttachmentList/msgpack",
       [](const std::string& b) {
         return outcome(
             direct<std::optional<std::vector<Attachment>>>(b, read_opt_attachments_msgpack),
             generic_writer());
       }},
      {"Message/msgpack", direct_generic<Message>},
      {"Message/decoded",
       [](const std::string& b) {
         return outcome(
             buffered<Message>(b, [](const DecodedValue& v) { return message_from_decoded(v); }),
             generic_writer());
       }},
  };
  return table;
}

json::value load_vectors() {
  // The source directory is a compile-time macro, so the test does not depend on the directory it
  // is run from. If the file cannot be opened the text stays empty and json::parse throws, which
  // fails the test.
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/vectors/records.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(RecordVectors, EveryCaseReadsAndWritesAsTheScriptSays) {
  // The loop below holds references into this document, so it must stay alive until the loop ends.
  const json::value doc = load_vectors();
  const auto& cases = doc.at("cases").as_array();
  // Guards against a cut-down vector file, which would otherwise pass with few cases or none.
  ASSERT_GT(cases.size(), 400u);
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    const std::string name = json::value_to<std::string>(c.at("name"));
    // Builds the table key, for example "User" and "decoded" give "User/decoded".
    const std::string key = json::value_to<std::string>(c.at("record")) + "/" +
                            json::value_to<std::string>(c.at("form"));
    SCOPED_TRACE(key + " | " + name);
    auto runner = runners().find(key);
    if (runner == runners().end()) {
      // A case without a runner is a failure, not a skip, but the remaining cases still run.
      ADD_FAILURE() << "no reader for " << key;
      continue;
    }
    const std::string bytes = from_hex(json::value_to<std::string>(c.at("hex")));
    Outcome got = runner->second(bytes);
    // An "error" member means the read must fail with exactly that text. If it succeeds, the value
    // read is printed and the text comparison is left out, as there is no error to compare.
    if (c.contains("error")) {
      EXPECT_FALSE(got.ok) << "read " << json::serialize(got.value);
      if (!got.ok) {
        EXPECT_EQ(got.error, json::value_to<std::string>(c.at("error")));
      }
      continue;
    }
    if (!got.ok) {
      ADD_FAILURE() << got.error;
      continue;
    }
    EXPECT_EQ(got.value, c.at("value")) << json::serialize(got.value);
    // Only cases with "written" fix the output bytes. They are compared as hex so that a mismatch
    // can be read in the log, and they may differ from the input, since the writer has its own
    // choice of form.
    if (c.contains("written")) {
      EXPECT_EQ(to_hex(got.written), json::value_to<std::string>(c.at("written")));
    }
  }
}

}  // namespace
}  // namespace talvenor::model
