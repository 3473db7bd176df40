/*
 * Moves channel data between JSON and the model types. Whole answers are parsed from text, guest
 * results are taken from an already parsed tree, and creation bodies and single enumeration
 * entries are written out. Both enumeration directions rest on the same names arrays, so text read
 * and text written agree.
 */
#include "model/rest/channels.hpp"

#include "model/rest/detail/enum_text.hpp"

namespace talvenor::model::rest {

codec::Result<MyChannel> parse_my_channel_json(std::string_view bytes) {
  return codec::parse_json_record<MyChannel>(bytes);
}

codec::Result<MyChannelList> parse_my_channel_list_json(std::string_view bytes) {
  return codec::parse_json_record<MyChannelList>(bytes);
}

codec::Result<ChannelView> parse_channel_view_json(std::string_view bytes) {
  return codec::parse_json_record<ChannelView>(bytes);
}

codec::Result<ChannelList> parse_channel_list_json(std::string_view bytes) {
  return codec::parse_json_record<ChannelList>(bytes);
}

codec::Result<ChannelMemberList> parse_channel_member_list_json(std::string_view bytes) {
  return codec::parse_json_record<ChannelMemberList>(bytes);
}

codec::Result<MyChannel> my_channel_from_value(codec::JsonValue&& value) {
  return codec::record_from_json_value<MyChannel>(std::move(value));
}

codec::Result<ChannelMemberList> channel_member_list_from_value(codec::JsonValue&& value) {
  return codec::record_from_json_value<ChannelMemberList>(std::move(value));
}

// The value itself is the role, with no record around it, though it goes through the same call as
// the records.
codec::Result<ChannelRole> channel_role_from_value(codec::JsonValue&& value) {
  return codec::record_from_json_value<ChannelRole>(std::move(value));
}

codec::Result<NotifyLevel> notify_level_from_str(std::string_view name) {
  return detail::enum_from_str<NotifyLevel>(name);
}

std::string encode_new_channel_body(const NewChannelBody& body) {
  return detail::encode_body(body);
}

// The key must precede its value; ChannelKind::Dm is written as "dm".
void write_channel_kind_entry(codec::JsonWriter& w, std::string_view key, ChannelKind kind) {
  w.key(key);
  w.string(detail::enum_text(kind));
}

// `level` must be a declared enumerator, because its number indexes the names array directly.
void write_notify_level_entry(codec::JsonWriter& w, std::string_view key, NotifyLevel level) {
  w.key(key);
  w.string(detail::enum_text(level));
}

}  // namespace talvenor::model::rest
