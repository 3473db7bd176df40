#pragma once
// Directory pages, user groups and the one-instant request body.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/rest/me.hpp"
#include "model/user.hpp"

namespace talvenor::model::rest {

struct UserList {
  std::vector<User> users;
  std::optional<std::string> next_cursor;
  friend bool operator==(const UserList&, const UserList&) = default;
};
BOOST_DESCRIBE_STRUCT(UserList, (), (users, next_cursor))

struct UserGroup {
  common::Uuid id;
  std::string handle;
  std::string name;
  std::vector<common::Uuid> members;
  friend bool operator==(const UserGroup&, const UserGroup&) = default;
};
BOOST_DESCRIBE_STRUCT(UserGroup, (), (id, handle, name, members))

struct UserGroupList {
  std::vector<UserGroup> groups;
  friend bool operator==(const UserGroupList&, const UserGroupList&) = default;
};
BOOST_DESCRIBE_STRUCT(UserGroupList, (), (groups))

// Body of PUT /me/dnd and PUT /me/meeting.
struct UntilBody {
  common::Timestamp until;
};
BOOST_DESCRIBE_STRUCT(UntilBody, (), (until))

// GET /me.
codec::Result<Me> parse_me_json(std::string_view bytes);
// GET /users/{id}.
codec::Result<User> parse_user_json(std::string_view bytes);
// GET /users?limit=..., the directory search and the guest recipients.
codec::Result<UserList> parse_user_list_json(std::string_view bytes);
// GET /user-groups.
codec::Result<UserGroupList> parse_user_group_list_json(std::string_view bytes);

// {"until": RFC 3339 text}: the body of PUT /me/dnd and PUT /me/meeting.
std::string encode_until_body(common::Timestamp until);
// The body of PUT /me/prefs; `timezone` only when set.
std::string encode_prefs_body(const Prefs& prefs);

// From a parsed value tree (the guest operations).
codec::Result<UserList> user_list_from_value(codec::JsonValue&& value);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
template <>
struct RecordTraits<model::rest::UserList> {
  static constexpr auto spec =
      record_spec("UserList", optional(&model::rest::UserList::next_cursor));
};
template <>
struct RecordTraits<model::rest::UserGroup> {
  static constexpr auto spec = record_spec("UserGroup");
};
template <>
struct RecordTraits<model::rest::UserGroupList> {
  static constexpr auto spec = record_spec("UserGroupList");
};
template <>
struct RecordTraits<model::rest::UntilBody> {
  static constexpr auto spec = record_spec("UntilBody");
};
}  // namespace talvenor::codec
