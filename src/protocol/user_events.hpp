/*
 * Turns each user event into a sequence number, a time and a variant body chosen by the event's
 * kind text. The kind enumeration, the text table and the variant's alternatives share one order,
 * and the decoding and kind() both depend on it. A body from a msgpack reader is first tried in
 * place; if that does not succeed, or the source is of another type, it is buffered and passed to
 * user_event_body_from_decoded. The record specs mark which fields of a body are defaulted.
 */
#pragma once
// The user event stream: changes that concern the signed-in user as a whole. Each event carries
// its per-user sequence number, its time and a body of one of nine kinds, or the kind text of a
// kind this client does not read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "codec/tagged.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/channel.hpp"
#include "model/enums.hpp"
#include "model/user.hpp"

namespace talvenor::protocol {

// The order has to match the texts in EnumTraits below: Left is 0 for "left" and Removed is 1 for
// "removed".
enum class LeftReason : std::uint8_t { Left, Removed };
BOOST_DESCRIBE_ENUM(LeftReason, Left, Removed)

enum class MentionKind : std::uint8_t { Direct, Group, Channel, Keyword };
// The description serves reflection by enumerator name; the lower-case wire texts come from
// EnumTraits and have to be kept in step separately.
BOOST_DESCRIBE_ENUM(MentionKind, Direct, Group, Channel, Keyword)

struct ChannelMembershipData {
  // Shared by the joined and the updated event, so the record alone does not tell them apart; only
  // UserEventBody::kind() does.
  model::Channel channel;
  model::Membership membership;
  friend bool operator==(const ChannelMembershipData&, const ChannelMembershipData&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelMembershipData, (), (channel, membership))

struct ChannelLeftData {
  common::Uuid channel;
  LeftReason reason = LeftReason::Left;
  friend bool operator==(const ChannelLeftData&, const ChannelLeftData&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelLeftData, (), (channel, reason))

struct ReadData {
  common::Uuid channel;
  std::uint64_t seq = 0;
  std::uint32_t mention_count = 0;
  bool unread = false;
  friend bool operator==(const ReadData&, const ReadData&) = default;
};
BOOST_DESCRIBE_STRUCT(ReadData, (), (channel, seq, mention_count, unread))

struct ThreadReadData {
  common::Uuid channel;
  // Names the thread within the channel, while seq below is the read position; both are needed, as
  // a channel can hold many threads.
  std::uint64_t root_seq = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const ThreadReadData&, const ThreadReadData&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreadReadData, (), (channel, root_seq, seq))

struct MentionNewData {
  common::Uuid channel;
  std::uint64_t seq = 0;
  // The way the user was mentioned, not the kind of the event, which is UserEventKind::MentionNew
  // for this record.
  MentionKind kind = MentionKind::Direct;
  friend bool operator==(const MentionNewData&, const MentionNewData&) = default;
};
BOOST_DESCRIBE_STRUCT(MentionNewData, (), (channel, seq, kind))

struct PrefsChangedData {
  model::Prefs prefs;
  friend bool operator==(const PrefsChangedData&, const PrefsChangedData&) = default;
};
BOOST_DESCRIBE_STRUCT(PrefsChangedData, (), (prefs))

struct SavedChangedData {
  common::Uuid channel;
  std::uint64_t seq = 0;
  bool saved = false;
  // Independent of `saved` as far as this record goes: no rule here ties a reminder to a saved
  // message.
  std::optional<common::Timestamp> remind_at;
  friend bool operator==(const SavedChangedData&, const SavedChangedData&) = default;
};
BOOST_DESCRIBE_STRUCT(SavedChangedData, (), (channel, seq, saved, remind_at))

struct ProfileChangedData {
  model::User user;
  std::optional<common::Timestamp> dnd_until;
  friend bool operator==(const ProfileChangedData&, const ProfileChangedData&) = default;
};
BOOST_DESCRIBE_STRUCT(ProfileChangedData, (), (user, dnd_until))

// In body order; Unknown is the catch-all.
enum class UserEventKind : std::uint8_t {
  ChannelJoined,
  ChannelLeft,
  ChannelUpdated,
  Read,
  ThreadRead,
  MentionNew,
  PrefsChanged,
  SavedChanged,
  ProfileChanged,
  // Has to stay last: its value 9 is the size of the text table and the index of the variant's
  // UnknownKind.
  Unknown,
};

// The position of a text selects both the enumerator and the alternative. "thread.read" is at 4,
// UserEventKind::ThreadRead is 4, and alternative 4 is ThreadReadData. A new kind has to be
// inserted at the same place in all three, and the array size raised.
inline constexpr std::array<std::string_view, 9> kUserEventKindTexts = {
    "channel.joined", "channel.left",  "channel.updated", "read",           "thread.read",
    "mention.new",    "prefs.changed", "saved.changed",   "profile.changed"};

// A default body holds a null pointer at index 0 and so reports ChannelJoined; look at the body
// only after a successful read. Alternatives 0 and 2 have the same type, so access has to go by
// index, not by type. The owning pointers make the body movable but not copyable.
struct UserEventBody {
  // The alternative's index is its UserEventKind.
  std::variant<std::unique_ptr<ChannelMembershipData>, ChannelLeftData,
               std::unique_ptr<ChannelMembershipData>, ReadData, ThreadReadData, MentionNewData,
               PrefsChangedData, SavedChangedData, std::unique_ptr<ProfileChangedData>,
               model::UnknownKind>
      value;
  // The cast is valid because the variant's indexes 0 to 9 are exactly the enumerator values.
  UserEventKind kind() const { return static_cast<UserEventKind>(value.index()); }
};

// Move-only through its body, and without equality, unlike the data records above.
struct UserEvent {
  std::uint64_t user_seq = 0;
  common::Timestamp at;
  UserEventBody event;
};
BOOST_DESCRIBE_STRUCT(UserEvent, (), (user_seq, at, event))

// The body from its buffered value: the nine kinds first, then the unknown kind; otherwise
// "data did not match any variant of untagged enum UserEventBody".
codec::Result<UserEventBody> user_event_body_from_decoded(const codec::DecodedValue& v);
codec::Result<UserEvent> deserialize_user_event_msgpack(codec::MsgpackReader& r);

}  // namespace talvenor::protocol

namespace talvenor {

// Read only from buffered values, by the rules of the records' enumerations there.
template <>
struct codec::ValueCodec<protocol::LeftReason> : model::detail::EnumCodec<protocol::LeftReason> {};
template <>
struct codec::ValueCodec<protocol::MentionKind> : model::detail::EnumCodec<protocol::MentionKind> {
};

template <>
struct codec::EnumTraits<protocol::LeftReason> {
  static constexpr std::string_view name = "LeftReason";
  // Listed in enumerator order. There is no catch_all member here, in contrast to ResyncReason.
  static constexpr std::array<std::string_view, 2> names = {"left", "removed"};
};
template <>
struct codec::EnumTraits<protocol::MentionKind> {
  static constexpr std::string_view name = "MentionKind";
  static constexpr std::array<std::string_view, 4> names = {"direct", "group", "channel",
                                                            "keyword"};
};

template <>
struct codec::RecordTraits<protocol::ChannelMembershipData> {
  static constexpr auto spec = record_spec("ChannelMembershipData");
};
template <>
struct codec::RecordTraits<protocol::ChannelLeftData> {
  static constexpr auto spec = record_spec("ChannelLeftData");
};
template <>
struct codec::RecordTraits<protocol::ReadData> {
  // Only `unread` is marked as defaulted; its member initialiser is false. The position and the
  // mention count have no such mark.
  static constexpr auto spec = record_spec("ReadData", defaulted(&protocol::ReadData::unread));
};
template <>
struct codec::RecordTraits<protocol::ThreadReadData> {
  static constexpr auto spec = record_spec("ThreadReadData");
};
template <>
struct codec::RecordTraits<protocol::MentionNewData> {
  static constexpr auto spec = record_spec("MentionNewData");
};
template <>
struct codec::RecordTraits<protocol::PrefsChangedData> {
  static constexpr auto spec = record_spec("PrefsChangedData");
};
template <>
struct codec::RecordTraits<protocol::SavedChangedData> {
  // remind_at is the one defaulted field, and an empty optional stands for no reminder.
  static constexpr auto spec =
      record_spec("SavedChangedData", defaulted(&protocol::SavedChangedData::remind_at));
};
template <>
struct codec::RecordTraits<protocol::ProfileChangedData> {
  static constexpr auto spec =
      record_spec("ProfileChangedData", defaulted(&protocol::ProfileChangedData::dnd_until));
};

template <>
struct codec::ValueCodec<protocol::UserEventBody> {
  template <class Src>
  static codec::Status read(Src& s, protocol::UserEventBody& out) {
    // The in-place read exists only for MsgpackReader, so if constexpr keeps the call from being
    // compiled for other sources.
    if constexpr (std::is_same_v<Src, codec::MsgpackReader>) {
      // A false result is not reported as an error: control falls through to the buffered read,
      // which decides the outcome and supplies the error text. This relies on the failed attempt
      // leaving the reader at the start of the body.
      if (codec::read_tagged_in_place(s, protocol::kUserEventKindTexts, out.value)) return {};
    }
    codec::DecodedValue v;
    TV_TRY(s.read_decoded(v));
    // Assigns a whole new body, so anything the in-place attempt left in `out` is replaced.
    out = TV_TRY(protocol::user_event_body_from_decoded(v));
    return {};
  }
};

template <>
struct codec::RecordTraits<protocol::UserEvent> {
  static constexpr auto spec = record_spec("UserEvent");
};

}  // namespace talvenor
