/*
 * Produces JSON in two ways: mention targets and completion items go straight to a JsonWriter,
 * while people, presence, members and channel details become value trees. The tree side is
 * layered: small converters make one value, the value_entry functions store it under a key of the
 * caller's object, and the view functions combine these into whole objects. An absent optional is
 * handled differently by layer: the value_entry_opt functions keep the key with a default
 * JsonValue, whereas the view functions test first and leave the key out.
 */
#include "model/rest/ui.hpp"

namespace talvenor::codec {

// A target for one user becomes {"type":"user","id":...}, while Here becomes just {"type":"here"}.
void ValueCodec<model::rest::MentionTarget>::write_json(JsonWriter& w,
                                                        const model::rest::MentionTarget& t) {
  using Kind = model::rest::MentionTarget::Kind;
  // Indexed by the number of the Kind, so the order must follow the enum's declaration, and a new
  // Kind needs its text added at the same place.
  static constexpr std::string_view kTypes[] = {"bot",   "user", "channel",
                                                "group", "here", "everyone"};
  w.begin_object();
  w.key("type");
  w.string(kTypes[static_cast<std::size_t>(t.kind)]);
  // Here and Everyone address a whole audience, so their id is not written, whatever it holds.
  if (t.kind != Kind::Here && t.kind != Kind::Everyone) write_uuid_entry(w, "id", t.id);
  w.end_object();
}

}  // namespace talvenor::codec

namespace talvenor::model::rest {

// The brackets are written outside the loop, so an empty span still gives a valid empty array.
void write_completion_items(codec::JsonWriter& w, std::span<const CompletionItem> items) {
  w.begin_array();
  for (const auto& item : items) codec::write_json_value(w, item);
  w.end_array();
}

// Writes a key and its value without braces, so the caller must already have an object open in the
// writer.
void write_mention_target_entry(codec::JsonWriter& w, const MentionTarget& target) {
  w.key("target");
  codec::ValueCodec<MentionTarget>::write_json(w, target);
}

}  // namespace talvenor::model::rest

