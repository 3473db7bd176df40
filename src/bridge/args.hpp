/*
 * Declares plain records for the arguments of the core commands and tells the codec how to read
 * them. An ordinary record has three parts to keep in step: the struct, its BOOST_DESCRIBE_STRUCT
 * list, which is what reflection sees, and a RecordTraits specialization further down with its
 * name and key rules. Anchor and DraftCard differ: they hold a variant, and TaggedCodec reads them
 * by finding the "type" tag with read_tag and then filling the matching alternative with
 * read_alternative. The array form has no keys, so the order of a described list is part of the
 * format.
 */
#pragma once
// The argument records of the core commands: the value of an invoke's "args", read by the
// IPC-arguments rules of the codec (object or array form, duplicate keys reported).
//
//   auto a =
//   codec::parse_ipc_arguments<bridge::SeqArgs>(R"({"accountId":"…","channelId":"…","seq":5})");
//
// Members stay snake_case; the keys are their camelCase names. Plain values, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "features/apps/records.hpp"
#include "manager/local_prefs.hpp"
#include "manager/preferences.hpp"
#include "model/channel.hpp"

namespace talvenor::bridge {

using manager::Density;
using manager::Theme;
// The order must match the names in the EnumTraits specialization below, where each enumerator has
// its JSON string at the same position: Declined is 2, and names[2] is "declined".
enum class InvitationAnswer : std::uint8_t { NeedsAction, Accepted, Declined, Tentative };

// Where a message window is anchored, tagged by "type".
namespace anchor {
// Has no fields, so any two values are equal and the JSON form is just the tag: {"type":"latest"}.
struct Latest {
  friend bool operator==(const Latest&, const Latest&) = default;
};
// The empty list is still needed: read_alternative asks codec::members_of for it and, finding it
// empty, reads nothing more.
BOOST_DESCRIBE_STRUCT(Latest, (), ())
struct FirstUnread {
  friend bool operator==(const FirstUnread&, const FirstUnread&) = default;
};
BOOST_DESCRIBE_STRUCT(FirstUnread, (), ())
struct Around {
  // Before and After inherit this field, so all three kinds use the JSON key "seq".
  std::uint64_t seq = 0;
  friend bool operator==(const Around&, const Around&) = default;
};
BOOST_DESCRIBE_STRUCT(Around, (), (seq))
struct Before : Around {};
// Before and After add no fields and exist so that the variant can tell the three kinds apart.
// They are neither described nor given RecordTraits; reading and writing go through their Around
// base. Comparing a Before directly with an After uses Around's operator==, so equal seq values
// compare equal; inside Anchor the variant compares the index first, and they differ.
struct After : Around {};
}  // namespace anchor

struct Anchor {
  static constexpr std::string_view kTypeName = "Anchor";
  // Position in kTags and position in the variant are the same number: "around" is 2 and
  // anchor::Around is alternative 2. The compiler does not check that the two orders agree, so a
  // new kind goes at the same place in both, and the 5 here and in the ValueCodec of Anchor goes
  // up by one.
  static constexpr std::array<std::string_view, 5> kTags = {"latest", "firstUnread", "around",
                                                            "before", "after"};
  // A default-built Anchor holds the first alternative, Latest, so putting another kind first
  // would change the default.
  std::variant<anchor::Latest, anchor::FirstUnread, anchor::Around, anchor::Before, anchor::After>
      value;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// A card attached to a draft, tagged by "type".
namespace draft_card {
struct Call {
  std::string url;
  // Its key is "startedAt": the traits of Call ask for camelCase keys, which the one-word key of
  // the anchor kinds does not need.
  std::optional<common::Timestamp> started_at;
  friend bool operator==(const Call&, const Call&) = default;
};
BOOST_DESCRIBE_STRUCT(Call, (), (url, started_at))
struct Event {
  // Plain text here and in EventArgs, not a common::Uuid, so it need not have the form of a UUID.
  std::string uid;
  std::string title;
  common::Timestamp starts_at;
  common::Timestamp ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> meet_url;
  std::optional<std::string> organizer;
  friend bool operator==(const Event&, const Event&) = default;
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (uid, title, starts_at, ends_at, all_day, location, meet_url, organizer))
}  // namespace draft_card

struct DraftCard {
  static constexpr std::string_view kTypeName = "DraftCard";
  // Same pairing as in Anchor: "call" is 0 and selects draft_card::Call, "event" is 1 and selects
  // draft_card::Event.
  static constexpr std::array<std::string_view, 2> kTags = {"call", "event"};
  std::variant<draft_card::Call, draft_card::Event> value;
  friend bool operator==(const DraftCard&, const DraftCard&) = default;
};

// An internally tagged value from its JSON object: the tag's index among `tags`, and the object
// (the tag key left in; the variant's record skips it).
codec::Status read_tag(codec::JsonValue& v, std::string_view type_name,
                       std::span<const std::string_view> tags, std::size_t& index);

struct AccountArgs {
  common::Uuid account_id;
  friend bool operator==(const AccountArgs&, const AccountArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountArgs, (), (account_id))

struct AccountOnlyArgs {
  // Same field as AccountArgs but a type of its own, with its own name in RecordTraits, so one can
  // change without touching the other.
  common::Uuid account_id;
  friend bool operator==(const AccountOnlyArgs&, const AccountOnlyArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountOnlyArgs, (), (account_id))

struct EmailArgs {
  std::string email;
  friend bool operator==(const EmailArgs&, const EmailArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(EmailArgs, (), (email))

struct SignInArgs {
  common::Uuid sign_in_id;
  friend bool operator==(const SignInArgs&, const SignInArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SignInArgs, (), (sign_in_id))

struct DeviceArgs {
  common::Uuid account_id;
  common::Uuid device_id;
  friend bool operator==(const DeviceArgs&, const DeviceArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceArgs, (), (account_id, device_id))

struct ChannelArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  friend bool operator==(const ChannelArgs&, const ChannelArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelArgs, (), (account_id, channel_id))

struct WindowArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  // A nested tagged object. For "anchor":{"type":"before","seq":40}, read_tag finds "before" at
  // index 3, read_alternative makes a Before and fills its Around part, and seq becomes 40.
  Anchor anchor;
  // No upper bound is set here beyond the 32-bit type; the zero is only the C++ initializer.
  std::uint32_t limit = 0;
  friend bool operator==(const WindowArgs&, const WindowArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(WindowArgs, (), (account_id, channel_id, anchor, limit))

struct ThreadArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t root_seq = 0;
  friend bool operator==(const ThreadArgs&, const ThreadArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadArgs, (), (account_id, channel_id, root_seq))

struct QueryArgs {
  std::string query;
  friend bool operator==(const QueryArgs&, const QueryArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryArgs, (), (query))

struct AccountQueryArgs {
  common::Uuid account_id;
  std::string query;
  friend bool operator==(const AccountQueryArgs&, const AccountQueryArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountQueryArgs, (), (account_id, query))

struct BrowseArgs {
  common::Uuid account_id;
  std::string query;
  friend bool operator==(const BrowseArgs&, const BrowseArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(BrowseArgs, (), (account_id, query))

struct CompleteArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string prefix;
  friend bool operator==(const CompleteArgs&, const CompleteArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CompleteArgs, (), (account_id, channel_id, prefix))

struct SeqArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  friend bool operator==(const SeqArgs&, const SeqArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SeqArgs, (), (account_id, channel_id, seq))

struct KeyArgs {
  common::Uuid account_id;
  common::Uuid key;
  friend bool operator==(const KeyArgs&, const KeyArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(KeyArgs, (), (account_id, key))

struct SourceArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  // seq and key are both optional and the record itself accepts one, both or neither, so the
  // command that takes it has to decide which to use and what to do when both are empty.
  std::optional<std::uint64_t> seq;
  std::optional<common::Uuid> key;
  friend bool operator==(const SourceArgs&, const SourceArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SourceArgs, (), (account_id, channel_id, seq, key))

struct DraftKeyArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  // Becomes "threadRoot", as in DraftArgs; in Draft and RunCommandArgs the member is
  // thread_root_seq, so the key is "threadRootSeq". Renaming one to match the other would change
  // what the page has to send.
  std::optional<std::uint64_t> thread_root;
  friend bool operator==(const DraftKeyArgs&, const DraftKeyArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DraftKeyArgs, (), (account_id, channel_id, thread_root))

struct DraftArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string text;
  std::optional<std::uint64_t> thread_root;
  friend bool operator==(const DraftArgs&, const DraftArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DraftArgs, (), (account_id, channel_id, text, thread_root))

struct FileRef {
  std::string drive;
  common::Uuid node_id;
  common::Uuid version;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::optional<std::string> thumb;
  bool received = false;
  std::optional<common::Timestamp> delete_after;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};
BOOST_DESCRIBE_STRUCT(FileRef, (),
                      (drive, node_id, version, name, size, mime, thumb, received, delete_after))

struct Draft {
  std::string body;
  std::optional<std::uint64_t> thread_root_seq;
  // Cards keep the order of the JSON array, and each element is read through the ValueCodec of
  // DraftCard, so one draft can mix calls and events.
  std::vector<DraftCard> cards;
  std::vector<FileRef> files;
  std::optional<common::Timestamp> send_at;
  friend bool operator==(const Draft&, const Draft&) = default;
};
BOOST_DESCRIBE_STRUCT(Draft, (), (body, thread_root_seq, cards, files, send_at))

struct SendArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  Draft draft;
  friend bool operator==(const SendArgs&, const SendArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SendArgs, (), (account_id, channel_id, draft))

struct EditArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  std::string body;
  friend bool operator==(const EditArgs&, const EditArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(EditArgs, (), (account_id, channel_id, seq, body))

struct ReactArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  std::string emoji;
  // The page sends the direction itself, as it does with pinned in PinArgs and archived in
  // ArchiveArgs, so one record covers both ways and no second one exists for the reverse.
  bool add = false;
  friend bool operator==(const ReactArgs&, const ReactArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ReactArgs, (), (account_id, channel_id, seq, emoji, add))

struct SaveArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  std::optional<common::Timestamp> remind_at;
  friend bool operator==(const SaveArgs&, const SaveArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(SaveArgs, (), (account_id, channel_id, seq, remind_at))

struct PinArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  bool pinned = false;
  friend bool operator==(const PinArgs&, const PinArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(PinArgs, (), (account_id, channel_id, seq, pinned))

struct ThreadReadArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t root_seq = 0;
  // Same type as root_seq just above, so the compiler cannot catch the two being swapped; by key
  // they are "rootSeq" and "seq".
  std::uint64_t seq = 0;
  friend bool operator==(const ThreadReadArgs&, const ThreadReadArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadReadArgs, (), (account_id, channel_id, root_seq, seq))

struct UrlArgs {
  std::string url;
  friend bool operator==(const UrlArgs&, const UrlArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(UrlArgs, (), (url))

struct OffsetArgs {
  // Signed, so a negative number of minutes can be held: -90 stays -90.
  std::int32_t minutes = 0;
  friend bool operator==(const OffsetArgs&, const OffsetArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(OffsetArgs, (), (minutes))

// The preferences dialog's records are the account manager's own.
using manager::AccountNotifyPrefs;
using manager::AccountServerPrefs;
using manager::Preferences;
using manager::WorkHours;

struct PreferencesArgs {
  // The wrapper gives the record its key: the arguments are an object with the one member
  // "preferences", not the preferences alone.
  Preferences preferences;
  friend bool operator==(const PreferencesArgs&, const PreferencesArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(PreferencesArgs, (), (preferences))

struct ServerPrefsArgs {
  AccountServerPrefs prefs;
  friend bool operator==(const ServerPrefsArgs&, const ServerPrefsArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ServerPrefsArgs, (), (prefs))

struct StatusArgs {
  common::Uuid account_id;
  // Each of text, emoji and until can be empty on its own, so eight combinations can arrive, among
  // them all three empty.
  std::optional<std::string> text;
  std::optional<std::string> emoji;
  std::optional<common::Timestamp> until;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusArgs, (), (account_id, text, emoji, until))

struct DndArgs {
  common::Uuid account_id;
  std::optional<common::Timestamp> until;
  friend bool operator==(const DndArgs&, const DndArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DndArgs, (), (account_id, until))

struct ArchiveArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  bool archived = false;
  friend bool operator==(const ArchiveArgs&, const ArchiveArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ArchiveArgs, (), (account_id, channel_id, archived))

struct UpdateChannelArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  // Three states: empty, false and true. A plain bool could not tell a request for false from no
  // value given. The JSON key is "private", set in the traits, because private is a C++ keyword
  // and cannot name a member.
  std::optional<bool> is_private;
  friend bool operator==(const UpdateChannelArgs&, const UpdateChannelArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateChannelArgs, (), (account_id, channel_id, name, topic, is_private))

struct MembershipSettings {
  // notify, muted and hidden are plain values, not optionals as in UpdateChannelArgs, so a record
  // always holds all three and cannot express "leave this one alone". The initializers serve
  // records built in C++; no field is marked codec::defaulted in the traits.
  model::NotifyLevel notify = model::NotifyLevel::All;
  bool muted = false;
  bool hidden = false;
  std::optional<std::string> sidebar_section;
  friend bool operator==(const MembershipSettings&, const MembershipSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(MembershipSettings, (), (notify, muted, hidden, sidebar_section))

struct MembershipArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  MembershipSettings settings;
  friend bool operator==(const MembershipArgs&, const MembershipArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(MembershipArgs, (), (account_id, channel_id, settings))

struct NewChannel {
  std::string name;
  bool is_private = false;
  std::optional<std::string> topic;
  // Empty when the JSON has no "members", so a channel can be asked for without naming anyone.
  std::vector<common::Uuid> members;
  friend bool operator==(const NewChannel&, const NewChannel&) = default;
};
BOOST_DESCRIBE_STRUCT(NewChannel, (), (name, is_private, topic, members))

struct CreateChannelArgs {
  common::Uuid account_id;
  NewChannel input;
  friend bool operator==(const CreateChannelArgs&, const CreateChannelArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CreateChannelArgs, (), (account_id, input))

struct ConversationArgs {
  common::Uuid account_id;
  // Taken as sent: the record sets no rule on an empty list, repeated identifiers or order.
  std::vector<common::Uuid> people;
  friend bool operator==(const ConversationArgs&, const ConversationArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ConversationArgs, (), (account_id, people))

struct AddMembersArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::vector<common::Uuid> users;
  friend bool operator==(const AddMembersArgs&, const AddMembersArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(AddMembersArgs, (), (account_id, channel_id, users))

struct RemoveMemberArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Uuid user_id;
  friend bool operator==(const RemoveMemberArgs&, const RemoveMemberArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(RemoveMemberArgs, (), (account_id, channel_id, user_id))

struct CallArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Uuid call_id;
  // Has to stay the last member: the traits mark it may_be_missing_at_end, so a member added after
  // it would take away the end position that the mark relies on. The same holds for folder in
  // FolderArgs.
  std::optional<std::string> reply;
  friend bool operator==(const CallArgs&, const CallArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CallArgs, (), (account_id, channel_id, call_id, reply))

struct RangeArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Timestamp from;
  common::Timestamp to;
  friend bool operator==(const RangeArgs&, const RangeArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(RangeArgs, (), (account_id, channel_id, from, to))

struct MeetingDraft {
  std::string title;
  common::Timestamp starts_at;
  common::Timestamp ends_at;
  // Not marked codec::defaulted, unlike NewChannel::members, although both are lists of UUIDs.
  std::vector<common::Uuid> attendees;
  bool with_meet = false;
  friend bool operator==(const MeetingDraft&, const MeetingDraft&) = default;
};
BOOST_DESCRIBE_STRUCT(MeetingDraft, (), (title, starts_at, ends_at, attendees, with_meet))

struct MeetingArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  MeetingDraft draft;
  friend bool operator==(const MeetingArgs&, const MeetingArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(MeetingArgs, (), (account_id, channel_id, draft))

struct EventArgs {
  common::Uuid account_id;
  std::string uid;
  common::Timestamp starts_at;
  common::Timestamp ends_at;
  // The one optional member here. An empty answer differs from NeedsAction, which is a value of
  // its own with its own JSON string.
  std::optional<InvitationAnswer> answer;
  friend bool operator==(const EventArgs&, const EventArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(EventArgs, (), (account_id, uid, starts_at, ends_at, answer))

struct UploadArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string name;
  std::string mime;
  // The whole content sits in memory as bytes and is duplicated by each copy of the record, so
  // move the record rather than copy it.
  std::vector<std::uint8_t> data;
  friend bool operator==(const UploadArgs&, const UploadArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(UploadArgs, (), (account_id, channel_id, name, mime, data))

struct DownloadArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  // The whole FileRef is sent, not just node_id, and it is read by the same rules as the elements
  // of Draft::files.
  FileRef file;
  friend bool operator==(const DownloadArgs&, const DownloadArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(DownloadArgs, (), (account_id, channel_id, file))

struct FolderArgs {
  common::Uuid account_id;
  std::optional<common::Uuid> folder;
  friend bool operator==(const FolderArgs&, const FolderArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(FolderArgs, (), (account_id, folder))

struct NodeArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Uuid node_id;
  friend bool operator==(const NodeArgs&, const NodeArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeArgs, (), (account_id, channel_id, node_id))

struct GuestArgs {
  // The only record here whose account_id is optional, so code that handles it must check before
  // using the value. action and request are kept as text and are not interpreted at this level.
  std::optional<common::Uuid> account_id;
  std::string action;
  std::string request;
  friend bool operator==(const GuestArgs&, const GuestArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestArgs, (), (account_id, action, request))

struct AppArgs {
  common::Uuid account_id;
  common::Uuid app_id;
  friend bool operator==(const AppArgs&, const AppArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(AppArgs, (), (account_id, app_id))

struct CreateAppArgs {
  common::Uuid account_id;
  std::string name;
  std::optional<std::string> request_url;
  friend bool operator==(const CreateAppArgs&, const CreateAppArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CreateAppArgs, (), (account_id, name, request_url))

struct ManifestArgs {
  common::Uuid account_id;
  // The manifest is one string: if it holds JSON, that JSON is escaped inside the string and is
  // not parsed together with the arguments.
  std::string manifest;
  friend bool operator==(const ManifestArgs&, const ManifestArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(ManifestArgs, (), (account_id, manifest))

// The settings of an app, as the page sends them back; the apps feature reads them.
using AppCommand = features::apps::AppCommand;
using AppSettings = features::apps::AppSettings;

struct UpdateAppArgs {
  common::Uuid account_id;
  common::Uuid app_id;
  // Read by the codec rules of features::apps::AppSettings, so changing a field there changes what
  // this command accepts.
  AppSettings settings;
  friend bool operator==(const UpdateAppArgs&, const UpdateAppArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateAppArgs, (), (account_id, app_id, settings))

struct WebhookArgs {
  common::Uuid account_id;
  common::Uuid webhook_id;
  friend bool operator==(const WebhookArgs&, const WebhookArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(WebhookArgs, (), (account_id, webhook_id))

struct CreateWebhookArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string name;
  friend bool operator==(const CreateWebhookArgs&, const CreateWebhookArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CreateWebhookArgs, (), (account_id, channel_id, name))

struct RunCommandArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::string command;
  std::string text;
  std::optional<std::uint64_t> thread_root_seq;
  friend bool operator==(const RunCommandArgs&, const RunCommandArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(RunCommandArgs, (), (account_id, channel_id, command, text, thread_root_seq))

struct CardActionArgs {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  std::string action_id;
  // block_id and value are independent optionals; an empty string and no value are different
  // things here.
  std::optional<std::string> block_id;
  std::optional<std::string> value;
  friend bool operator==(const CardActionArgs&, const CardActionArgs&) = default;
};
BOOST_DESCRIBE_STRUCT(CardActionArgs, (), (account_id, channel_id, seq, action_id, block_id, value))

}  // namespace talvenor::bridge

namespace talvenor {

// The specializations stand in namespace talvenor, because a template may only be specialized in a
// namespace that encloses it, and they must come before the first use that would instantiate the
// primary template.
template <>
struct codec::EnumTraits<bridge::InvitationAnswer> {
  static constexpr std::string_view name = "InvitationAnswer";
  static constexpr std::array<std::string_view, 4> names = {"needsAction", "accepted", "declined",
                                                            "tentative"};
};

template <>
struct codec::RecordTraits<bridge::anchor::Latest> {
  static constexpr auto spec = codec::record_spec("variant Anchor::Latest");
};
template <>
struct codec::RecordTraits<bridge::anchor::FirstUnread> {
  static constexpr auto spec = codec::record_spec("variant Anchor::FirstUnread");
};
// Serves three kinds: Before and After have no traits of their own and are read as Around, so
// their record name is "variant Anchor::Around" too.
template <>
struct codec::RecordTraits<bridge::anchor::Around> {
  static constexpr auto spec = codec::record_spec("variant Anchor::Around");
};
template <>
struct codec::RecordTraits<bridge::draft_card::Call> {
  static constexpr auto spec =
      codec::record_spec("variant DraftCard::Call", codec::camel_case_keys);
};
template <>
struct codec::RecordTraits<bridge::draft_card::Event> {
  static constexpr auto spec =
      codec::record_spec("variant DraftCard::Event", codec::camel_case_keys);
};

namespace bridge::detail {

// The variant's alternative of that index from the object; Before and After read as Around.
template <class Variant>
codec::Status read_alternative(codec::JsonValue&& v, std::size_t index, Variant& out) {
  // mp_with_index turns the runtime index into a compile-time constant I, so that emplace can name
  // the type. index must be below the number of alternatives, which holds because read_tag
  // succeeded and kTags has one entry for each.
  return boost::mp11::mp_with_index<std::variant_size_v<Variant>>(
      index, [&](auto I) -> codec::Status {
        // The alternative is created before its fields are read, so out changes even when reading
        // fails: it then holds a freshly made value of that kind. A caller must look at the status
        // first.
        auto& alt = out.template emplace<I>();
        using Alt = std::remove_reference_t<decltype(alt)>;
        // is_base_of is true for a class and itself, so the second test leaves Around to the
        // general branch and only Before and After come here.
        if constexpr (std::is_base_of_v<anchor::Around, Alt> &&
                      !std::is_same_v<Alt, anchor::Around>) {
          // Only the base part is assigned, so alt stays a Before or an After while its seq comes
          // from the JSON.
          static_cast<anchor::Around&>(alt) =
              TV_TRY(codec::record_from_json_value<anchor::Around>(std::move(v)));
        } else if constexpr (boost::mp11::mp_empty<codec::members_of<Alt>>::value) {
          // A kind without fields: nothing else of the object is read.
        } else {
          alt = TV_TRY(codec::record_from_json_value<Alt>(std::move(v)));
        }
        return {};
      });
}

// The common codec of Anchor and DraftCard. T must have kTypeName, kTags and a variant member
// called value, with tags and alternatives in the same order.
template <class T, std::size_t N>
struct TaggedCodec {
  template <class Src>
  static codec::Status read(Src& s, T& out) {
    // The object is taken in whole before anything is decided, since JSON keys have no fixed order
    // and "type" may come last: {"seq":5,"type":"around"} reads the same as the other way round.
    codec::JsonValue v;
    TV_TRY(s.read_json_value(v));
    std::size_t index = 0;
    TV_TRY(read_tag(v, T::kTypeName, T::kTags, index));
    return read_alternative(std::move(v), index, out.value);
  }
  // {"type": tag, then the alternative's fields}.
  static void write_json(codec::JsonWriter& w, const T& v) {
    // Holds the alternative's own object first, with its braces, for splicing below.
    std::string fields;
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          // Unlike the read side this catches Around as well; for it the cast changes nothing, and
          // for Before and After it selects the described type.
          if constexpr (std::is_base_of_v<anchor::Around, Alt>) {
            codec::write_json_record(static_cast<const anchor::Around&>(alt), fields);
          } else {
            codec::write_json_record(alt, fields);
          }
        },
        v.value);
    std::string out = "{\"type\":";
    codec::append_json_string(out, T::kTags[v.value.index()]);
    // Joins the tag and the fields into one object. For Around with seq 5, fields is {"seq":5};
    // copying from position 1 drops its opening brace, giving {"type":"around","seq":5}. For
    // Latest, fields is {}, two characters long, so only a closing brace is added and no stray
    // comma appears. This relies on an empty record being written without spaces.
    if (fields.size() > 2)
      out.append(",").append(fields, 1, std::string::npos);
    else
      out.append("}");
    w.raw(out);
  }
};

}  // namespace bridge::detail

// Lets Anchor be a field of a described record such as WindowArgs. The 5 is the number of its
// kinds.
template <>
struct codec::ValueCodec<bridge::Anchor> : bridge::detail::TaggedCodec<bridge::Anchor, 5> {};
// The same for DraftCard, which Draft holds in a vector.
template <>
struct codec::ValueCodec<bridge::DraftCard> : bridge::detail::TaggedCodec<bridge::DraftCard, 2> {};

// From here on the specializations follow the order of the structs. One with nothing but a name
// and camel_case_keys takes each key from the member's name: account_id is read from "accountId".
template <>
struct codec::RecordTraits<bridge::AccountArgs> {
  static constexpr auto spec = codec::record_spec("AccountArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::AccountOnlyArgs> {
  static constexpr auto spec = codec::record_spec("AccountOnlyArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::EmailArgs> {
  static constexpr auto spec = codec::record_spec("EmailArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::SignInArgs> {
  static constexpr auto spec = codec::record_spec("SignInArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::DeviceArgs> {
  static constexpr auto spec = codec::record_spec("DeviceArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ChannelArgs> {
  static constexpr auto spec = codec::record_spec("ChannelArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::WindowArgs> {
  static constexpr auto spec = codec::record_spec("WindowArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ThreadArgs> {
  static constexpr auto spec = codec::record_spec("ThreadArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::QueryArgs> {
  static constexpr auto spec = codec::record_spec("QueryArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::AccountQueryArgs> {
  static constexpr auto spec = codec::record_spec("AccountQueryArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::BrowseArgs> {
  static constexpr auto spec = codec::record_spec("BrowseArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::CompleteArgs> {
  static constexpr auto spec = codec::record_spec("CompleteArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::SeqArgs> {
  static constexpr auto spec = codec::record_spec("SeqArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::KeyArgs> {
  static constexpr auto spec = codec::record_spec("KeyArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::SourceArgs> {
  static constexpr auto spec = codec::record_spec("SourceArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::DraftKeyArgs> {
  static constexpr auto spec = codec::record_spec("DraftKeyArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::DraftArgs> {
  static constexpr auto spec = codec::record_spec("DraftArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::FileRef> {
  // An object without "received" is accepted and leaves the field false, the initializer in
  // FileRef.
  static constexpr auto spec = codec::record_spec("FileRef", codec::camel_case_keys,
                                                  codec::defaulted(&bridge::FileRef::received));
};

template <>
struct codec::RecordTraits<bridge::Draft> {
  // A draft of text alone may leave out "cards" and "files"; both are then empty vectors. body has
  // no such default.
  static constexpr auto spec =
      codec::record_spec("Draft", codec::camel_case_keys, codec::defaulted(&bridge::Draft::cards),
                         codec::defaulted(&bridge::Draft::files));
};

template <>
struct codec::RecordTraits<bridge::SendArgs> {
  static constexpr auto spec = codec::record_spec("SendArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::EditArgs> {
  static constexpr auto spec = codec::record_spec("EditArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ReactArgs> {
  static constexpr auto spec = codec::record_spec("ReactArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::SaveArgs> {
  static constexpr auto spec = codec::record_spec("SaveArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::PinArgs> {
  static constexpr auto spec = codec::record_spec("PinArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ThreadReadArgs> {
  static constexpr auto spec = codec::record_spec("ThreadReadArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::UrlArgs> {
  static constexpr auto spec = codec::record_spec("UrlArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::OffsetArgs> {
  static constexpr auto spec = codec::record_spec("OffsetArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::PreferencesArgs> {
  static constexpr auto spec = codec::record_spec("PreferencesArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ServerPrefsArgs> {
  static constexpr auto spec = codec::record_spec("ServerPrefsArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::StatusArgs> {
  static constexpr auto spec = codec::record_spec("StatusArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::DndArgs> {
  static constexpr auto spec = codec::record_spec("DndArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ArchiveArgs> {
  static constexpr auto spec = codec::record_spec("ArchiveArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::UpdateChannelArgs> {
  // The explicit key replaces what camel_case_keys would give, "isPrivate". The member is still a
  // std::optional, so it can also end up empty.
  static constexpr auto spec =
      codec::record_spec("UpdateChannelArgs", codec::camel_case_keys,
                         codec::field(&bridge::UpdateChannelArgs::is_private).key("private"));
};

template <>
struct codec::RecordTraits<bridge::MembershipSettings> {
  static constexpr auto spec = codec::record_spec("MembershipSettings", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::MembershipArgs> {
  static constexpr auto spec = codec::record_spec("MembershipArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::NewChannel> {
  // The same "private" key as in UpdateChannelArgs, so the page uses one word in both commands.
  static constexpr auto spec =
      codec::record_spec("NewChannel", codec::camel_case_keys,
                         codec::field(&bridge::NewChannel::is_private).key("private"),
                         codec::defaulted(&bridge::NewChannel::members));
};

template <>
struct codec::RecordTraits<bridge::CreateChannelArgs> {
  static constexpr auto spec = codec::record_spec("CreateChannelArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ConversationArgs> {
  static constexpr auto spec = codec::record_spec("ConversationArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::AddMembersArgs> {
  static constexpr auto spec = codec::record_spec("AddMembersArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::RemoveMemberArgs> {
  static constexpr auto spec = codec::record_spec("RemoveMemberArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::CallArgs> {
  // The page may send the three identifiers alone, without the reply.
  static constexpr auto spec =
      codec::record_spec("CallArgs", codec::camel_case_keys,
                         codec::optional(&bridge::CallArgs::reply).may_be_missing_at_end());
};

template <>
struct codec::RecordTraits<bridge::RangeArgs> {
  static constexpr auto spec = codec::record_spec("RangeArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::MeetingDraft> {
  static constexpr auto spec = codec::record_spec("MeetingDraft", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::MeetingArgs> {
  static constexpr auto spec = codec::record_spec("MeetingArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::EventArgs> {
  // answer goes through the EnumTraits of InvitationAnswer, so the page sends "accepted" for
  // InvitationAnswer::Accepted.
  static constexpr auto spec = codec::record_spec("EventArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::UploadArgs> {
  static constexpr auto spec = codec::record_spec("UploadArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::DownloadArgs> {
  static constexpr auto spec = codec::record_spec("DownloadArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::FolderArgs> {
  // The page may send the account alone for the top folder.
  static constexpr auto spec =
      codec::record_spec("FolderArgs", codec::camel_case_keys,
                         codec::optional(&bridge::FolderArgs::folder).may_be_missing_at_end());
};

template <>
struct codec::RecordTraits<bridge::NodeArgs> {
  static constexpr auto spec = codec::record_spec("NodeArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::GuestArgs> {
  static constexpr auto spec = codec::record_spec("GuestArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::AppArgs> {
  static constexpr auto spec = codec::record_spec("AppArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::CreateAppArgs> {
  static constexpr auto spec = codec::record_spec("CreateAppArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::ManifestArgs> {
  static constexpr auto spec = codec::record_spec("ManifestArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::UpdateAppArgs> {
  // camel_case_keys here concerns accountId, appId and settings only; the keys inside settings
  // follow the codec rules of AppSettings.
  static constexpr auto spec = codec::record_spec("UpdateAppArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::WebhookArgs> {
  static constexpr auto spec = codec::record_spec("WebhookArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::CreateWebhookArgs> {
  static constexpr auto spec = codec::record_spec("CreateWebhookArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::RunCommandArgs> {
  // Gives "threadRootSeq" for the thread, the same key as in Draft.
  static constexpr auto spec = codec::record_spec("RunCommandArgs", codec::camel_case_keys);
};

template <>
struct codec::RecordTraits<bridge::CardActionArgs> {
  // Gives "actionId" and "blockId"; seq and value are one word and stay as they are.
  static constexpr auto spec = codec::record_spec("CardActionArgs", codec::camel_case_keys);
};
}  // namespace talvenor
