/*
 * Holds the rules behind the account rail as plain functions of their arguments: they take no lock
 * and touch no shared state. Badges build up in two stages, channels into an account's counts and
 * accounts into a total, both through the saturating sum.
 */
#include "manager/accounts_view.hpp"

#include <limits>

namespace talvenor::manager {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Compares before adding, because the sum itself could wrap. With b = 10, a = max - 10 gives
  // exactly max and a larger a is held there.
  return a > max - b ? max : a + b;
}

void count_channel(BadgeCounts& badge, const store::ChannelRecord& channel) {
  if (channel.hidden && channel.mention_count == 0) return;
  if (channel.last_seq > channel.last_read_seq && !channel.muted) badge.unread = true;
  badge.mentions = saturating_add(badge.mentions, channel.mention_count);
}

BadgeCounts summarize_badge(std::span<const store::ChannelRecord> channels) {
  BadgeCounts badge;
  for (const auto& c : channels) count_channel(badge, c);
  return badge;
}

BadgeCounts total_badge(std::span<const BadgeCounts> badges) {
  BadgeCounts total;
  for (const auto& b : badges) {
    total.unread = total.unread || b.unread;
    total.mentions = saturating_add(total.mentions, b.mentions);
  }
  return total;
}

FileSharing file_sharing_for(bool managed_guest, bool team_drive, bool drive_ready,
                             std::optional<model::Role> role) {
  using Kind = FileSharing::Kind;
  // Decided before the role is looked at, so a managed guest uploads to the server even where
  // team_drive is set.
  if (managed_guest) return {Kind::ServerUpload};
  const bool guest = role == model::Role::Guest;
  if (team_drive) {
    if (guest) return {Kind::Ticket};
    return {drive_ready ? Kind::OwnDrive : Kind::ServerUpload};
  }
  const bool manager = role == model::Role::Owner || role == model::Role::Admin;
  return {Kind::Unavailable, manager};
}

std::optional<model::UserStatus> visible_status(const std::optional<model::UserStatus>& status,
                                                common::Timestamp now) {
  if (!status) return std::nullopt;
  if (status->until && *status->until <= now) return std::nullopt;
  if (!status->text && !status->emoji) return std::nullopt;
  return status;
}

}  // namespace talvenor::manager
