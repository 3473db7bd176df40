// Apps, commands, webhooks, devices and file uploads.

#include <functional>
#include <map>

#include "model/rest/apps.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/files.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// Runs REST bodies for apps, commands, webhooks, devices and uploads through their JSON readers
// and compares the outcome, as text, with a table. A lookup by record name picks the reader, and
// the shared outcome helper brings the differently typed results to one string form. Most inputs
// are a valid body with one piece replaced, so each row isolates a single rule. The later tests
// check parsed fields, the ticket body and the two output forms of a device's information.
std::string read(std::string_view record, std::string_view input) {
  // The table is built once, on the first call. Its string_view keys are safe to keep because they
  // point at string literals.
  static const std::map<std::string_view, std::function<std::string(std::string_view)>> readers = {
      {"Bot", [](auto in) { return outcome(parse_bot_json(in)); }},
      {"BotList", [](auto in) { return outcome(codec::parse_json_record<BotList>(in)); }},
      {"BotCommand", [](auto in) { return outcome(codec::parse_json_record<BotCommand>(in)); }},
      {"CommandList", [](auto in) { return outcome(codec::parse_json_record<CommandList>(in)); }},
      {"CommandResult", [](auto in) { return outcome(parse_command_result_json(in)); }},
      {"WebhookCreated", [](auto in) { return outcome(parse_webhook_created_json(in)); }},
      {"DeviceList", [](auto in) { return outcome(codec::parse_json_record<DeviceList>(in)); }},
      {"DeviceInfo", [](auto in) { return outcome(read_device_info_json(in)); }},
      {"UploadTicket", [](auto in) { return outcome(parse_upload_ticket_json(in)); }},
      {"DriveUploaded", [](auto in) { return outcome(parse_drive_uploaded_json(in)); }},
      {"DriveFile", [](auto in) { return outcome(parse_drive_file_json(in)); }},
  };
  // at() throws for a record name that is not in the table, so a misspelt row fails the test and
  // cannot pass unnoticed.
  return readers.at(record)(input);
}

// Gives the text of a value tree, so that it can be compared with a literal like the directly
// written form.
std::string written(const codec::JsonValue& v) {
  std::string out;
  codec::write_json_value_tree(v, out);
  return out;
}

// The opening of a Bot in array form: three elements and no closing bracket. Each row appends the
// remaining elements and the bracket itself.
const std::string kBotArray3 = R"(["0191d2a9-0000-7000-8000-0000000000b1","B",[])";
// A complete device in map form. It has no last_seen-like filler for the optional parts, so it
// also shows that those may be absent.
const std::string kDevice =
    R"({"id":"0191d2a6-2a00-7b00-9c00-d00000000001","name":"laptop","platform":"linux",)"
    R"("created_at":"2026-12-01T08:00:00Z","current":true})";
// Has no delete_after. One row adds it as null, which must read the same way as leaving it out.
const std::string kTicket =
    R"({"drive":"https://d.example","upload_url":"https://d.example/u","ticket":"t",)"
    R"("expires_at":"2026-12-16T17:45:00Z"})";
const std::string kUploaded =
    R"({"node_id":"0193c5e0-0000-7000-8000-00000000f010","version_id":"0193c5e0-0000-7000-8000-00000000f011",)"
    R"("name":"a.png","size":10,"mime":"image/png"})";
// Holds just the six required fields. The rows that insert optional ones before the closing brace
// rely on this text having a single brace of that kind.
const std::string kDriveFile =
    R"({"drive":"https://d.example","node_id":"0193c5e0-0000-7000-8000-00000000f010",)"
    R"("version":"0193c5e0-0000-7000-8000-00000000f011","name":"a.png","size":10,"mime":"image/png"})";

