/*
 * Combines the channel, membership and user models into the shapes that REST answers use, and adds
 * the body for creating a channel. Each struct is described once for Boost.Describe and once more
 * by a codec spec that marks which fields may be missing; nested records keep their own specs.
 * Answers arrive either as JSON text or as a parsed value tree, and both routes fill the same
 * structs. Paged lists carry a cursor next to their items.
 */
#pragma once
// The service's answers about channels and members, and the body that creates a channel.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/channel.hpp"
#include "model/user.hpp"

namespace talvenor::model::rest {

// Always pairs the channel with a membership; ChannelView is the counterpart for answers where
// there may be none.
struct MyChannel {
  Channel channel;
  Membership membership;
  friend bool operator==(const MyChannel&, const MyChannel&) = default;
};
BOOST_DESCRIBE_STRUCT(MyChannel, (), (channel, membership))

struct MyChannelList {
  std::vector<MyChannel> channels;
  friend bool operator==(const MyChannelList&, const MyChannelList&) = default;
};
BOOST_DESCRIBE_STRUCT(MyChannelList, (), (channels))

struct ChannelView {
  Channel channel;
  // Check for presence before reading a role or read position; none is a valid answer here, not a
  // parse error.
  std::optional<Membership> membership;
  friend bool operator==(const ChannelView&, const ChannelView&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelView, (), (channel, membership))

struct ChannelList {
  std::vector<Channel> channels;
  // Test for presence rather than for empty text, since an empty string would still count as a
  // present cursor.
  std::optional<std::string> next_cursor;
  friend bool operator==(const ChannelList&, const ChannelList&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelList, (), (channels, next_cursor))

struct ChannelMember {
  common::Uuid user;
  // Member is only the starting value for a member built in code; the spec below does not mark
  // role as omissible.
  ChannelRole role = ChannelRole::Member;
  common::Timestamp joined_at;
  friend bool operator==(const ChannelMember&, const ChannelMember&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelMember, (), (user, role, joined_at))

struct ChannelMemberList {
  std::vector<ChannelMember> members;
  // `members` refers to people by id only, and this list carries User records beside them. It may
  // be missing from the answer, so code must cope with a member that has no entry here.
  std::vector<User> users;
  std::optional<std::string> next_cursor;
  friend bool operator==(const ChannelMemberList&, const ChannelMemberList&) = default;
};
BOOST_DESCRIBE_STRUCT(ChannelMemberList, (), (members, users, next_cursor))

// Body of POST /channels.
struct NewChannelBody {
  // A body left as built asks for a public channel, so set the kind explicitly for the others.
  ChannelKind kind = ChannelKind::Public;
  std::optional<common::Uuid> source_group;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  // None and an empty list are separate states, so leave this unset when there is no list to send.
  std::optional<std::vector<common::Uuid>> members;
};
BOOST_DESCRIBE_STRUCT(NewChannelBody, (), (kind, source_group, name, topic, members))

codec::Result<MyChannel> parse_my_channel_json(std::string_view bytes);
codec::Result<MyChannelList> parse_my_channel_list_json(std::string_view bytes);
codec::Result<ChannelView> parse_channel_view_json(std::string_view bytes);
codec::Result<ChannelList> parse_channel_list_json(std::string_view bytes);
codec::Result<ChannelMemberList> parse_channel_member_list_json(std::string_view bytes);

// Accepts the texts of EnumTraits<NotifyLevel>: "mentions" gives Mentions, and an unlisted text is
// an error.
codec::Result<NotifyLevel> notify_level_from_str(std::string_view name);

// Returns the encoded JSON as a new string and leaves `body` unchanged.
std::string encode_new_channel_body(const NewChannelBody& body);

// One entry of an open object: the key and the value's text.
void write_channel_kind_entry(codec::JsonWriter& w, std::string_view key, ChannelKind kind);
void write_notify_level_entry(codec::JsonWriter& w, std::string_view key, NotifyLevel level);

// From a parsed value tree (the guest operations); each consumes the tree.
codec::Result<MyChannel> my_channel_from_value(codec::JsonValue&& value);
codec::Result<ChannelMemberList> channel_member_list_from_value(codec::JsonValue&& value);
// Expects the role value itself, not an object that contains it.
codec::Result<ChannelRole> channel_role_from_value(codec::JsonValue&& value);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
template <>
struct RecordTraits<model::rest::MyChannel> {
  static constexpr auto spec = record_spec("MyChannel");
};
template <>
struct RecordTraits<model::rest::MyChannelList> {
  static constexpr auto spec = record_spec("MyChannelList");
};
template <>
struct RecordTraits<model::rest::ChannelView> {
  // This mark is what separates ChannelView from MyChannel, whose spec has none for the same
  // field.
  static constexpr auto spec =
      record_spec("ChannelView", optional(&model::rest::ChannelView::membership));
};
template <>
struct RecordTraits<model::rest::ChannelList> {
  static constexpr auto spec =
      record_spec("ChannelList", optional(&model::rest::ChannelList::next_cursor));
};
template <>
struct RecordTraits<model::rest::ChannelMember> {
  static constexpr auto spec = record_spec("ChannelMember");
};
template <>
struct RecordTraits<model::rest::ChannelMemberList> {
  // A missing users list becomes an empty vector, while a missing cursor stays none; members has
  // no mark.
  static constexpr auto spec =
      record_spec("ChannelMemberList", defaulted(&model::rest::ChannelMemberList::users),
                  optional(&model::rest::ChannelMemberList::next_cursor));
};
template <>
struct RecordTraits<model::rest::NewChannelBody> {
  // Marks every field but kind, which holds a value even in a default-built body.
  static constexpr auto spec = record_spec(
      "NewChannelBody", optional(&model::rest::NewChannelBody::source_group),
      optional(&model::rest::NewChannelBody::name), optional(&model::rest::NewChannelBody::topic),
      optional(&model::rest::NewChannelBody::members));
};
}  // namespace talvenor::codec
