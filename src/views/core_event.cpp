/*
 * Turns a CoreEvent into the JSON object the page reads: a "type" name looked up by the variant's
 * index, then the members of the payload it holds, written into that same object. Sign-in steps
 * take the same shape through their own name table. Both tables depend on the order of the
 * variants in the header. PresenceView and FileSharing are written by hand, because some of their
 * keys appear only for certain values.
 */
#include "views/core_event.hpp"

#include <array>
#include <type_traits>

#include "views/detail/record_fields.hpp"

namespace talvenor::views {
namespace {

// Indexed by CoreEvent::value.index(), so the entries keep the variant's order: SidebarChanged has
// index 3 and reads "sidebarChanged". Two swapped entries would still compile and mislabel both
// events.
constexpr std::array<std::string_view, 22> kEventTypes = {
    "accountsChanged", "signIn",         "connectionChanged", "sidebarChanged",
    "channelChanged",  "channelRemoved", "messagesChanged",   "timelineReset",
    "threadChanged",   "typing",         "presenceChanged",   "allChanged",
    "notify",          "incomingCall",   "callEnded",         "preferencesChanged",
    "savedChanged",    "imagesChanged",  "scheduledChanged",  "profileChanged",
    "accountWiped",    "transferProgress"};
// Stops the build when a kind is added without growing the table. It compares the counts only, not
// the order.
static_assert(kEventTypes.size() == std::variant_size_v<decltype(CoreEvent::value)>);

// Indexed by SignInState::value.index(); a new step needs its name at the same position here.
constexpr std::array<std::string_view, 6> kSignInTypes = {"locating", "browser", "deviceCode",
                                                          "confirm",  "done",    "failed"};

using detail::write_record_fields;

// The kinds that name only an account or a channel share their base's record.
template <class T>
const auto& as_record(const T& v) {
  // Chosen at compile time, so the return type may differ per T. The cast yields a type that has
  // RecordTraits, which the derived kinds lack, and refers to the same object without a copy.
  if constexpr (std::is_base_of_v<event::Account, T>) {
    return static_cast<const event::Account&>(v);
  } else if constexpr (std::is_base_of_v<event::Channel, T>) {
    return static_cast<const event::Channel&>(v);
  } else {
    return v;
  }
}

}  // namespace

std::string_view core_event_type(const CoreEvent& e) { return kEventTypes[e.value.index()]; }

bool core_event_payload(const CoreEvent& e, std::string& out) {
  // Tested before the writer exists, so out stays untouched when the answer is false.
  if (std::holds_alternative<event::Notify>(e.value)) return false;
  codec::JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.string(core_event_type(e));
  // The fields join the object already open: ChannelRemoved gives
  // {"type":"channelRemoved","accountId":"…","channelId":"…"}.
  std::visit([&](const auto& v) { write_record_fields(w, as_record(v)); }, e.value);
  w.end_object();
  return true;
}

// The bare record without a "type", unlike the accountsChanged event, which nests the same view
// under "accounts".
void write_accounts_view(const AccountsView& view, std::string& out) {
  codec::write_json_record(view, out);
}

// Writes a key and its value, so the caller must have an object open in w.
void write_badge_counts(codec::JsonWriter& w, std::string_view key, const BadgeCounts& counts) {
  w.key(key);
  codec::ValueCodec<BadgeCounts>::write_json(w, counts);
}

void write_connection_state(codec::JsonWriter& w, std::string_view key, ConnectionState state) {
  w.key(key);
  codec::write_json_value(w, state);
}

}  // namespace talvenor::views

namespace talvenor::codec {

void ValueCodec<model::rest::PresenceView>::write_json(JsonWriter& w,
                                                       const model::rest::PresenceView& p) {
  w.begin_object();
  w.key("user");
  w.uuid(p.user);
  w.key("state");
  write_json_value(w, p.state);
  // An absent optional leaves out its key as well, instead of writing null.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
  };
  auto time = [&](std::string_view key, const std::optional<common::Timestamp>& v) {
    if (!v) return;
    w.key(key);
    w.timestamp(*v);
  };
  text("statusText", p.status_text);
  text("statusEmoji", p.status_emoji);
  time("inMeetingUntil", p.in_meeting_until);
  time("dndUntil", p.dnd_until);
  // Written only when true; a reader takes a missing "dnd" or "inMeeting" as false.
  if (p.dnd) {
    w.key("dnd");
    w.boolean(true);
  }
  if (p.in_meeting) {
    w.key("inMeeting");
    w.boolean(true);
  }
  w.end_object();
}

void ValueCodec<views::FileSharing>::write_json(JsonWriter& w, const views::FileSharing& f) {
  using K = views::FileSharing::Kind;
  static constexpr std::array<std::string_view, 4> kTypes = {"unavailable", "ownDrive",
                                                             "serverUpload", "ticket"};
  w.begin_object();
  w.key("type");
  w.string(kTypes[static_cast<std::size_t>(f.kind)]);
  // Other kinds drop the flag: OwnDrive gives {"type":"ownDrive"} whatever can_enable holds.
  if (f.kind == K::Unavailable) {
    w.key("canEnable");
    w.boolean(f.can_enable);
  }
  w.end_object();
}

void ValueCodec<views::SignInState>::write_json(JsonWriter& w, const views::SignInState& s) {
  w.begin_object();
  w.key("type");
  w.string(views::kSignInTypes[s.value.index()]);
  std::visit([&](const auto& v) { views::write_record_fields(w, v); }, s.value);
  w.end_object();
}

}  // namespace talvenor::codec