namespace talvenor::model::rest {
namespace {

// Looks the text up by the enumerator's number, which requires the names in EnumTraits to follow
// the declaration order. With DevicePlatform, for example, Ios is number 3 and names[3] is "ios".
template <class E>
std::string_view text_of(E value) {
  return codec::EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// Copies the key into an owned string, so callers can pass literals or short-lived views; the
// value is moved in.
void set(codec::JsonValue& object, std::string_view key, codec::JsonValue value) {
  object.set(std::string(key), std::move(value));
}

codec::JsonValue uuid_to_value(const common::Uuid& id) {
  auto text = common::format_uuid(id);
  // Built from pointer and length, so the formatted text needs no terminating zero.
  return codec::JsonValue(std::string(text.data(), text.size()));
}

codec::JsonValue presence_state_to_value(PresenceState state) {
  return str_to_value(text_of(state));
}

}  // namespace

// Copies the text, so the value stays valid after the viewed characters are gone;
// string_into_value takes over an existing string instead.
codec::JsonValue str_to_value(std::string_view text) { return codec::JsonValue(std::string(text)); }

codec::JsonValue string_into_value(std::string&& text) { return codec::JsonValue(std::move(text)); }

// An absent text becomes a default JsonValue, whereas a present but empty text stays a string.
codec::JsonValue opt_string_to_value(const std::optional<std::string>& text) {
  return text ? str_to_value(*text) : codec::JsonValue();
}

// Keeps the order and any duplicates of the ids; an empty span gives an empty array.
codec::JsonValue uuid_list_to_value(std::span<const common::Uuid> ids) {
  codec::JsonValue::Array items;
  items.reserve(ids.size());
  for (const auto& id : ids) items.push_back(uuid_to_value(id));
  return codec::JsonValue(std::move(items));
}

codec::JsonValue timestamp_to_value(common::Timestamp t) {
  return codec::JsonValue(common::to_string(t));
}

codec::JsonValue channel_role_to_value(ChannelRole role) { return str_to_value(text_of(role)); }

void value_entry_str(codec::JsonValue& object, std::string_view key, std::string_view text) {
  set(object, key, str_to_value(text));
}

void value_entry_opt_string(codec::JsonValue& object, std::string_view key,
                            const std::optional<std::string>& text) {
  set(object, key, opt_string_to_value(text));
}

// Gives exactly the same entry as value_entry_opt_string, so a change there also reaches the
// callers of this one.
void value_entry_opt_string_guest(codec::JsonValue& object, std::string_view key,
                                  const std::optional<std::string>& text) {
  value_entry_opt_string(object, key, text);
}

void value_entry_uuid(codec::JsonValue& object, std::string_view key, const common::Uuid& id) {
  set(object, key, uuid_to_value(id));
}

// The key is set even without an id. Callers that want it left out have to test the optional
// themselves, as channel_details_to_value does for guestProject.
void value_entry_opt_uuid(codec::JsonValue& object, std::string_view key,
                          const std::optional<common::Uuid>& id) {
  set(object, key, id ? uuid_to_value(*id) : codec::JsonValue());
}

void value_entry_uuid_list(codec::JsonValue& object, std::string_view key,
                           std::span<const common::Uuid> ids) {
  set(object, key, uuid_list_to_value(ids));
}

void value_entry_bool(codec::JsonValue& object, std::string_view key, bool value) {
  set(object, key, codec::JsonValue(value));
}

void value_entry_u64(codec::JsonValue& object, std::string_view key, std::uint64_t value) {
  set(object, key, codec::JsonValue(value));
}

// Widened so that the value is built from the same unsigned 64-bit type as in value_entry_u64.
void value_entry_u32(codec::JsonValue& object, std::string_view key, std::uint32_t value) {
  set(object, key, codec::JsonValue(static_cast<std::uint64_t>(value)));
}

void value_entry_opt_timestamp(codec::JsonValue& object, std::string_view key,
                               const std::optional<common::Timestamp>& t) {
  set(object, key, t ? timestamp_to_value(*t) : codec::JsonValue());
}

void value_entry_author_kind(codec::JsonValue& object, std::string_view key, AuthorKind kind) {
  set(object, key, str_to_value(text_of(kind)));
}

// The key is fixed and always set: a size of 50 is stored as the number 50, an absent one as a
// default JsonValue.
void value_entry_page_size(codec::JsonValue& object, std::optional<std::uint16_t> page_size) {
  set(object, "page_size",
      page_size ? codec::JsonValue(static_cast<std::uint64_t>(*page_size)) : codec::JsonValue());
}

void value_entry_channel_role(codec::JsonValue& object, ChannelRole role) {
  set(object, "role", channel_role_to_value(role));
}

void value_entry_channel_kind(codec::JsonValue& object, ChannelKind kind) {
  set(object, "kind", str_to_value(text_of(kind)));
}

void value_entry_notify_level(codec::JsonValue& object, NotifyLevel level) {
  set(object, "notify", str_to_value(text_of(level)));
}

// Sets "members" even for an empty span, so a reader finds an empty array and not a missing key.
void value_entry_members(codec::JsonValue& object, std::span<const PersonView> people) {
  codec::JsonValue::Array items;
  items.reserve(people.size());
  for (const auto& p : people) items.push_back(person_view_to_value(p));
  set(object, "members", codec::JsonValue(std::move(items)));
}

void value_entry_presence_list(codec::JsonValue& object, std::span<const PresenceView> presence) {
  codec::JsonValue::Array items;
  items.reserve(presence.size());
  for (const auto& p : presence) items.push_back(presence_view_to_value(p));
  set(object, "presence", codec::JsonValue(std::move(items)));
}

// The flags are written even when false; only avatarUrl can be missing. The order of the calls
// does not show in the result, since the tree holds its entries in byte order of the keys.
codec::JsonValue person_view_to_value(const PersonView& person) {
  auto object = codec::JsonValue::object({});
  value_entry_bool(object, "guest", person.guest);
  value_entry_uuid(object, "id", person.id);
  value_entry_str(object, "name", person.name);
  value_entry_author_kind(object, "kind", person.kind);
  if (person.avatar_url) value_entry_str(object, "avatarUrl", person.avatar_url->view());
  value_entry_bool(object, "isMe", person.is_me);
  return object;
}

// Writes only what applies. Without any optional detail and with both flags false, the object has
// just "user" and "state".
codec::JsonValue presence_view_to_value(const PresenceView& presence) {
  auto object = codec::JsonValue::object({});
  value_entry_uuid(object, "user", presence.user);
  set(object, "state", presence_state_to_value(presence.state));
  if (presence.status_text) value_entry_str(object, "statusText", *presence.status_text);
  if (presence.status_emoji) value_entry_str(object, "statusEmoji", *presence.status_emoji);
  // The test is needed although the helper accepts an empty optional, because the helper would
  // then still set the key.
  if (presence.in_meeting_until)
    value_entry_opt_timestamp(object, "inMeetingUntil", presence.in_meeting_until);
  if (presence.dnd_until) value_entry_opt_timestamp(object, "dndUntil", presence.dnd_until);
  // Written only as true, so a reader has to take a missing "dnd" or "inMeeting" as false.
  if (presence.dnd) value_entry_bool(object, "dnd", true);
  if (presence.in_meeting) value_entry_bool(object, "inMeeting", true);
  return object;
}

// Each member becomes an object with the person nested under "user", the role beside it and the
// presence if known; the order of the span is kept.
codec::JsonValue members_to_value(std::span<const MemberView> members) {
  codec::JsonValue::Array items;
  items.reserve(members.size());
  for (const auto& m : members) {
    auto object = codec::JsonValue::object({});
    set(object, "user", person_view_to_value(m.user));
    value_entry_channel_role(object, m.role);
    if (m.presence) set(object, "presence", presence_view_to_value(*m.presence));
    // The object is created anew in each round, so it can be moved into the array without carrying
    // entries over to the next member.
    items.push_back(std::move(object));
  }
  return codec::JsonValue(std::move(items));
}

// Flattens the view into one object, using the helpers with fixed keys for kind, members, notify,
// role and presence. Those keys are set on the same object, so no other entry here may reuse them.
codec::JsonValue channel_details_to_value(const ChannelDetailsView& d) {
  auto object = codec::JsonValue::object({});
  value_entry_uuid(object, "accountId", d.account_id);
  value_entry_uuid(object, "channelId", d.channel_id);
  value_entry_u64(object, "lastSeq", d.last_seq);
  value_entry_u64(object, "readThroughSeq", d.read_through_seq);
  value_entry_u64(object, "lastReadSeq", d.last_read_seq);
  value_entry_channel_kind(object, d.kind);
  value_entry_str(object, "label", d.label);
  // A missing topic leaves the key out, while a topic that is set but empty is still written as
  // "".
  if (d.topic) value_entry_str(object, "topic", *d.topic);
  value_entry_u32(object, "memberCount", d.member_count);
  value_entry_bool(object, "hasGuests", d.has_guests);
  if (d.guest_project) value_entry_uuid(object, "guestProject", *d.guest_project);
  value_entry_bool(object, "canCreateProject", d.can_create_project);
  value_entry_members(object, d.members);
  value_entry_notify_level(object, d.notify);
  value_entry_bool(object, "muted", d.muted);
  value_entry_bool(object, "archived", d.archived);
  value_entry_channel_role(object, d.role);
  value_entry_bool(object, "canManage", d.can_manage);
  value_entry_bool(object, "canRing", d.can_ring);
  value_entry_u32(object, "pinnedCount", d.pinned_count);
  // An empty presence list leaves the key out, unlike members, which is written even when empty.
  if (!d.presence.empty()) value_entry_presence_list(object, d.presence);
  return object;
}

}  // namespace talvenor::model::rest
