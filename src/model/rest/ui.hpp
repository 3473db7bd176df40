#pragma once
// Records the core hands to the user interface (camelCase keys): people, presence, members, channel
// details and mention completions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/shared_text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/channel.hpp"
#include "model/message.hpp"
#include "model/user.hpp"

namespace talvenor::model::rest {

struct PersonView {
  bool guest = false;
  common::Uuid id;
  std::string name;
  AuthorKind kind = AuthorKind::User;
  // Shared with the account state that holds it (a data URL of some kilobytes, on every row).
  std::optional<common::SharedText> avatar_url;
  bool is_me = false;
  friend bool operator==(const PersonView&, const PersonView&) = default;
};

struct PresenceView {
  common::Uuid user;
  PresenceState state = PresenceState::Offline;
  std::optional<std::string> status_text;
  std::optional<std::string> status_emoji;
  std::optional<common::Timestamp> in_meeting_until;
  std::optional<common::Timestamp> dnd_until;
  bool dnd = false;
  bool in_meeting = false;
  friend bool operator==(const PresenceView&, const PresenceView&) = default;
};

struct MemberView {
  PersonView user;
  ChannelRole role = ChannelRole::Member;
  std::optional<PresenceView> presence;
  friend bool operator==(const MemberView&, const MemberView&) = default;
};

struct ChannelDetailsView {
  common::Uuid account_id;
  common::Uuid channel_id;
  std::uint64_t last_seq = 0;
  std::uint64_t read_through_seq = 0;
  std::uint64_t last_read_seq = 0;
  ChannelKind kind = ChannelKind::Public;
  std::string label;
  std::optional<std::string> topic;
  std::uint32_t member_count = 0;
  bool has_guests = false;
  std::optional<common::Uuid> guest_project;
  bool can_create_project = false;
  std::vector<PersonView> members;
  NotifyLevel notify = NotifyLevel::All;
  bool muted = false;
  bool archived = false;
  ChannelRole role = ChannelRole::Member;
  bool can_manage = false;
  bool can_ring = false;
  std::uint32_t pinned_count = 0;
  std::vector<PresenceView> presence;
  friend bool operator==(const ChannelDetailsView&, const ChannelDetailsView&) = default;
};

// What a mention points at; `here` and `everyone` carry no identifier.
struct MentionTarget {
  enum class Kind { Bot, User, Channel, Group, Here, Everyone };
  Kind kind = Kind::Here;
  common::Uuid id;  // for Bot, User, Channel and Group
  friend bool operator==(const MentionTarget&, const MentionTarget&) = default;
};

struct CompletionItem {
  MentionTarget target;
  std::string label;
  std::optional<std::string> detail;
  std::string insert;
  bool guest = false;
  friend bool operator==(const CompletionItem&, const CompletionItem&) = default;
};
BOOST_DESCRIBE_STRUCT(CompletionItem, (), (target, label, detail, insert, guest))

// ---- value-tree records (objects written with their keys in byte order) ----

codec::JsonValue person_view_to_value(const PersonView& person);
codec::JsonValue presence_view_to_value(const PresenceView& presence);
// An array of MemberView objects, in the list's order.
codec::JsonValue members_to_value(std::span<const MemberView> members);
codec::JsonValue channel_details_to_value(const ChannelDetailsView& details);

// ---- value converters ----
codec::JsonValue str_to_value(std::string_view text);
codec::JsonValue string_into_value(std::string&& text);
// Absent gives null.
codec::JsonValue opt_string_to_value(const std::optional<std::string>& text);
codec::JsonValue uuid_list_to_value(std::span<const common::Uuid> ids);
codec::JsonValue timestamp_to_value(common::Timestamp t);
codec::JsonValue channel_role_to_value(ChannelRole role);

// ---- entry writers: each sets one key of an object being built; a key set twice keeps the
// last value ----
void value_entry_str(codec::JsonValue& object, std::string_view key, std::string_view text);
void value_entry_opt_string(codec::JsonValue& object, std::string_view key,
                            const std::optional<std::string>& text);
// The same entry; the guest operations' name for it.
void value_entry_opt_string_guest(codec::JsonValue& object, std::string_view key,
                                  const std::optional<std::string>& text);
void value_entry_uuid(codec::JsonValue& object, std::string_view key, const common::Uuid& id);
void value_entry_opt_uuid(codec::JsonValue& object, std::string_view key,
                          const std::optional<common::Uuid>& id);
void value_entry_uuid_list(codec::JsonValue& object, std::string_view key,
                           std::span<const common::Uuid> ids);
void value_entry_bool(codec::JsonValue& object, std::string_view key, bool value);
void value_entry_u64(codec::JsonValue& object, std::string_view key, std::uint64_t value);
void value_entry_u32(codec::JsonValue& object, std::string_view key, std::uint32_t value);
void value_entry_opt_timestamp(codec::JsonValue& object, std::string_view key,
                               const std::optional<common::Timestamp>& t);
void value_entry_author_kind(codec::JsonValue& object, std::string_view key, AuthorKind kind);
// "page_size": the number, or null when absent.
void value_entry_page_size(codec::JsonValue& object, std::optional<std::uint16_t> page_size);
// "role", "kind", "notify".
void value_entry_channel_role(codec::JsonValue& object, ChannelRole role);
void value_entry_channel_kind(codec::JsonValue& object, ChannelKind kind);
void value_entry_notify_level(codec::JsonValue& object, NotifyLevel level);
// "members": PersonView objects; "presence": PresenceView objects.
void value_entry_members(codec::JsonValue& object, std::span<const PersonView> people);
void value_entry_presence_list(codec::JsonValue& object, std::span<const PresenceView> presence);

// ---- written straight to JSON text, keys in their own order ----

// A JSON array of the items, in order, compact.
void write_completion_items(codec::JsonWriter& w, std::span<const CompletionItem> items);
// The entry "target" of an open object.
void write_mention_target_entry(codec::JsonWriter& w, const MentionTarget& target);

}  // namespace talvenor::model::rest

namespace talvenor::codec {
template <>
struct ValueCodec<model::rest::MentionTarget> {
  static void write_json(JsonWriter& w, const model::rest::MentionTarget& t);
};
template <>
struct RecordTraits<model::rest::CompletionItem> {
  static constexpr auto spec =
      record_spec("CompletionItem", optional(&model::rest::CompletionItem::detail),
                  defaulted(&model::rest::CompletionItem::guest).omit_when_false());
};
}  // namespace talvenor::codec
