// The app records on their own: the names and bodies that go to the service, the views the page
// gets (their keys in order), and the order in which a channel's commands are offered.

#include <gtest/gtest.h>

#include "features/apps/commands.hpp"
#include "features/apps/records.hpp"
#include "features/messages/app_commands.hpp"
#include "state/core_error.hpp"

namespace talvenor::features::apps {
namespace {

TEST(AppRecords, ApiUrlHasOneSlashBeforeItsPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://c.x//", "https://c.x/api/slack/"},
      {"https://c.x", "https://c.x/api/slack/"},
      {"https://c.x/base/", "https://c.x/base/api/slack/"},
      {"", "/api/slack/"},
  };
  for (auto [base, url] : cases) EXPECT_EQ(bot_api_url_for(base), url) << base;
}

// Event names match exactly: a trailing space or a capital letter makes them unknown. Order and
// duplicates survive, and the first unknown name ends the parse, so "Message" is reported and
// "nope" is not.
TEST(AppRecords, EventTextsAreExact) {
  struct Case {
    std::vector<std::string> texts;
    std::string outcome;  // the event names read, or the error's text
  };
  const Case cases[] = {
      {{}, ""},
      {{"message", "message", "member_joined_channel"}, "message message member_joined_channel"},
      {{"message "}, "invalid: unknown event message "},
      {{"app_mention", "Message", "nope"}, "invalid: unknown event Message"},
  };
  for (const Case& c : cases) {
    auto events = parse_bot_events(c.texts);
    std::string got;
    if (!events) {
      got = state::fmt_core_error(events.error());
      // The page tells errors apart by this code, so it is checked apart from the text.
      EXPECT_EQ(state::to_ipc_error(events.error()).code, "VALIDATION_ERROR");
    } else {
      for (auto e : *events) got += (got.empty() ? "" : " ") + std::string(bot_event_name(e));
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(AppRecords, BodiesLeaveOutWhatIsNotSent) {
  // The request URL here is two blanks. A blank URL, empty commands and empty events are left out
  // of the body, while channels and socket_mode are written even when empty or false.
  AppSettings s{"x", {}, "  ", {}, {}, false};
  EXPECT_EQ(bot_settings_body(s, {}), R"({"name":"x","channels":[],"socket_mode":false})");
  // A URL with content is sent with its surrounding blanks; the blank test decides whether to send
  // it and does not trim it.
  s.request_url = " https://a.example.test/x ";
  s.commands = {{"/go", std::nullopt, "[env]"}};
  EXPECT_EQ(bot_settings_body(s, {model::rest::BotEvent::Message, model::rest::BotEvent::Message}),
            R"({"name":"x","channels":[],"request_url":" https://a.example.test/x ",)"
            R"("commands":[{"command":"/go","usage_hint":"[env]"}],)"
            R"("events":["message","message"],"socket_mode":false})");
  // A no-break space counts as blank too, so the URL is left out just as for nullopt below.
  EXPECT_EQ(new_bot_body("x", "\u00a0"), R"({"name":"x","channels":[]})");
  EXPECT_EQ(new_bot_body(" x", std::nullopt), R"({"name":" x","channels":[]})");
  // Unlike a blank URL, an empty manifest is still sent, which leaves the verdict to the service.
  EXPECT_EQ(manifest_body(""), R"({"manifest":""})");
}

TEST(AppRecords, ViewsWriteTheirKeysInOrder) {
  model::rest::Bot bot;
  // Sets the last byte, so the id in the expected text ends in 1 and is visibly this bot's own.
  bot.id.bytes[15] = 1;
  bot.name = "B";
  bot.commands = {{"/a", std::nullopt, std::nullopt}};
  bot.events = {model::rest::BotEvent::AppMention};
  std::string out;
  codec::write_json_record(app_created_from_bot({bot, "xapp-1", "s3"}, "https://c.x/api/slack/"),
                           out);
  // The page gets camelCase keys (socketMode), the service snake_case ones (socket_mode in the
  // bodies above). Absent optionals, such as the command's description, leave no key, and the
  // unset creation time prints as the epoch.
  EXPECT_EQ(out, R"({"app":{"id":"00000000-0000-0000-0000-000000000001","settings":{"name":"B",)"
                 R"("channels":[],"commands":[{"command":"/a"}],"events":["app_mention"],)"
                 R"("socketMode":false},"createdAt":"1970-01-01T00:00:00Z"},"token":"xapp-1",)"
                 R"("signingSecret":"s3","apiUrl":"https://c.x/api/slack/"})");

  model::rest::WebhookCreated made;
  made.webhook.name = "ci";
  // Set to something other than zero although the view has no key for the creator: the expected
  // text shows that it is not passed on.
  made.webhook.created_by.bytes[0] = 9;
  made.url = "https://h/1";
  made.slack_url = "https://h/1/slack";
  // The first record is still in the string and must not mix with the second.
  out.clear();
  codec::write_json_record(webhook_created_view(made), out);
  EXPECT_EQ(out, R"({"webhook":{"id":"00000000-0000-0000-0000-000000000000",)"
                 R"("channelId":"00000000-0000-0000-0000-000000000000","name":"ci",)"
                 R"("createdAt":"1970-01-01T00:00:00Z"},"slackUrl":"https://h/1/slack",)"
                 R"("url":"https://h/1"})");
}

TEST(AppRecords, CommandsOfAChannelSortByTheirBytes) {
  common::Uuid here, elsewhere;
  here.bytes[0] = 1;
  elsewhere.bytes[0] = 2;
  // Builds a row with just the fields that matter here: command, app name and channels.
  auto info = [&](std::string command, std::string app, std::vector<common::Uuid> channels) {
    return model::rest::CommandInfo{std::move(command), std::nullopt,       std::nullopt, {},
                                    std::move(app),     std::move(channels)};
  };
  // Rows without `here` among their channels drop out: "/c" is elsewhere and "/d" is nowhere. The
  // rest sort by bytes, so "/B" (0x42) comes before "/a" (0x61) and "/a" before its extension
  // "/ab". Equal commands sort by app name, A before Z.
  auto rows = messages::channel_commands(
      {info("/ab", "A", {here}), info("/a", "A", {elsewhere, here}), info("/B", "A", {here}),
       info("/a", "Z", {here}), info("/c", "A", {elsewhere}), info("/d", "A", {})},
      here);
  std::string got;
  for (const auto& r : rows) got += r.command + ":" + r.app_name + " ";
  EXPECT_EQ(got, "/B:A /a:A /a:Z /ab:A ");
  std::string out;
  // A row without description and hint writes neither key.
  codec::write_json_record(rows[0], out);
  EXPECT_EQ(out, R"({"command":"/B","appName":"A"})");
}

}  // namespace
}  // namespace talvenor::features::apps
