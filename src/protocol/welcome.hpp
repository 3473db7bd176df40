/*
 * Models the greeting as one record with the connection's limits nested inside it. Welcome is read
 * field by field, and reading its Limits in turn runs the RetentionMonths codec, which is the only
 * one here that checks a value against a fixed set. An error there fails the whole greeting. The
 * spec of Limits decides which fields may be nil or absent, so that a shorter list of limits still
 * decodes.
 */
#pragma once
// The greeting of a realtime connection: who it belongs to, where the user's events stand, and
// the limits the client keeps on this connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace talvenor::protocol {

// How long the service keeps messages: 6, 12, 24 or 36 months.
struct RetentionMonths {
  // The codec below admits only the four listed values, but the struct itself does not check: code
  // that sets the member directly has to keep to them.
  std::uint8_t months = 12;
  friend bool operator==(const RetentionMonths&, const RetentionMonths&) = default;
};

struct Limits {
  std::uint32_t message_max_bytes = 0;
  std::uint32_t attachments_max = 0;
  std::uint32_t frame_max_bytes = 0;
  std::uint32_t warm_max = 0;
  std::uint32_t presence_sub_max = 0;
  std::uint32_t typing_interval_ms = 0;
  std::uint32_t typing_max_members = 0;
  std::uint32_t read_interval_ms = 0;
  std::uint32_t send_per_sec = 0;
  std::uint32_t send_burst = 0;
  std::uint32_t mutate_per_sec = 0;
  std::uint32_t mutate_burst = 0;
  std::uint32_t events_page_max = 0;
  std::uint32_t full_event_max_members = 0;
  // Empty means no edit window, which differs from a window of 0 seconds.
  std::optional<std::uint32_t> edit_window_seconds;
  std::uint32_t heartbeat_ms = 0;
  std::uint64_t resend_window_ms = 0;
  std::uint64_t dedup_window_ms = 0;
  // Three states: empty when the service did not say, otherwise its explicit true or false.
  std::optional<bool> team_drive;
  std::optional<RetentionMonths> retention_months;
  friend bool operator==(const Limits&, const Limits&) = default;
};
// The order matters when the limits arrive as an array. The first 18 fields end with
// dedup_window_ms, and the last two bring the full count to 20. A new limit belongs at the end, as
// inserting one earlier would shift the positions of those after it.
BOOST_DESCRIBE_STRUCT(Limits, (),
                      (message_max_bytes, attachments_max, frame_max_bytes, warm_max,
                       presence_sub_max, typing_interval_ms, typing_max_members, read_interval_ms,
                       send_per_sec, send_burst, mutate_per_sec, mutate_burst, events_page_max,
                       full_event_max_members, edit_window_seconds, heartbeat_ms, resend_window_ms,
                       dedup_window_ms, team_drive, retention_months))

struct Welcome {
  common::Uuid user_id;
  common::Uuid device_id;
  common::Uuid company_id;
  std::uint64_t user_seq_now = 0;
  std::uint64_t cell_epoch = 0;
  common::Timestamp server_time;
  std::string server_version;
  // An AuthRefreshed frame carries a field of the same name and type, so the deadline given here
  // can be superseded during the connection.
  common::Timestamp refresh_deadline;
  Limits limits;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
BOOST_DESCRIBE_STRUCT(Welcome, (),
                      (user_id, device_id, company_id, user_seq_now, cell_epoch, server_time,
                       server_version, refresh_deadline, limits))

codec::Result<std::unique_ptr<Welcome>> deserialize_welcome_msgpack(codec::MsgpackReader& r);
codec::Result<Limits> deserialize_limits_msgpack(codec::MsgpackReader& r);

// "retention_months must be 6, 12, 24 or 36, not {}".
codec::DecodeError retention_months_error(std::uint64_t months);

}  // namespace talvenor::protocol

namespace talvenor {

template <>
struct codec::ValueCodec<protocol::RetentionMonths> {
  template <class Src>
  static codec::Status read(Src& s, protocol::RetentionMonths& out) {
    std::uint64_t v = 0;
    // The bound of 255 keeps the number within the byte that stores it. A value such as 18 passes
    // this step and is refused by the set check that follows.
    TV_TRY(s.read_unsigned(v, 255, "u8"));
    if (v != 6 && v != 12 && v != 24 && v != 36)
      return std::unexpected(protocol::retention_months_error(v));
    // Nothing is lost in the cast, as the largest value that gets here is 36. `out` is written
    // only after both checks, so a failed read leaves it unchanged.
    out.months = static_cast<std::uint8_t>(v);
    return {};
  }
  // Writes the bare number, the same form that read() takes, with no record around it; the JSON
  // writer below does likewise.
  static void write_msgpack(codec::MsgpackWriter& w, const protocol::RetentionMonths& v) {
    w.write_uint(v.months);
  }
  static void write_json(codec::JsonWriter& w, const protocol::RetentionMonths& v) {
    w.uint(v.months);
  }
};

// The limits may stop after `dedup_window_ms`; `edit_window_seconds` must be there, as nil when
// the service sets no window.
template <>
struct codec::RecordTraits<protocol::Limits> {
  // All three fields may be empty, but only the last two may also be left out. An array of 18
  // elements therefore decodes with team_drive and retention_months empty, while
  // edit_window_seconds, the 15th, needs its place even when nil.
  static constexpr auto spec =
      record_spec("Limits", optional(&protocol::Limits::edit_window_seconds),
                  optional(&protocol::Limits::team_drive).may_be_missing_at_end(),
                  optional(&protocol::Limits::retention_months).may_be_missing_at_end());
};

template <>
struct codec::RecordTraits<protocol::Welcome> {
  static constexpr auto spec = record_spec("Welcome");
};

}  // namespace talvenor
