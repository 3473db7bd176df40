#pragma once
// The rules of the account rail that need only values: an account's badge over its channels, the
// total over the accounts, how files are shared from an account, and which own status it shows.
// The rail's builder reads the account list and each runtime's state and applies these; the
// records are the page's own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/time.hpp"
#include "model/user.hpp"
#include "store/records.hpp"
#include "views/core_event.hpp"

namespace talvenor::manager {

using views::BadgeCounts;  // mentions held at the largest u32 instead of wrapping
using views::FileSharing;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

// Adds one channel: a hidden one counts only with mentions; a muted one adds its mentions but
// never makes the badge unread. Archived channels count as any other.
void count_channel(BadgeCounts& badge, const store::ChannelRecord& channel);
BadgeCounts summarize_badge(std::span<const store::ChannelRecord> channels);
// Unread when any is; the mentions summed without wrapping.
BadgeCounts total_badge(std::span<const BadgeCounts> badges);

// role: the signed-in user's, none before the profile is known. drive_ready: the account's Drive
// connection is marked ready.
FileSharing file_sharing_for(bool managed_guest, bool team_drive, bool drive_ready,
                             std::optional<model::Role> role);

// The user's own status as the rail shows it: none without one, when it has ended (an end equal
// to now has ended) or when it has neither text nor emoji.
std::optional<model::UserStatus> visible_status(const std::optional<model::UserStatus>& status,
                                                common::Timestamp now);

// Rows sorted by position as unsigned numbers; equal positions keep their order.
template <class Row>
void order_by_position(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.position < b.position; });
}

}  // namespace talvenor::manager