// Array forms report the index of the first required element that is missing, not the number
// given. A Bot with three elements says "invalid length 7", because elements 3 to 6 have defaults
// and created_by at index 7 does not. With eight elements it says 8, for the missing creation
// time. By the same rule ["/status"] is a valid BotCommand, while [] fails with length 0.
TEST(AppRecords, ReadingTable) {
  // An empty third column means the read must succeed, otherwise it holds the error text, and the
  // fourth tells where the reader stands. Absent and null are different things: commands and
  // received may be left out but refuse null, while socket_mode, request_url and thumb accept it.
  // A CommandResult needs attachments even when the list is empty, though an unrecognised kind
  // inside it is accepted. A repeated "devices" key is refused as soon as the key is read, before
  // its value.
  const ReadCase cases[] = {
      {"Bot", kBot, ""},
      {"Bot", with(kBot, R"("created_by")", R"("commands":null,"created_by")"),
       "invalid type: null, expected a sequence", "null"},
      {"Bot",
       with(kBot, R"("created_by")", R"("socket_mode":null,"request_url":null,"created_by")"), ""},
      {"Bot", with(kBot, R"("created_by")", R"("socket_mode":"yes","created_by")"),
       R"(invalid type: string "yes", expected a boolean)", R"("yes")"},
      {"Bot", kBotArray3 + "]", "invalid length 7, expected struct Bot with 9 elements", "$"},
      {"Bot", kBotArray3 + R"(,null,[],[],null])",
       "invalid length 7, expected struct Bot with 9 elements", "$"},
      {"Bot", kBotArray3 + R"(,null,[],[],null,"0191d2a4-7000-7a11-8b22-0c33d44e5501"])",
       "invalid length 8, expected struct Bot with 9 elements", "$"},
      {"Bot",
       kBotArray3 +
           R"(,null,[],[],null,"0191d2a4-7000-7a11-8b22-0c33d44e5501","2025-02-03T10:00:00Z"])",
       ""},
      {"Bot", R"(["0191d2a9-0000-7000-8000-0000000000b1"])",
       "invalid length 1, expected struct Bot with 9 elements", "$"},
      {"Bot",
       with(kBot, R"("created_by")",
            R"("events":["app_mention",{"app_mention":null}],"created_by")"),
       ""},
      {"Bot", with(kBot, R"("created_by")", R"("events":["App_mention"],"created_by")"),
       "unknown variant `App_mention`, expected one of `message`, `app_mention`, `reaction_added`, "
       "`member_joined_channel`",
       R"("App_mention")"},
      {"BotList",
       R"({"bots":[)" + kBot + "," +
           with(kBot, R"("created_by")", R"("events":["typing"],"created_by")") + "]}",
       "unknown variant `typing`, expected one of `message`, `app_mention`, `reaction_added`, "
       "`member_joined_channel`",
       R"("typing")"},
      {"BotCommand", R"(["/status"])", ""},
      {"BotCommand", "[]", "invalid length 0, expected struct BotCommand with 3 elements", "$"},
      {"BotCommand", R"({"usage_hint":"<x>","description":"d","command":"/x"})", ""},
      {"CommandList",
       R"({"commands":[["/x",null,null,"0191d2a9-0000-7000-8000-0000000000b1","B",[]]]})", ""},
      {"CommandList", R"({"commands":[["/x",null,null]]})",
       "invalid length 3, expected struct CommandInfo with 6 elements", "null"},
      {"CommandResult", R"({"body":"ok","attachments":[],"in_channel":true})", ""},
      {"CommandResult", R"({"body":"ok","in_channel":true})", "missing field `attachments`", "$"},
      {"CommandResult", R"({"body":"ok","attachments":[]})", "missing field `in_channel`", "$"},
      {"CommandResult",
       R"({"body":"ok","attachments":[{"kind":"vote","data":[1]}],"in_channel":false})", ""},
      {"WebhookCreated", R"({"webhook":)" + kWebhook + R"(,"url":"u","slack_url":"s"})", ""},
      {"WebhookCreated",
       R"({"webhook":)" +
           with(kWebhook, R"("channel":"0191d2a5-1000-7000-8000-00000000c001",)", "") +
           R"(,"url":"u","slack_url":"s"})",
       "missing field `channel`", R"(00:00Z")"},
      {"DeviceList", R"({"devices":[)" + kDevice + "]}", ""},
      {"DeviceList", R"({"devices":[)" + with(kDevice, R"("linux")", R"("Linux")") + "]}",
       "unknown variant `Linux`, expected one of `macos`, `windows`, `linux`, `ios`, `android`, "
       "`web`",
       R"("Linux")"},
      {"DeviceList",
       R"({"devices":[["0191d2a6-2a00-7b00-9c00-d00000000001","laptop","web",null,"2026-12-01T08:00:00Z",null]]})",
       "invalid length 6, expected struct Device with 7 elements", "null"},
      {"DeviceList", R"({"devices":[],"devices":[]})", "duplicate field `devices`",
       R"([],"devices")"},
      {"DeviceInfo", R"({"name":"n","platform":"linux"})", ""},
      {"DeviceInfo", R"({"name":"n","platform":"linux","client_version":null,"push_token":null})",
       ""},
      {"DeviceInfo", R"(["n"])", "invalid length 1, expected struct DeviceInfo with 5 elements",
       "$"},
      {"UploadTicket", kTicket, ""},
      {"UploadTicket", with(kTicket, "}", R"(,"delete_after":null})"), ""},
      {"UploadTicket", with(kTicket, R"(,"expires_at":"2026-12-16T17:45:00Z")", ""),
       "missing field `expires_at`", "$"},
      {"DriveUploaded", kUploaded, ""},
      {"DriveUploaded", with(kUploaded, R"("size":10)", R"("size":-1)"),
       "invalid value: integer `-1`, expected u64", "-1"},
      {"DriveFile", kDriveFile, ""},
      {"DriveFile", with(kDriveFile, "}", R"(,"thumb":null,"received":true,"delete_after":null})"),
       ""},
      {"DriveFile", with(kDriveFile, "}", R"(,"received":null})"),
       "invalid type: null, expected a boolean", "null"},
      {"DriveFile", with(kDriveFile, R"(,"mime":"image/png")", ""), "missing field `mime`", "$"},
  };
  for (const auto& c : cases) {
    // Success and failure are compared as one string, and the record and input are printed because
    // many rows share a record name.
    EXPECT_EQ(read(c.record, c.input), expected_text(c)) << c.record << ": " << c.input;
  }
}

