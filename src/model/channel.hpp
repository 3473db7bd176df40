/*
 * Models a channel and a membership as plain values and ties them to the codec in two steps.
 * Boost.Describe lists the members, then the traits at the end give wire names and mark the fields
 * that may be left out. Enumerations are matched by position between the enum and its names array,
 * so the two must change together. The reader functions start from an already decoded value and
 * return either a full record or a codec error.
 */
#pragma once
// A conversation as the service describes it, and the signed-in user's membership of it.
#include <cstdint>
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

// The position is also the index that a numeric map key gives in a buffered value: Dm is 2, so it
// reads from "dm" or from key 2. Reordering changes what such keys mean.
enum class ChannelKind { Public, Private, Dm, Group };
BOOST_DESCRIBE_ENUM(ChannelKind, Public, Private, Dm, Group)

struct Channel {
  Uuid id;
  ChannelKind kind = ChannelKind::Public;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> archived_at;
  // Held on its own, not derived from `members`, which may be absent while this is set.
  std::uint32_t member_count = 0;
  bool has_guests = false;
  std::optional<Uuid> guest_project;
  std::uint64_t last_seq = 0;
  std::optional<std::uint32_t> retention_days;
  // None means no list was given, which is distinct from a present but empty list.
  std::optional<std::vector<Uuid>> members;

  // Compares every member, so two copies of one channel with different last_seq or member_count
  // are unequal.
  friend bool operator==(const Channel&, const Channel&) = default;
};
// This order is also the field order of the array form. last_seq is eleventh, and the two fields
// after it, retention_days and members, are both marked defaulted below.
BOOST_DESCRIBE_STRUCT(Channel, (),
                      (id, kind, name, topic, created_by, created_at, archived_at, member_count,
                       has_guests, guest_project, last_seq, retention_days, members))

enum class ChannelRole { Member, Manager };
BOOST_DESCRIBE_ENUM(ChannelRole, Member, Manager)

enum class NotifyLevel { All, Mentions, None };
// None is a real level with the text "none", not a missing setting; a fresh Membership starts at
// All.
BOOST_DESCRIBE_ENUM(NotifyLevel, All, Mentions, None)

struct Membership {
  ChannelRole role = ChannelRole::Member;
  NotifyLevel notify = NotifyLevel::All;
  bool muted = false;
  bool hidden = false;
  std::optional<std::string> sidebar_section;
  std::uint64_t joined_seq = 0;
  std::uint64_t last_read_seq = 0;
  std::uint32_t mention_count = 0;
  Timestamp joined_at;

  friend bool operator==(const Membership&, const Membership&) = default;
};
BOOST_DESCRIBE_STRUCT(Membership, (),
                      (role, notify, muted, hidden, sidebar_section, joined_seq, last_read_seq,
                       mention_count, joined_at))

// Readers of a buffered value (a realtime payload); the generic codec reads every other form.
codec::Result<Channel> channel_from_decoded(const codec::DecodedValue& v);
// Takes no `held` flag, so it reads by kBufferedValue, the default rules of read_buffered.
codec::Result<Membership> membership_from_decoded(const codec::DecodedValue& v);
// `held`: see kHeldBufferedValue.
codec::Result<ChannelRole> channel_role_from_decoded(const codec::DecodedValue& v,
                                                     bool held = false);

}  // namespace talvenor::model

namespace talvenor {

template <>
struct codec::EnumTraits<model::ChannelKind> {
  static constexpr std::string_view name = "ChannelKind";
  // The explicit size guards one direction only: a fifth text without raising 4 fails to compile,
  // but raising it without a text leaves an empty last name.
  static constexpr std::array<std::string_view, 4> names = {"public", "private", "dm", "group"};
};

// Every optional field defaults to none, so an array may stop after `last_seq`.
template <>
struct codec::RecordTraits<model::Channel> {
  static constexpr auto spec = codec::record_spec(
      "Channel", codec::defaulted(&model::Channel::name), codec::defaulted(&model::Channel::topic),
      codec::defaulted(&model::Channel::created_by), codec::defaulted(&model::Channel::archived_at),
      codec::defaulted(&model::Channel::has_guests),
      codec::defaulted(&model::Channel::guest_project),
      codec::defaulted(&model::Channel::retention_days),
      codec::defaulted(&model::Channel::members));
};

// Must follow the traits above, since a specialization has to be declared before a use that would
// instantiate it.
TV_CODEC_EXTERN_RECORD(model::Channel);

template <>
struct codec::EnumTraits<model::ChannelRole> {
  static constexpr std::string_view name = "ChannelRole";
  static constexpr std::array<std::string_view, 2> names = {"member", "manager"};
};

template <>
struct codec::EnumTraits<model::NotifyLevel> {
  static constexpr std::string_view name = "NotifyLevel";
  static constexpr std::array<std::string_view, 3> names = {"all", "mentions", "none"};
};

template <>
struct codec::RecordTraits<model::Membership> {
  // Just sidebar_section is marked; the initializers of role, notify and the counters serve
  // locally built values and add no mark here.
  static constexpr auto spec =
      codec::record_spec("Membership", codec::defaulted(&model::Membership::sidebar_section));
};

}  // namespace talvenor
