/*
 * Declares the values that travel to the page and tells the codec how to write them. Payloads are
 * plain structs described with Boost.Describe, and the RecordTraits near the end give them a name
 * and camel-case keys; types whose JSON departs from their members have a ValueCodec instead. The
 * kind of an event or sign-in step is not stored as a field: it is the index of the variant's
 * alternative, which core_event.cpp maps to the "type" text. A new event kind therefore needs its
 * payload, a place in the variant, a record to write it by and a name in that table, all in step.
 */
#pragma once
// What the core tells the window: one CoreEvent per change, its JSON text for the page's
// "core://event" stream, and the account rail's AccountsView (also the answer of core_accounts).
//
//   std::string text;
//   if (core_event_payload(CoreEvent{event::SidebarChanged{id}}, text)) emit(text);
//   // {"type":"sidebarChanged","accountId":"…"}
//
// Plain values: build and write them on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/ui.hpp"
#include "state/account_state.hpp"
#include "views/records.hpp"

namespace talvenor::views {

using state::ConnectionState;

// EnumTraits<CallEnd> below lists the names in this same order; change both together.
enum class CallEnd : std::uint8_t { Answered, Declined, Cancelled, Missed, Failed };

// In memory mentions comes first; the page reads unread first.
struct BadgeCounts {
  // Independent of unread: the type allows unread with no mentions, written as
  // {"unread":true,"mentions":0}.
  std::uint32_t mentions = 0;
  bool unread = false;
  friend bool operator==(const BadgeCounts&, const BadgeCounts&) = default;
};

// The presence record of the page, as the model declares it.
using PresenceView = model::rest::PresenceView;

// The user's own status on the rail; every key left out when absent.
struct StatusView {
  std::optional<std::string> text;
  std::optional<std::string> emoji;
  std::optional<common::Timestamp> until;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};
// Reflection sees only the members listed here, so a field added to the struct must be added to
// this list too. The same holds for the other described structs.
BOOST_DESCRIBE_STRUCT(StatusView, (), (text, emoji, until))

// How files are shared from this account: Unavailable carries whether the user may turn it on.
struct FileSharing {
  // The values index the name table in ValueCodec<FileSharing>::write_json, so their order must
  // match it.
  enum class Kind : std::uint8_t { Unavailable, OwnDrive, ServerUpload, Ticket };
  Kind kind = Kind::Unavailable;
  // Reaches the JSON only for Unavailable, yet equality compares it for the other kinds too: two
  // OwnDrive values that differ here are unequal although they are written alike.
  bool can_enable = false;
  friend bool operator==(const FileSharing&, const FileSharing&) = default;
};

// One account's entry in AccountsView. Equality goes through the nested badge, status and
// file_sharing, so a change in one of those makes the whole entry differ.
struct AccountView {
  bool guest = false;
  common::Uuid id;
  std::string email;
  std::string display_name;
  std::string company_name;
  std::string company_color;
  std::optional<std::string> company_logo;
  std::uint32_t position = 0;
  ConnectionState connection = ConnectionState::Idle;
  BadgeCounts badge;
  std::optional<StatusView> status;
  FileSharing file_sharing;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountView, (),
                      (guest, id, email, display_name, company_name, company_color, company_logo,
                       position, connection, badge, status, file_sharing))

struct AccountsView {
  std::vector<AccountView> accounts;
  BadgeCounts total;
  // An id and not an index, so reordering accounts leaves it valid. The struct does not check that
  // accounts holds this id.
  std::optional<common::Uuid> active;
  friend bool operator==(const AccountsView&, const AccountsView&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountsView, (), (accounts, total, active))

// The steps of a sign-in, tagged by "type".
namespace sign_in {
// The six steps all carry sign_in_id, which ties them to one sign-in. Their other members hold
// what that step has to show.
struct Locating {
  common::Uuid sign_in_id;
  std::string email;
  friend bool operator==(const Locating&, const Locating&) = default;
};
BOOST_DESCRIBE_STRUCT(Locating, (), (sign_in_id, email))
struct Browser {
  common::Uuid sign_in_id;
  std::string url;
  friend bool operator==(const Browser&, const Browser&) = default;
};
BOOST_DESCRIBE_STRUCT(Browser, (), (sign_in_id, url))
struct DeviceCode {
  common::Uuid sign_in_id;
  std::string user_code;
  std::string verification_url;
  // A point in time, not a remaining duration, so a reader compares it with the current time.
  common::Timestamp expires_at;
  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceCode, (), (sign_in_id, user_code, verification_url, expires_at))
struct Confirm {
  common::Uuid sign_in_id;
  std::string email;
  std::string display_name;
  std::string company_name;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
BOOST_DESCRIBE_STRUCT(Confirm, (), (sign_in_id, email, display_name, company_name))
struct Done {
  common::Uuid sign_in_id;
  // The account's own id, separate from sign_in_id, which names the sign-in.
  common::Uuid account;
  friend bool operator==(const Done&, const Done&) = default;
};
BOOST_DESCRIBE_STRUCT(Done, (), (sign_in_id, account))
enum class FailReason : std::uint8_t {
  // EnumTraits<FailReason> below holds one name per value in this order; insert a new reason at
  // the same place in both.
  NotFound,
  DnsMissing,
  Unreachable,
  Cancelled,
  Expired,
  NotEnabled,
  AlreadyAdded,
  Other,
};
struct Failed {
  common::Uuid sign_in_id;
  // A Failed built without a reason reads as "other".
  FailReason reason = FailReason::Other;
  friend bool operator==(const Failed&, const Failed&) = default;
};
BOOST_DESCRIBE_STRUCT(Failed, (), (sign_in_id, reason))
}  // namespace sign_in

// The step is the variant's index: Browser is 1 and is written with "type":"browser". A
// default-constructed state holds Locating with default members, so set value before sending it.
// The type does not enforce any order between the steps.
struct SignInState {
  std::variant<sign_in::Locating, sign_in::Browser, sign_in::DeviceCode, sign_in::Confirm,
               sign_in::Done, sign_in::Failed>
      value;
  friend bool operator==(const SignInState&, const SignInState&) = default;
};

struct TypingView {
  common::Uuid account_id;
  common::Uuid channel_id;
  // Empty when the typing is not tied to a thread. Zero would be a set value, so test the optional
  // and not the number.
  std::optional<std::uint64_t> thread_root_seq;
  std::vector<PersonView> users;
  friend bool operator==(const TypingView&, const TypingView&) = default;
};
BOOST_DESCRIBE_STRUCT(TypingView, (), (account_id, channel_id, thread_root_seq, users))

struct MessageNotification {
  common::Uuid account_id;
  std::string company_name;
  std::string channel_label;
  common::Uuid channel_id;
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> thread_root_seq;
  PersonView author;
  std::string body;
  // The three flags are independent and start false; one being set implies nothing about the
  // others.
  bool mentions_me = false;
  bool sound = false;
  bool reminder = false;
  friend bool operator==(const MessageNotification&, const MessageNotification&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageNotification, (),
                      (account_id, company_name, channel_label, channel_id, seq, thread_root_seq,
                       author, body, mentions_me, sound, reminder))

// The variants' payloads, members in their JSON order after "type".
namespace event {
struct AccountsChanged {
  // The whole view and not a difference. Its list sits two levels down in the JSON:
  // {"type":"accountsChanged","accounts":{"accounts":[…],…}}.
  AccountsView accounts;
  friend bool operator==(const AccountsChanged&, const AccountsChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountsChanged, (), (accounts))
struct SignIn {
  // Nested under its own key, so the step's "type" does not clash with the event's:
  // {"type":"signIn","step":{"type":"locating",…}}.
  SignInState step;
  friend bool operator==(const SignIn&, const SignIn&) = default;
};
BOOST_DESCRIBE_STRUCT(SignIn, (), (step))
struct ConnectionChanged {
  common::Uuid account_id;
  ConnectionState state = ConnectionState::Idle;
  friend bool operator==(const ConnectionChanged&, const ConnectionChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionChanged, (), (account_id, state))
// The events that name only an account.
struct Account {
  common::Uuid account_id;
  friend bool operator==(const Account&, const Account&) = default;
};
BOOST_DESCRIBE_STRUCT(Account, (), (account_id))
struct SidebarChanged : Account {};
// The empty derived structs make distinct variant alternatives that share Account's member,
// equality and record; SidebarChanged{id} fills the base's account_id. A member added to one of
// them would be ignored by equality and lost in the JSON, because core_event.cpp writes the base
// alone. Such a kind needs its own described struct and RecordTraits.
struct SavedChanged : Account {};
struct ImagesChanged : Account {};
struct ScheduledChanged : Account {};
struct ProfileChanged : Account {};
struct AccountWiped : Account {};
struct Channel {
  // Repeats account_id instead of deriving from Account. as_record in core_event.cpp tests for
  // Account first, so with that base the channel kinds would be written without their channelId.
  common::Uuid account_id;
  common::Uuid channel_id;
  friend bool operator==(const Channel&, const Channel&) = default;
};
BOOST_DESCRIBE_STRUCT(Channel, (), (account_id, channel_id))
struct ChannelChanged : Channel {};
// Follows the same pattern as the account kinds: a distinct type with nothing of its own.
struct ChannelRemoved : Channel {};
struct TimelineReset : Channel {};
struct MessagesChanged {
  common::Uuid account_id;
  common::Uuid channel_id;
  // Upserted messages come as full views, to add or to replace, while removed ones come as ids
  // alone. The struct does not prevent an id from appearing in both lists.
  std::vector<MessageView> upserted;
  std::vector<common::Uuid> removed;
  friend bool operator==(const MessagesChanged&, const MessagesChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(MessagesChanged, (), (account_id, channel_id, upserted, removed))
struct ThreadChanged {
  common::Uuid account_id;
  common::Uuid channel_id;
  // Names the thread by its root's seq within the channel. The event carries no messages, so a
  // reader must get the new content elsewhere.
  std::uint64_t root_seq = 0;
  friend bool operator==(const ThreadChanged&, const ThreadChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadChanged, (), (account_id, channel_id, root_seq))
struct Typing {
  // Written as a nested object, not spliced: {"type":"typing","typing":{"accountId":"…",…}}.
  TypingView typing;
  friend bool operator==(const Typing&, const Typing&) = default;
};
BOOST_DESCRIBE_STRUCT(Typing, (), (typing))
struct PresenceChanged {
  common::Uuid account_id;
  // PresenceView entries, written by the ValueCodec below; the users of a TypingView are
  // PersonView values instead.
  std::vector<PresenceView> users;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(PresenceChanged, (), (account_id, users))
struct AllChanged {
  // No account id here: the event carries only the combined badge.
  BadgeCounts total;
  friend bool operator==(const AllChanged&, const AllChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(AllChanged, (), (total))
struct Notify {
  // core_event_payload refuses this kind at run time, but its visitor is compiled for all the
  // alternatives, so Notify and MessageNotification still need their descriptions and
  // RecordTraits.
  MessageNotification notification;
  friend bool operator==(const Notify&, const Notify&) = default;
};
BOOST_DESCRIBE_STRUCT(Notify, (), (notification))
struct IncomingCall {
  common::Uuid account_id;
  std::string company_name;
  common::Uuid channel_id;
  // CallEnded carries the same account, channel and call ids, which lets a reader match the end of
  // a call to its ringing.
  common::Uuid call_id;
  std::string url;
  PersonView from;
  friend bool operator==(const IncomingCall&, const IncomingCall&) = default;
};
BOOST_DESCRIBE_STRUCT(IncomingCall, (), (account_id, company_name, channel_id, call_id, url, from))
struct CallEnded {
  common::Uuid account_id;
  common::Uuid channel_id;
  common::Uuid call_id;
  // A CallEnded built without an end reads as "answered", so set it explicitly for the other
  // outcomes.
  CallEnd end = CallEnd::Answered;
  std::optional<PersonView> by;
  std::optional<std::string> reply;
  friend bool operator==(const CallEnded&, const CallEnded&) = default;
};
BOOST_DESCRIBE_STRUCT(CallEnded, (), (account_id, channel_id, call_id, end, by, reply))
struct PreferencesChanged {
  // Has no members, so the payload is just {"type":"preferencesChanged"}. The empty description
  // and its RecordTraits let the generic writer handle it like the other kinds.
  friend bool operator==(const PreferencesChanged&, const PreferencesChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(PreferencesChanged, (), ())
// How far a long upload, download or export is: bytes, or messages for an export; no total when
// it is not known.
struct TransferProgress {
  common::Uuid account_id;
  common::Uuid channel_id;
  // Plain text, so the compiler does not check the spelling; it also decides the unit of done and
  // total.
  std::string kind;  // "upload", "download", "export"
  std::optional<common::Uuid> node_id;
  std::uint64_t done = 0;
  // Test for a value before working out a share: done 50 with total 200 is a quarter, while done
  // 50 alone is only a count. A set total may also be 0.
  std::optional<std::uint64_t> total;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
BOOST_DESCRIBE_STRUCT(TransferProgress, (), (account_id, channel_id, kind, node_id, done, total))
}  // namespace event

// One event of exactly one kind. A default-constructed one holds an empty AccountsChanged, the
// first alternative, and would be written as such.
struct CoreEvent {
  // In the declared order of the event kinds; the index is the kind.
  std::variant<
      event::AccountsChanged, event::SignIn, event::ConnectionChanged, event::SidebarChanged,
      event::ChannelChanged, event::ChannelRemoved, event::MessagesChanged, event::TimelineReset,
      event::ThreadChanged, event::Typing, event::PresenceChanged, event::AllChanged, event::Notify,
      event::IncomingCall, event::CallEnded, event::PreferencesChanged, event::SavedChanged,
      event::ImagesChanged, event::ScheduledChanged, event::ProfileChanged, event::AccountWiped,
      event::TransferProgress>
      value;
  // Different kinds are unequal even with the same members: SavedChanged{id} differs from
  // ImagesChanged{id}, because the variant compares the index first.
  friend bool operator==(const CoreEvent&, const CoreEvent&) = default;
};

// "accountsChanged", "signIn", … by the event's kind.
std::string_view core_event_type(const CoreEvent& e);

// The compact JSON of an event other than notify, appended to out; false for notify, which is
// never written (it becomes a desktop notification).
[[nodiscard]] bool core_event_payload(const CoreEvent& e, std::string& out);

void write_accounts_view(const AccountsView& view, std::string& out);
// This and write_connection_state add one member to an object the caller has opened, so that other
// writers give badges and connection states the same form as the events do.
void write_badge_counts(codec::JsonWriter& w, std::string_view key, const BadgeCounts& counts);
void write_connection_state(codec::JsonWriter& w, std::string_view key, ConnectionState state);

}  // namespace talvenor::views

namespace talvenor::codec {

// NAME is passed separately because T may be qualified, as in sign_in::Locating, while the record
// name is not. The camel_case_keys option turns account_id into "accountId".
#define TV_VIEW_RECORD(T, NAME)                                      \
  template <>                                                        \
  struct RecordTraits<views::T> {                                    \
    static constexpr auto spec = record_spec(NAME, camel_case_keys); \
  };

// Of the events that share a base, only Account and Channel are listed; their derived kinds are
// written through them. BadgeCounts, FileSharing, SignInState and PresenceView are missing here
// because they have a ValueCodec.
TV_VIEW_RECORD(StatusView, "StatusView")
TV_VIEW_RECORD(AccountsView, "AccountsView")
TV_VIEW_RECORD(TypingView, "TypingView")
TV_VIEW_RECORD(MessageNotification, "MessageNotification")
TV_VIEW_RECORD(sign_in::Locating, "Locating")
TV_VIEW_RECORD(sign_in::Browser, "Browser")
TV_VIEW_RECORD(sign_in::DeviceCode, "DeviceCode")
TV_VIEW_RECORD(sign_in::Confirm, "Confirm")
TV_VIEW_RECORD(sign_in::Done, "Done")
TV_VIEW_RECORD(sign_in::Failed, "Failed")
TV_VIEW_RECORD(event::AccountsChanged, "AccountsChanged")
TV_VIEW_RECORD(event::SignIn, "SignIn")
TV_VIEW_RECORD(event::ConnectionChanged, "ConnectionChanged")
TV_VIEW_RECORD(event::Account, "Account")
TV_VIEW_RECORD(event::Channel, "Channel")
TV_VIEW_RECORD(event::MessagesChanged, "MessagesChanged")
TV_VIEW_RECORD(event::ThreadChanged, "ThreadChanged")
TV_VIEW_RECORD(event::Typing, "Typing")
TV_VIEW_RECORD(event::PresenceChanged, "PresenceChanged")
TV_VIEW_RECORD(event::AllChanged, "AllChanged")
TV_VIEW_RECORD(event::Notify, "Notify")
TV_VIEW_RECORD(event::IncomingCall, "IncomingCall")
TV_VIEW_RECORD(event::CallEnded, "CallEnded")
TV_VIEW_RECORD(event::PreferencesChanged, "PreferencesChanged")
TV_VIEW_RECORD(event::TransferProgress, "TransferProgress")
#undef TV_VIEW_RECORD

template <>
struct RecordTraits<views::AccountView> {
  static constexpr auto spec = record_spec("AccountView", camel_case_keys);
};

template <>
struct EnumTraits<views::CallEnd> {
  static constexpr std::string_view name = "CallEnd";
  // In the order of the enumerators: Declined has value 1 and stands at index 1. Naming fewer than
  // five would still compile and leave an empty name at the end.
  static constexpr std::array<std::string_view, 5> names = {"answered", "declined", "cancelled",
                                                            "missed", "failed"};
};
template <>
struct EnumTraits<views::sign_in::FailReason> {
  static constexpr std::string_view name = "FailReason";
  static constexpr std::array<std::string_view, 8> names = {
      "notFound", "dnsMissing", "unreachable",  "cancelled",
      "expired",  "notEnabled", "alreadyAdded", "other"};
};

template <>
struct ValueCodec<views::BadgeCounts> {
  // Written by hand to put unread ahead of mentions, the reverse of the member order. Both keys
  // are written even when false or 0.
  static void write_json(JsonWriter& w, const views::BadgeCounts& b) {
    w.begin_object();
    w.key("unread");
    w.boolean(b.unread);
    w.key("mentions");
    w.uint(b.mentions);
    w.end_object();
  }
};
// Declared in the header because a specialisation must be visible before its first use. Otherwise
// a source file writing a PresenceView could pick the primary template instead of the body in
// core_event.cpp.
template <>
struct ValueCodec<model::rest::PresenceView> {
  static void write_json(JsonWriter& w, const model::rest::PresenceView& p);
};
template <>
struct ValueCodec<views::FileSharing> {
  static void write_json(JsonWriter& w, const views::FileSharing& f);
};
// The output is a complete object with its own "type", so it can stand as the value of a key, as
// it does for the step of SignIn.
template <>
struct ValueCodec<views::SignInState> {
  static void write_json(JsonWriter& w, const views::SignInState& s);
};

}  // namespace talvenor::codec