// A container of the wrong kind is a fault seen in its opening bracket, so the reader stands just
// past it.
TEST(AppRecords, WrongKindOfContainerStandsPastTheBracket) {
  // The value is {} where a list belongs. The position ends at the opening brace, so the reader
  // must refuse the map without reading on to its end.
  const ReadCase c{"Bot", with(kBot, R"("created_by")", R"("events":{},"created_by")"),
                   "invalid type: map, expected a sequence", R"("events":{)"};
  EXPECT_EQ(read(c.record, c.input), expected_text(c));
}

TEST(AppRecords, BotDefaultsAndEvents) {
  // kBot leaves out all four of the fields checked here, so they must come back as empty lists and
  // empty optionals.
  auto bot = parse_bot_json(kBot);
  ASSERT_TRUE(bot) << outcome(bot);
  EXPECT_TRUE(bot->commands.empty());
  EXPECT_TRUE(bot->events.empty());
  EXPECT_FALSE(bot->socket_mode);
  EXPECT_FALSE(bot->request_url);

  // An event may be a plain name or a single-entry map with null, and both may be mixed in one
  // list. The order of arrival is kept.
  auto events = parse_bot_json(with(
      kBot, R"("created_by")",
      R"("events":["message",{"app_mention":null},"reaction_added","member_joined_channel"],"created_by")"));
  ASSERT_TRUE(events) << outcome(events);
  EXPECT_EQ(events->events, (std::vector{BotEvent::Message, BotEvent::AppMention,
                                         BotEvent::ReactionAdded, BotEvent::MemberJoinedChannel}));
  EXPECT_EQ(*bot_event_from_str("reaction_added"), BotEvent::ReactionAdded);
  // The lookup by name is case sensitive and gives the same message as the JSON reader, so the two
  // must change together.
  EXPECT_EQ(
      bot_event_from_str("Message").error().message,
      "unknown variant `Message`, expected one of `message`, `app_mention`, `reaction_added`, "
      "`member_joined_channel`");
  EXPECT_EQ(*device_platform_from_str("android"), DevicePlatform::Android);
}

TEST(AppRecords, FileTicketBody) {
  // Empty strings and a zero size are still written, so the body has the same three keys for each
  // input.
  EXPECT_EQ(encode_file_ticket_body("", 0, ""), R"({"name":"","size":0,"mime":""})");
  // The size is 2^64 - 1, the largest u64, and must appear with all its digits. The quotes in the
  // name must be escaped.
  EXPECT_EQ(encode_file_ticket_body("plan \"v2\".pdf", 18446744073709551615u, "application/pdf"),
            R"({"name":"plan \"v2\".pdf","size":18446744073709551615,"mime":"application/pdf"})");
}

TEST(AppRecords, DeviceInfoAsTextAndAsValue) {
  // Only the two required fields are set, so the output must hold no keys for the three optional
  // ones.
  DeviceInfo bare{.name = "alice-thinkpad", .platform = DevicePlatform::Linux};
  std::string text;
  write_device_info_json(bare, text);
  EXPECT_EQ(text, R"({"name":"alice-thinkpad","platform":"linux"})");

  // Sets only the last optional field, to show that skipped fields before it leave neither a null
  // nor a stray comma.
  DeviceInfo push_only = bare;
  push_only.push_token = "tok";
  // The same string is used for each write, so it is cleared to keep the previous body out of the
  // next comparison.
  text.clear();
  write_device_info_json(push_only, text);
  EXPECT_EQ(text, R"({"name":"alice-thinkpad","platform":"linux","push_token":"tok"})");

  DeviceInfo full{.name = "n",
                  .platform = DevicePlatform::Web,
                  .client_version = "0.1.0",
                  .push_public_key = "pk",
                  .push_token = "tok"};
  text.clear();
  write_device_info_json(full, text);
  EXPECT_EQ(
      text,
      R"({"name":"n","platform":"web","client_version":"0.1.0","push_public_key":"pk","push_token":"tok"})");
  // The value form lists its keys alphabetically, client_version first, while the text form above
  // keeps name and platform in front. Code that compares the two as strings would see a difference
  // although the contents match.
  EXPECT_EQ(
      written(device_info_to_value(full)),
      R"({"client_version":"0.1.0","name":"n","platform":"web","push_public_key":"pk","push_token":"tok"})");
  EXPECT_EQ(written(device_info_to_value(bare)), R"({"name":"alice-thinkpad","platform":"linux"})");

  // text still holds the full record from the last write, so this reads back all five fields.
  auto back = read_device_info_json(text);
  ASSERT_TRUE(back) << outcome(back);
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace talvenor::model::rest
