// One realistic answer per endpoint family: each reads, and what the writer makes of it reads back
// as the same record.

#include <functional>

#include "model/rest/apps.hpp"
#include "model/rest/channels.hpp"
#include "model/rest/devices.hpp"
#include "model/rest/files.hpp"
#include "model/rest/messages.hpp"
#include "model/rest/people.hpp"
#include "support.hpp"

namespace talvenor::model::rest {
namespace {

using namespace testing;

// Reads the fixture with `parse`, writes it, reads the text again and writes that; "" when the
// text reads back and both writes agree. (An attachment of unknown kind holds the value it came
// with, which JSON does not carry, so records are compared from the written text on.)
template <class T, class Parse>
std::string round_trip(std::string_view fixture, Parse parse) {
  // The first read shows that the fixture fits the record. Each failing step returns a text with
  // its own prefix, so the test output tells which step broke.
  auto first = parse(read_fixture(fixture));
  if (!first) return "read: " + codec::fmt_decode_error(first.error());
  std::string text;
  codec::write_json_record(*first, text);
  auto second = parse(text);
  // The written text is added to the message because the fault may lie in it and it is in no
  // fixture file.
  if (!second) return "read back: " + codec::fmt_decode_error(second.error()) + " in " + text;
  std::string again;
  codec::write_json_record(*second, again);
  // Comparing the two writes catches a value that reads back but changes form each time it is
  // written. It cannot catch a field that the first write dropped, since both texts would then
  // lack it; ContentsAsGiven below checks chosen values for that reason.
  if (again != text) return "written twice differs: " + again;
  auto third = parse(again);
  // Sets the second record against the third and leaves the first out, because an attachment of
  // unknown kind in the first may hold more than its text carries. A failed third read is reported
  // under the same prefix as a difference.
  if (!third || !(*third == *second)) return "read back differs: " + again;
  return "";
}

// Wraps the generic parser in a lambda so that it can be passed as the parse argument of
// round_trip. It serves the records below that are read without a parse function of their own.
template <class T>
auto generic() {
  return [](std::string_view in) { return codec::parse_json_record<T>(in); };
}

TEST(Fixtures, EveryFamilyReadsAndWritesBack) {
  // Each entry hides its record type behind a std::function that takes nothing and returns a
  // string, which lets different records share one array. Nothing is read while the array is
  // built; a fixture is opened only when its entry is called in the loop at the end.
  const std::pair<std::string_view, std::function<std::string()>> cases[] = {
      {"me", [] { return round_trip<Me>("me.json", [](auto in) { return parse_me_json(in); }); }},
      {"user",
       [] { return round_trip<User>("user.json", [](auto in) { return parse_user_json(in); }); }},
      {"users",
       [] {
         // The lambda around the parse function lets the call convert its argument and, unlike a
         // bare function name, would still work if the function were overloaded.
         return round_trip<UserList>("users_page.json",
                                     [](auto in) { return parse_user_list_json(in); });
       }},
      {"groups",
       [] {
         return round_trip<UserGroupList>("user_groups.json",
                                          [](auto in) { return parse_user_group_list_json(in); });
       }},
      {"channels",
       [] {
         return round_trip<MyChannelList>("channels.json",
                                          [](auto in) { return parse_my_channel_list_json(in); });
       }},
      {"my channel",
       [] {
         // Needs both a channel and a membership in the fixture, since MyChannel refuses a missing
         // or null membership.
         return round_trip<MyChannel>("my_channel.json",
                                      [](auto in) { return parse_my_channel_json(in); });
       }},
      {"channel view",
       [] {
         // The looser relative of the entry above: a ChannelView also reads without a membership,
         // so the two need separate fixtures.
         return round_trip<ChannelView>("channel_view.json",
                                        [](auto in) { return parse_channel_view_json(in); });
       }},
      {"browse",
       [] {
         return round_trip<ChannelList>("channels_browse.json",
                                        [](auto in) { return parse_channel_list_json(in); });
       }},
      {"members",
       [] {
         return round_trip<ChannelMemberList>(
             "channel_members.json", [](auto in) { return parse_channel_member_list_json(in); });
       }},
      {"messages",
       [] {
         // Messages are where attachments come in, the case for which round_trip compares from the
         // written text on.
         return round_trip<MessagePage>("messages_page.json",
                                        [](auto in) { return parse_message_page_json(in); });
       }},
      {"threads",
       [] {
         return round_trip<ThreadPage>("thread_page.json",
                                       [](auto in) { return parse_thread_page_json(in); });
       }},
      {"saved",
       [] {
         return round_trip<SavedItemList>("saved_items.json",
                                          [](auto in) { return parse_saved_item_list_json(in); });
       }},
      {"followed",
       [] {
         return round_trip<FollowedThreadList>(
             "followed_threads.json", [](auto in) { return parse_followed_thread_list_json(in); });
       }},
      {"pins",
       [] {
         return round_trip<PinList>("pins.json", [](auto in) { return parse_pin_list_json(in); });
       }},
      {"search",
       [] {
         // Hits carry whole messages, so a change to the message reader or writer can break this
         // entry as well as the message pages.
         return round_trip<SearchResults>("search_results.json",
                                          [](auto in) { return parse_search_results_json(in); });
       }},
      {"bots", [] { return round_trip<BotList>("bots.json", generic<BotList>()); }},
      {"bot",
       [] { return round_trip<Bot>("bot.json", [](auto in) { return parse_bot_json(in); }); }},
      {"bot created",
       [] { return round_trip<BotCreated>("bot_created.json", generic<BotCreated>()); }},
      {"commands", [] { return round_trip<CommandList>("commands.json", generic<CommandList>()); }},
      {"command result",
       [] {
         return round_trip<CommandResult>("command_result.json",
                                          [](auto in) { return parse_command_result_json(in); });
       }},
      {"webhooks", [] { return round_trip<WebhookList>("webhooks.json", generic<WebhookList>()); }},
      {"webhook created",
       [] {
         return round_trip<WebhookCreated>("webhook_created.json",
                                           [](auto in) { return parse_webhook_created_json(in); });
       }},
      {"devices", [] { return round_trip<DeviceList>("devices.json", generic<DeviceList>()); }},
      {"upload ticket",
       [] {
         // Read through its own parse function, like the two drive entries that follow.
         return round_trip<UploadTicket>("upload_ticket.json",
                                         [](auto in) { return parse_upload_ticket_json(in); });
       }},
      {"drive uploaded",
       [] {
         return round_trip<DriveUploaded>("drive_uploaded.json",
                                          [](auto in) { return parse_drive_uploaded_json(in); });
       }},
      {"drive file",
       [] {
         return round_trip<DriveFile>("drive_file.json",
                                      [](auto in) { return parse_drive_file_json(in); });
       }},
  };
  for (const auto& [family, check] : cases) {
    // An empty string means that all steps agreed. Any other text is printed with the family name,
    // and the loop goes on to the next family.
    EXPECT_EQ(check(), "") << family;
  }
}

// Round trips prove only that reading and writing agree with each other. These checks tie chosen
// fields to literal values, so a field read wrongly in a consistent way still fails. They depend
// on the order of entries in the fixtures, so reordering a fixture means changing the indexes
// here.
TEST(Fixtures, ContentsAsGiven) {
  auto page = parse_message_page_json(read_fixture("messages_page.json"));
  ASSERT_TRUE(page) << outcome(page);
  // Has to be an ASSERT: the lines below index messages 0 to 2 with [], which does not check
  // bounds.
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_TRUE(page->has_more_before);
  EXPECT_EQ(page->messages[0].attachments.size(), 3u);
  // at() throws when there are fewer than two reactions, which fails the test instead of reading
  // past the end.
  EXPECT_EQ(page->messages[0].reactions.at(1).emoji, ":rocket:");
  EXPECT_EQ(page->messages[1].author_kind, AuthorKind::Bot);
  // Timestamps count microseconds since the Unix epoch, so this is 1797411900 whole seconds with a
  // fraction of zero.
  EXPECT_EQ(page->messages[1].created_at, common::Timestamp{1797411900000000});
  EXPECT_EQ(page->messages[2].seq, 1872u);

  auto users = parse_user_list_json(read_fixture("users_page.json"));
  ASSERT_TRUE(users) << outcome(users);
  EXPECT_EQ(users->users.size(), 4u);
  // The quotes are escaped in the JSON and must come out as plain quote characters in the name.
  EXPECT_EQ(users->users[3].display_name, "Dave \"DJ\" Jones");
  EXPECT_FALSE(users->users[3].enabled);
  // The cursor has to come through character by character, with =, + and / left as they are.
  EXPECT_EQ(users->next_cursor, "dXNlcjoweDE5MWQyYTQ=+/");

  auto saved = parse_saved_item_list_json(read_fixture("saved_items.json"));
  ASSERT_TRUE(saved) << outcome(saved);
  // The first saved item has its message and the second lacks it, so both states of the optional
  // are covered; the third does the same for an unset remind_at.
  EXPECT_TRUE(saved->items[0].message);
  EXPECT_FALSE(saved->items[1].message);
  EXPECT_FALSE(saved->items[2].remind_at);

  auto bots = codec::parse_json_record<BotList>(read_fixture("bots.json"));
  ASSERT_TRUE(bots) << outcome(bots);
  EXPECT_EQ(bots->bots[0].commands.size(), 3u);
  EXPECT_EQ(bots->bots[0].events.at(1), BotEvent::AppMention);
  // A bot without commands yields an empty list, in contrast to the first bot with three.
  EXPECT_TRUE(bots->bots[1].commands.empty());
}

}  // namespace
}  // namespace talvenor::model::rest
