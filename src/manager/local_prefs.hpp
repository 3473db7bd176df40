#pragma once
// What this device remembers of the user's choices and of guest access, apart from the account
// list: appearance, start at login, notification settings per account, the managed guests' leases
// and the guest identities signed out here. Its file, "prefs.json", is a two-space pretty object;
// every key may be missing there (the defaults below). With nothing stored it is eight lines:
//
//   {
//     "guest_leases": {},
//     "guest_signed_out": [],
//     "theme": "system",
//     "density": "comfortable",
//     "start_at_login": false,
//     "notifications": []
//   }

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/channel.hpp"

namespace talvenor::manager {

enum class Theme : std::uint8_t { System, Light, Dark };
enum class Density : std::uint8_t { Comfortable, Compact };
using model::NotifyLevel;  // which messages notify: all, only mentions and direct ones, none

// Notify only inside these hours (a window with end_minute before start_minute spans midnight).
// The ranges are not checked on reading.
struct WorkHours {
  std::vector<std::uint8_t> days;  // 1 = Monday to 7 = Sunday
  std::uint16_t start_minute = 0;  // after local midnight
  std::uint16_t end_minute = 0;    // exclusive
  friend bool operator==(const WorkHours&, const WorkHours&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkHours, (), (days, start_minute, end_minute))

// Keys are camelCase: the same record travels to the user interface.
struct AccountNotifyPrefs {
  common::Uuid account_id;
  bool enabled = true;
  bool sound = true;
  NotifyLevel level = NotifyLevel::All;
  std::optional<WorkHours> work_hours;
  std::optional<common::Timestamp> muted_until;
  bool calendar_status = true;
  bool dnd_schedule = false;
  friend bool operator==(const AccountNotifyPrefs&, const AccountNotifyPrefs&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountNotifyPrefs, (),
                      (account_id, enabled, sound, level, work_hours, muted_until,
                       calendar_status, dnd_schedule))

struct GuestLease {
  common::Uuid identity_id;
  std::optional<common::Timestamp> until;  // from this instant on the account counts as unknown
  std::map<common::Uuid, std::optional<common::Timestamp>> projects;  // each grant's end
  friend bool operator==(const GuestLease&, const GuestLease&) = default;
};
BOOST_DESCRIBE_STRUCT(GuestLease, (), (identity_id, until, projects))

struct LocalPrefs {
  std::map<common::Uuid, GuestLease> guest_leases;  // by account identifier
  // "<chat service URL text>|<user id>" of each guest signed out on this device.
  std::set<std::string> guest_signed_out;
  Theme theme = Theme::System;
  Density density = Density::Comfortable;
  bool start_at_login = false;
  // When several entries name one account, the first counts.
  std::vector<AccountNotifyPrefs> notifications;
  friend bool operator==(const LocalPrefs&, const LocalPrefs&) = default;
};
BOOST_DESCRIBE_STRUCT(LocalPrefs, (),
                      (guest_leases, guest_signed_out, theme, density, start_at_login,
                       notifications))

// The file's text, no line break after the final "}".
std::string format_prefs_json(const LocalPrefs& prefs);
codec::Result<LocalPrefs> parse_prefs_json(std::string_view text);

}  // namespace talvenor::manager

namespace talvenor::codec {

template <>
struct EnumTraits<manager::Theme> {
  static constexpr std::string_view name = "Theme";
  static constexpr std::array<std::string_view, 3> names = {"system", "light", "dark"};
};
template <>
struct EnumTraits<manager::Density> {
  static constexpr std::string_view name = "Density";
  static constexpr std::array<std::string_view, 2> names = {"comfortable", "compact"};
};

// A map keyed by UUID is a JSON object with UUID texts as keys; a later key replaces an earlier.
template <class V>
struct ValueCodec<std::map<common::Uuid, V>> {
  template <class Src>
  static Status read(Src& s, std::map<common::Uuid, V>& out) {
    Open o = TV_TRY(s.open_record("map"));
    if (!o.is_map) return std::unexpected(s.positioned(invalid_type(kFoundSeq, "a map")));
    out.clear();
    Key key;
    while (TV_TRY(s.next_key(o, key))) {
      if (key.is_index) return std::unexpected(s.positioned(invalid_type("integer", kExpectUuidText)));
      auto id = parse_uuid_text(key.text);
      if (!id) return std::unexpected(s.positioned(std::move(id).error()));
      TV_TRY(read_value(s, out[*id]));
    }
    return s.close(o);
  }
  static void write_json(JsonWriter& w, const std::map<common::Uuid, V>& m) {
    w.begin_object();
    for (const auto& [id, v] : m) {
      const auto text = common::format_uuid(id);
      w.key(std::string_view(text.data(), text.size()));
      write_json_value(w, v);
    }
    w.end_object();
  }
};

// A set of texts is a JSON array; repeated texts collapse into one member.
template <>
struct ValueCodec<std::set<std::string>> {
  template <class Src>
  static Status read(Src& s, std::set<std::string>& out) {
    Open o = TV_TRY(s.open_list());
    out.clear();
    while (TV_TRY(s.next_element(o))) {
      std::string text;
      TV_TRY(s.read_string(text));
      out.insert(std::move(text));
    }
    return s.close(o);
  }
  static void write_json(JsonWriter& w, const std::set<std::string>& v) {
    w.begin_array();
    for (const auto& text : v) w.string(text);
    w.end_array();
  }
};

template <>
struct RecordTraits<manager::WorkHours> {
  static constexpr auto spec = record_spec("WorkHours", camel_case_keys);
};
template <>
struct RecordTraits<manager::AccountNotifyPrefs> {
  using R = manager::AccountNotifyPrefs;
  static constexpr auto spec =
      record_spec("AccountNotifyPrefs", camel_case_keys, defaulted(&R::level),
                  defaulted(&R::dnd_schedule));
};
template <>
struct RecordTraits<manager::GuestLease> {
  static constexpr auto spec =
      record_spec("GuestLease", field(&manager::GuestLease::until).always_written());
};
template <>
struct RecordTraits<manager::LocalPrefs> {
  using R = manager::LocalPrefs;
  static constexpr auto spec =
      record_spec("LocalPrefs", defaulted(&R::guest_leases), defaulted(&R::guest_signed_out),
                  defaulted(&R::theme), defaulted(&R::density), defaulted(&R::start_at_login),
                  defaulted(&R::notifications));
};

}  // namespace talvenor::codec
