// Writes the TypeScript types of what the core sends the page (view records, the events of
// "core://event" and the command answers) from their C++ declarations, so that the page's
// adapters are type-checked against the keys the core really writes.
//
//   talvenor_webui_types webui/src/lib/generated/core.ts           # write the file
//   talvenor_webui_types --check webui/src/lib/generated/core.ts   # exit 1 when it is stale
//
// Records declared with the codec are read from their field descriptions. The few whose JSON is
// written by hand are declared here by their keys, and every run writes a sample of each with the
// real writer and fails when its keys differ from the declared ones.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "account/devices.hpp"
#include "bridge/args.hpp"
#include "features/apps/commands.hpp"
#include "features/calls/calendar.hpp"
#include "features/calls/calls.hpp"
#include "features/channels/browse.hpp"
#include "features/channels/details.hpp"
#include "features/channels/members.hpp"
#include "features/channels/sidebar.hpp"
#include "features/files/drive_commands.hpp"
#include "features/messages/app_commands.hpp"
#include "features/messages/search/results.hpp"
#include "manager/preferences.hpp"
#include "model/rest/ui.hpp"
#include "tools/ts_types.hpp"
#include "views/core_event.hpp"
#include "views/list_views.hpp"
#include "views/records.hpp"
#include "views/window.hpp"

