/*
 * Reads user and group answers, from JSON text or a parsed tree, and encodes the bodies that
 * change the user's own settings.
 */
#include "model/rest/people.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<Me> parse_me_json(std::string_view bytes) {
  return codec::parse_json_record<Me>(bytes);
}

codec::Result<User> parse_user_json(std::string_view bytes) {
  return codec::parse_json_record<User>(bytes);
}

codec::Result<UserList> parse_user_list_json(std::string_view bytes) {
  return codec::parse_json_record<UserList>(bytes);
}

codec::Result<UserGroupList> parse_user_group_list_json(std::string_view bytes) {
  return codec::parse_json_record<UserGroupList>(bytes);
}

// The caller gives up its tree; std::move is repeated because a named rvalue reference is itself
// an lvalue.
codec::Result<UserList> user_list_from_value(codec::JsonValue&& value) {
  return codec::record_from_json_value<UserList>(std::move(value));
}

std::string encode_until_body(common::Timestamp until) {
  // Wrapping the instant in a record is what puts it under the key "until".
  return detail::encode_body(UntilBody{until});
}

std::string encode_prefs_body(const Prefs& prefs) { return detail::encode_body(prefs); }

}  // namespace talvenor::model::rest
