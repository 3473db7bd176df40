#pragma once
// People: a user's directory entry with its custom status, presence states, and the signed-in
// user's server-side preferences.
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/enums.hpp"

namespace talvenor::model {

using common::Timestamp;
using common::Uuid;

enum class PresenceState { Active, Away, Offline };
BOOST_DESCRIBE_ENUM(PresenceState, Active, Away, Offline)

// A status with nothing set is a valid value, distinct from having no status at all.
struct UserStatus {
  std::optional<std::string> text;
  std::optional<std::string> emoji;
  std::optional<Timestamp> until;

  friend bool operator==(const UserStatus&, const UserStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(UserStatus, (), (text, emoji, until))

enum class Role { Owner, Admin, Member, Guest };
BOOST_DESCRIBE_ENUM(Role, Owner, Admin, Member, Guest)

struct User {
  Uuid id;
  std::string display_name;
  std::string email;
  Role role = Role::Member;
  std::optional<UserStatus> status;
  std::optional<std::string> timezone;
  std::optional<std::string> avatar_url;
  bool enabled = false;

  friend bool operator==(const User&, const User&) = default;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, display_name, email, role, status, timezone, avatar_url, enabled))

struct Prefs {
  std::vector<std::string> keywords;
  bool mail_digest = false;
  std::optional<std::string> timezone;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};
BOOST_DESCRIBE_STRUCT(Prefs, (), (keywords, mail_digest, timezone))

// None for nil.
codec::Result<std::optional<UserStatus>> deserialize_user_status_msgpack(codec::MsgpackReader& r);
codec::Result<PresenceState> deserialize_presence_state_msgpack(codec::MsgpackReader& r);
// The users table row and the stored account data: a map without the absent optional fields.
void serialize_user_msgpack(const User& u, codec::MsgpackWriter& w);
void serialize_user_status_msgpack(const UserStatus& s, codec::MsgpackWriter& w);
void serialize_prefs_msgpack(const Prefs& p, codec::MsgpackWriter& w);

// Readers of a buffered value (a realtime payload).
codec::Result<User> user_from_decoded(const codec::DecodedValue& v);
codec::Result<Prefs> prefs_from_decoded(const codec::DecodedValue& v);
codec::Result<std::optional<UserStatus>> user_status_from_decoded(const codec::DecodedValue& v);

}  // namespace talvenor::model

namespace talvenor {

template <>
struct codec::EnumTraits<model::PresenceState> {
  static constexpr std::string_view name = "PresenceState";
  static constexpr std::array<std::string_view, 3> names = {"active", "away", "offline"};
};

template <>
struct codec::RecordTraits<model::UserStatus> {
  static constexpr auto spec = codec::record_spec("UserStatus");
};

template <>
struct codec::EnumTraits<model::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 4> names = {"owner", "admin", "member", "guest"};
};

template <>
struct codec::RecordTraits<model::User> {
  static constexpr auto spec = codec::record_spec("User");
};

template <>
struct codec::RecordTraits<model::Prefs> {
  static constexpr auto spec = codec::record_spec("Prefs");
};

TV_CODEC_EXTERN_RECORD(model::UserStatus);
TV_CODEC_EXTERN_RECORD(model::User);

}  // namespace talvenor