namespace talvenor::tools {

// Names that would read too generally among the page's own types.
template <>
inline constexpr std::string_view ts_name<views::event::Account> = "AccountEvent";
template <>
inline constexpr std::string_view ts_name<views::event::Channel> = "ChannelEvent";
template <>
inline constexpr std::string_view ts_name<views::sign_in::Locating> = "SignInLocating";
template <>
inline constexpr std::string_view ts_name<views::sign_in::Browser> = "SignInBrowser";
template <>
inline constexpr std::string_view ts_name<views::sign_in::DeviceCode> = "SignInDeviceCode";
template <>
inline constexpr std::string_view ts_name<views::sign_in::Confirm> = "SignInConfirm";
template <>
inline constexpr std::string_view ts_name<views::sign_in::Done> = "SignInDone";
template <>
inline constexpr std::string_view ts_name<views::sign_in::Failed> = "SignInFailed";

namespace {

// ---- shapes written by hand, with the keys each sample must show ----

struct HandField {
  std::string_view key;
  std::string type;
  bool may_miss = false;
};

std::string hand_interface(TsTypes& ts, std::string_view name, const std::type_info& of,
                           const std::vector<HandField>& fields) {
  if (ts.begin(name, of)) {
    std::string body = "export interface " + std::string(name) + " {\n";
    for (const auto& f : fields)
      body += "  " + std::string(f.key) + (f.may_miss ? "?: " : ": ") + f.type + ";\n";
    ts.finish(name, body + "}");
  }
  return std::string(name);
}

// The "type" text the real writer gives each alternative of a tagged record.
template <class Holder, class Write>
std::vector<std::string> tags_of(Write write) {
  using Variant = decltype(Holder::value);
  std::vector<std::string> out;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Variant>>>([&](auto I) {
    Holder h{Variant(std::in_place_index<I>)};
    std::string json;
    codec::JsonWriter w(json);
    write(w, h);
    auto v = codec::parse_json_value(json);
    const codec::JsonValue* t = v ? v->find("type") : nullptr;
    if (!t || t->kind() != codec::JsonValue::Kind::String)
      throw std::logic_error("a tagged record written without its type: " + json);
    out.push_back(t->as_string());
  });
  return out;
}

}  // namespace

template <>
struct TsShape<model::rest::PersonView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<model::rest::PresenceView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<model::rest::ChannelDetailsView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<model::rest::MemberView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::channels::ChannelMembersView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::messages::CommandResultView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::calls::MeetingScheduledView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::calls::FreeBusyView> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::calls::FreeBusyPerson> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::integrations::BusyPeriod> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::integrations::DriveFolder> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<features::integrations::DriveEntry> {
  static std::string emit(TsTypes& ts);
};
template <>
struct TsShape<views::BadgeCounts> {
  static std::string emit(TsTypes& ts) {
    return hand_interface(ts, "BadgeCounts", typeid(views::BadgeCounts),
                          {{"unread", "boolean"}, {"mentions", "number"}});
  }
};
template <>
struct TsShape<views::FileSharing> {
  static std::string emit(TsTypes& ts) {
    ts.declare_once("FileSharing",
                    "export type FileSharing =\n"
                    "  | { type: 'unavailable'; canEnable: boolean }\n"
                    "  | { type: 'ownDrive' | 'serverUpload' | 'ticket' };");
    return "FileSharing";
  }
};
template <>
struct TsShape<model::rest::MentionTarget> {
  static std::string emit(TsTypes& ts) {
    const std::string uuid = ts.type<common::Uuid>();
    ts.declare_once("MentionTarget",
                    "export type MentionTarget =\n"
                    "  | { type: 'bot' | 'user' | 'channel' | 'group'; id: " +
                        uuid +
                        " }\n"
                        "  | { type: 'here' | 'everyone' };");
    return "MentionTarget";
  }
};

// The tagged records: "type" first, then the alternative's keys.
template <>
struct TsShape<views::SpanView> {
  static std::string emit(TsTypes& ts) {
    return ts.tagged<decltype(views::SpanView::value)>(
        "SpanView", tags_of<views::SpanView>(&views::write_span_view));
  }
};
template <>
struct TsShape<views::BlockView> {
  static std::string emit(TsTypes& ts) {
    return ts.tagged<decltype(views::BlockView::value)>(
        "BlockView", tags_of<views::BlockView>(&views::write_block_view));
  }
};
template <>
struct TsShape<views::CardBlockView> {
  static std::string emit(TsTypes& ts) {
    return ts.tagged<decltype(views::CardBlockView::value)>(
        "CardBlockView", tags_of<views::CardBlockView>(&views::write_card_block_view));
  }
};
template <>
struct TsShape<views::CardView> {
  static std::string emit(TsTypes& ts) {
    return ts.tagged<decltype(views::CardView::value)>(
        "CardView", tags_of<views::CardView>(&views::write_card_view));
  }
};
template <>
struct TsShape<views::SignInState> {
  static std::string emit(TsTypes& ts) {
    return ts.tagged<decltype(views::SignInState::value)>(
        "SignInState", tags_of<views::SignInState>(&codec::ValueCodec<views::SignInState>::write_json));
  }
};
// Written from a parsed tree or held rendered, always as the list of blocks.
template <>
struct TsShape<views::MessageBlocks> {
  static std::string emit(TsTypes& ts) { return ts.type<std::vector<views::BlockView>>(); }
};
// Written through its field description, like any record.
template <>
struct TsShape<views::MessageView> {
  static std::string emit(TsTypes& ts) { return ts.record<views::MessageView>(); }
};

// The events that name only an account or a channel are written as their base record.
template <class T>
  requires(std::is_base_of_v<views::event::Account, T> &&
           !std::is_same_v<T, views::event::Account>)
struct TsShape<T> {
  static std::string emit(TsTypes& ts) { return ts.type<views::event::Account>(); }
};
template <class T>
  requires(std::is_base_of_v<views::event::Channel, T> &&
           !std::is_same_v<T, views::event::Channel>)
struct TsShape<T> {
  static std::string emit(TsTypes& ts) { return ts.type<views::event::Channel>(); }
};

template <>
struct TsShape<views::CoreEvent> {
  static std::string emit(TsTypes& ts) {
    // Notify never reaches the page: the shell shows it as a desktop notification.
    using Variant = decltype(views::CoreEvent::value);
    std::vector<std::string> types;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Variant>>>([&](auto I) {
      const views::CoreEvent e{Variant(std::in_place_index<I>)};
      std::string json;
      types.emplace_back(views::core_event_payload(e, json) ? views::core_event_type(e) : "");
    });
    return ts.tagged<Variant>("CoreEvent", types);
  }
};

namespace {

std::vector<HandField> person_fields(TsTypes& ts) {
  return {{"guest", "boolean"},
          {"id", ts.type<common::Uuid>()},
          {"name", "string"},
          {"kind", ts.type<model::AuthorKind>()},
          {"avatarUrl", "string", true},
          {"isMe", "boolean"}};
}

std::vector<HandField> presence_fields(TsTypes& ts) {
  return {{"user", ts.type<common::Uuid>()},
          {"state", ts.type<model::PresenceState>()},
          {"statusText", "string", true},
          {"statusEmoji", "string", true},
          {"inMeetingUntil", ts.type<common::Timestamp>(), true},
          {"dndUntil", ts.type<common::Timestamp>(), true},
          {"dnd", "boolean", true},
          {"inMeeting", "boolean", true}};
}

std::vector<HandField> details_fields(TsTypes& ts) {
  const std::string uuid = ts.type<common::Uuid>();
  return {{"accountId", uuid},
          {"channelId", uuid},
          {"lastSeq", "number"},
          {"readThroughSeq", "number"},
          {"lastReadSeq", "number"},
          {"kind", ts.type<model::ChannelKind>()},
          {"label", "string"},
          {"topic", "string", true},
          {"memberCount", "number"},
          {"hasGuests", "boolean"},
          {"guestProject", uuid, true},
          {"canCreateProject", "boolean"},
          {"members", ts.type<model::rest::PersonView>() + "[]"},
          {"notify", ts.type<model::NotifyLevel>()},
          {"muted", "boolean"},
          {"archived", "boolean"},
          {"role", ts.type<model::ChannelRole>()},
          {"canManage", "boolean"},
          {"canRing", "boolean"},
          {"pinnedCount", "number"},
          {"presence", ts.type<model::rest::PresenceView>() + "[]", true}};
}

std::vector<HandField> member_fields(TsTypes& ts) {
  return {{"user", ts.type<model::rest::PersonView>()},
          {"role", ts.type<model::ChannelRole>()},
          {"presence", ts.type<model::rest::PresenceView>(), true}};
}

std::vector<HandField> members_fields(TsTypes& ts) {
  const std::string uuid = ts.type<common::Uuid>();
  return {{"accountId", uuid},
          {"channelId", uuid},
          {"total", "number"},
          {"members", ts.type<model::rest::MemberView>() + "[]"}};
}

std::vector<HandField> command_result_fields(TsTypes& ts) {
  return {{"blocks", ts.type<views::BlockView>() + "[]"},
          {"cards", ts.type<views::CardView>() + "[]"},
          {"inChannel", "boolean"}};
}

std::vector<HandField> meeting_scheduled_fields(TsTypes& ts) {
  return {{"uid", "string"}, {"meetUrl", "string | null"}, {"messageKey", ts.type<common::Uuid>()}};
}

std::vector<HandField> free_busy_fields(TsTypes& ts) {
  const std::string uuid = ts.type<common::Uuid>();
  const std::string time = ts.type<common::Timestamp>();
  return {{"accountId", uuid},
          {"channelId", uuid},
          {"from", time},
          {"to", time},
          {"people", ts.type<features::calls::FreeBusyPerson>() + "[]"}};
}

std::vector<HandField> free_busy_person_fields(TsTypes& ts) {
  return {{"user", ts.type<model::rest::PersonView>()},
          {"email", "string"},
          {"known", "boolean"},
          {"busy", ts.type<features::integrations::BusyPeriod>() + "[]"}};
}

std::vector<HandField> busy_period_fields(TsTypes& ts) {
  const std::string time = ts.type<common::Timestamp>();
  return {{"startsAt", time}, {"endsAt", time}};
}

std::vector<HandField> drive_folder_fields(TsTypes& ts) {
  const std::string uuid = ts.type<common::Uuid>();
  return {{"accountId", uuid},
          {"folder", uuid, true},
          {"parent", uuid, true},
          {"name", "string"},
          {"entries", ts.type<features::integrations::DriveEntry>() + "[]"}};
}

std::vector<HandField> drive_entry_fields(TsTypes& ts) {
  return {{"nodeId", ts.type<common::Uuid>()}, {"name", "string"},
          {"folder", "boolean"},               {"size", "number"},
          {"mime", "string"},                  {"modifiedAt", ts.type<common::Timestamp>()}};
}

// The answer of core_pick_from_drive, which has no record of its own.
struct DrivePickTag {};
std::vector<HandField> drive_pick_fields(TsTypes& ts) {
  const std::string uuid = ts.type<common::Uuid>();
  return {{"accountId", uuid},
          {"channelId", uuid},
          {"file", ts.type<views::FileCardView>()},
          {"withoutAccess", ts.type<model::rest::PersonView>() + "[]"}};
}
std::string drive_pick_view(TsTypes& ts) {
  return hand_interface(ts, "DrivePickView", typeid(DrivePickTag), drive_pick_fields(ts));
}

}  // namespace

std::string TsShape<features::messages::CommandResultView>::emit(TsTypes& ts) {
  return hand_interface(ts, "CommandResultView", typeid(features::messages::CommandResultView),
                        command_result_fields(ts));
}
std::string TsShape<features::calls::MeetingScheduledView>::emit(TsTypes& ts) {
  return hand_interface(ts, "MeetingScheduledView", typeid(features::calls::MeetingScheduledView),
                        meeting_scheduled_fields(ts));
}
std::string TsShape<features::calls::FreeBusyView>::emit(TsTypes& ts) {
  return hand_interface(ts, "FreeBusyView", typeid(features::calls::FreeBusyView),
                        free_busy_fields(ts));
}
std::string TsShape<features::calls::FreeBusyPerson>::emit(TsTypes& ts) {
  return hand_interface(ts, "FreeBusyPerson", typeid(features::calls::FreeBusyPerson),
                        free_busy_person_fields(ts));
}
std::string TsShape<features::integrations::BusyPeriod>::emit(TsTypes& ts) {
  return hand_interface(ts, "BusyPeriodView", typeid(features::integrations::BusyPeriod),
                        busy_period_fields(ts));
}
std::string TsShape<features::integrations::DriveFolder>::emit(TsTypes& ts) {
  return hand_interface(ts, "DriveFolderView", typeid(features::integrations::DriveFolder),
                        drive_folder_fields(ts));
}
std::string TsShape<features::integrations::DriveEntry>::emit(TsTypes& ts) {
  return hand_interface(ts, "DriveEntryView", typeid(features::integrations::DriveEntry),
                        drive_entry_fields(ts));
}

std::string TsShape<model::rest::PersonView>::emit(TsTypes& ts) {
  return hand_interface(ts, "PersonView", typeid(model::rest::PersonView), person_fields(ts));
}
std::string TsShape<model::rest::PresenceView>::emit(TsTypes& ts) {
  return hand_interface(ts, "PresenceView", typeid(model::rest::PresenceView), presence_fields(ts));
}
std::string TsShape<model::rest::MemberView>::emit(TsTypes& ts) {
  return hand_interface(ts, "MemberView", typeid(model::rest::MemberView), member_fields(ts));
}
std::string TsShape<features::channels::ChannelMembersView>::emit(TsTypes& ts) {
  return hand_interface(ts, "ChannelMembersView", typeid(features::channels::ChannelMembersView),
                        members_fields(ts));
}
std::string TsShape<model::rest::ChannelDetailsView>::emit(TsTypes& ts) {
  return hand_interface(ts, "ChannelDetailsView", typeid(model::rest::ChannelDetailsView), details_fields(ts));
}

namespace {

// ---- command answers ----

struct Answers {
  TsTypes& ts;
  std::string body;
  template <class T>
  void add(std::string_view command) {
    line(command, ts.type<T>());
  }
  void line(std::string_view command, const std::string& type) {
    body += "  " + std::string(command) + ": " + type + ";\n";
  }
};

void declare_answers(TsTypes& ts) {
  namespace fc = features::channels;
  Answers a{ts, {}};
  a.add<views::AccountsView>("core_accounts");
  a.add<fc::SidebarView>("core_set_active");
  a.add<views::SignInState>("core_begin_sign_in");
  a.add<views::SignInState>("core_device_sign_in");
  a.add<common::Uuid>("core_confirm_sign_in");
  a.add<account::DevicesView>("core_devices");
  a.add<manager::Preferences>("core_preferences");
  a.add<fc::SidebarView>("core_sidebar");
  a.add<views::MessageWindowView>("core_messages");
  // null while the root is not stored.
  a.line("core_thread", ts.type<views::ThreadView>() + " | null");
  a.add<views::EverythingView>("core_everything");
  a.add<features::messages::SearchResultsView>("core_search");
  a.add<common::Uuid>("core_send");
  a.add<std::vector<views::MessageView>>("core_pins");
  a.add<std::vector<model::rest::CompletionItem>>("core_complete");
  a.add<features::messages::SearchResultsView>("core_search_server");
  a.add<model::rest::ChannelDetailsView>("core_channel");
  a.add<fc::ChannelDetailsView>("core_channel_info");
  a.add<fc::ChannelDetailsView>("core_channel_header");
  a.add<views::QuickSwitchView>("core_quick_switch");
  a.add<views::SavedItemsView>("core_saved");
  a.add<views::ScheduledMessagesView>("core_scheduled");
  a.add<std::string>("core_draft");
  a.add<std::string>("core_message_link");
  a.add<std::string>("core_message_source");
  // null for a text that is no message link.
  a.line("core_resolve_link", ts.type<views::MessageLinkTarget>() + " | null");
  a.add<fc::BrowseView>("core_browse_channels");
  a.add<fc::ChannelMembersView>("core_channel_members");
  a.add<common::Uuid>("core_open_conversation");
  a.add<common::Uuid>("core_create_channel");
  a.add<features::calls::CallStartedView>("core_start_call");
  a.add<features::calls::FreeBusyView>("core_free_busy");
  a.add<features::calls::MeetingScheduledView>("core_schedule_meeting");
  // null while the user has not answered.
  a.line("core_event_answer", ts.type<features::integrations::EventAnswer>() + " | null");
  a.add<views::FileCardView>("core_upload_data");
  // false when the user cancelled the save dialog.
  a.add<bool>("core_download_file");
  a.add<bool>("core_export_channel");
  a.add<features::integrations::DriveFolder>("core_drive_folder");
  a.line("core_pick_from_drive", drive_pick_view(ts));
  a.add<std::vector<features::apps::AppView>>("core_apps");
  a.add<features::apps::AppCreatedView>("core_create_app");
  a.add<features::apps::AppCreatedView>("core_import_app_manifest");
  a.add<features::apps::AppView>("core_update_app");
  a.add<std::vector<features::apps::WebhookView>>("core_webhooks");
  a.add<features::apps::WebhookCreatedView>("core_create_webhook");
  a.add<std::vector<features::messages::CommandView>>("core_commands");
  a.add<features::messages::CommandResultView>("core_run_command");
  for (std::string_view c :
       {"core_cancel_sign_in", "core_sign_out", "core_revoke_device", "core_set_preferences",
        "core_set_server_prefs", "core_set_status", "core_set_dnd", "core_set_utc_offset",
        "core_network_changed", "core_edit", "core_delete", "core_react", "core_retry",
        "core_discard", "core_send_now", "core_set_draft", "core_mark_read", "core_mark_unread",
        "core_mark_thread_read", "core_typing", "core_save", "core_unsave", "core_pin",
        "core_update_channel", "core_archive_channel", "core_leave_channel", "core_join_channel",
        "core_set_membership", "core_add_members", "core_remove_member", "core_answer_call",
        "core_decline_call", "core_cancel_call", "core_respond_to_event",
        "core_grant_drive_access", "core_delete_app", "core_delete_webhook", "core_card_action"})
    a.line(c, "null");
  ts.declare_once("CommandAnswers",
                  "/** What each core command resolves with, by command name. */\n"
                  "export interface CommandAnswers {\n" +
                      a.body + "}");
}

// ---- the hand-declared shapes against their writers ----

std::set<std::string> keys_of(const std::string& json) {
  std::set<std::string> out;
  auto v = codec::parse_json_value(json);
  if (v && v->kind() == codec::JsonValue::Kind::Object)
    for (const auto& [k, _] : v->as_object()) out.insert(k);
  return out;
}

std::set<std::string> keys_of(const std::vector<HandField>& fields) {
  std::set<std::string> out;
  for (const auto& f : fields) out.emplace(f.key);
  return out;
}

// The JSON of the first element of the array under `key`; empty when there is none.
std::string first_of(const std::string& json, std::string_view key) {
  auto v = codec::parse_json_value(json);
  const codec::JsonValue* list = v ? v->find(key) : nullptr;
  std::string out;
  if (list && list->kind() == codec::JsonValue::Kind::Array && !list->as_array().empty())
    codec::write_json_value_tree(list->as_array().front(), out);
  return out;
}

template <class F>
std::string written(F write) {
  std::string out;
  codec::JsonWriter w(out);
  write(w);
  return out;
}

// Every key a full sample shows is declared, and every declared key is written.
bool check_hand_shapes() {
  TsTypes ts;
  const common::Uuid id = common::Uuid{{1}};
  const common::Timestamp t = common::Timestamp{1};
  bool ok = true;
  auto expect = [&](std::string_view name, const std::string& json, std::set<std::string> want) {
    if (keys_of(json) == want) return;
    std::cerr << name << ": the writer writes " << json << ", the declared keys differ\n";
    ok = false;
  };
  model::rest::PersonView person{true, id, "n", model::AuthorKind::Bot, "a", true};
  expect("PersonView", written([&](auto& w) { views::write_person_view(w, person); }),
         keys_of(person_fields(ts)));
  model::rest::PresenceView presence{id, model::PresenceState::Away, "s", "e", t, t, true, true};
  expect("PresenceView",
         written([&](auto& w) {
           codec::ValueCodec<model::rest::PresenceView>::write_json(w, presence);
         }),
         keys_of(presence_fields(ts)));
  model::rest::ChannelDetailsView details;
  details.topic = "t";
  details.guest_project = id;
  details.presence = {presence};
  expect("ChannelDetailsView", features::channels::write_channel_details_view(details),
         keys_of(details_fields(ts)));
  features::channels::ChannelMembersView members;
  members.members = {model::rest::MemberView{person, model::ChannelRole::Manager, presence}};
  const std::string members_json = features::channels::write_channel_members_view(members);
  expect("ChannelMembersView", members_json, keys_of(members_fields(ts)));
  expect("MemberView", first_of(members_json, "members"), keys_of(member_fields(ts)));
  expect("BadgeCounts",
         written([&](auto& w) { codec::ValueCodec<views::BadgeCounts>::write_json(w, {}); }),
         {"unread", "mentions"});
  using FK = views::FileSharing::Kind;
  for (FK k : {FK::Unavailable, FK::OwnDrive, FK::ServerUpload, FK::Ticket}) {
    std::set<std::string> want{"type"};
    if (k == FK::Unavailable) want.insert("canEnable");
    expect("FileSharing",
           written([&](auto& w) {
             codec::ValueCodec<views::FileSharing>::write_json(w, views::FileSharing{k, true});
           }),
           want);
  }
  using MK = model::rest::MentionTarget::Kind;
  for (MK k : {MK::Bot, MK::User, MK::Channel, MK::Group, MK::Here, MK::Everyone}) {
    std::set<std::string> want{"type"};
    if (k != MK::Here && k != MK::Everyone) want.insert("id");
    expect("MentionTarget",
           written([&](auto& w) {
             codec::ValueCodec<model::rest::MentionTarget>::write_json(
                 w, model::rest::MentionTarget{k, id});
           }),
           want);
  }
  namespace calls = features::calls;
  namespace drive = features::integrations;
  expect("CommandResultView",
         written([&](auto& w) { features::messages::write_command_result_view(w, {}); }),
         keys_of(command_result_fields(ts)));
  for (const std::optional<std::string>& meet : {std::optional<std::string>("m"),
                                                 std::optional<std::string>()})
    expect("MeetingScheduledView",
           calls::write_meeting_scheduled_view(calls::MeetingScheduledView{"u", meet, id}),
           keys_of(meeting_scheduled_fields(ts)));
  calls::FreeBusyView free_busy{id, id, t, t, {}};
  free_busy.people.push_back(calls::FreeBusyPerson{person, "e", true, {drive::BusyPeriod{t, t}}});
  const std::string free_busy_json = calls::write_free_busy_view(free_busy);
  expect("FreeBusyView", free_busy_json, keys_of(free_busy_fields(ts)));
  const std::string person_json = first_of(free_busy_json, "people");
  expect("FreeBusyPerson", person_json, keys_of(free_busy_person_fields(ts)));
  expect("BusyPeriodView", first_of(person_json, "busy"), keys_of(busy_period_fields(ts)));
  const drive::DriveFolder folder{id, id, "n", {drive::DriveEntry{id, "e", true, 1, "m", t}}};
  const std::string folder_json = features::files::write_drive_folder_view(id, folder);
  expect("DriveFolderView", folder_json, keys_of(drive_folder_fields(ts)));
  expect("DriveEntryView", first_of(folder_json, "entries"), keys_of(drive_entry_fields(ts)));
  const model::rest::PersonView people[] = {person};
  expect("DrivePickView", features::files::write_drive_pick_view(id, id, model::DriveFile{}, people),
         keys_of(drive_pick_fields(ts)));
  return ok;
}

std::string generate() {
  TsTypes ts;
  ts.alias<views::CoreEvent>();
  ts.alias<views::MessageView>();
  ts.alias<views::AccountsView>();
  ts.alias<views::MessageNotification>();
  declare_answers(ts);
  return "// Generated by talvenor_webui_types from the core's record declarations; do not edit.\n"
         "// Regenerate with: cmake --build --preset test --target webui_types\n\n" +
         ts.text();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace
}  // namespace talvenor::tools

int main(int argc, char** argv) {
  using namespace talvenor::tools;
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: talvenor_webui_types [--check] <file.ts>\n";
    return 2;
  }
  if (!check_hand_shapes()) return 1;
  const std::string path = argv[argc - 1];
  const std::string fresh = generate();
  if (check) {
    if (read_file(path) == fresh) return 0;
    std::cerr << path
              << " differs from the core's declarations; regenerate it with "
                 "`cmake --build --preset test --target webui_types`\n";
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << fresh;
  return out.good() ? 0 : 1;
}
