/*
 * Checks the functions behind the accounts view against tables of inputs and wanted results: badge
 * counts, the way files are shared, the own status still in force and the order of rows. The
 * channel helper builds the records for the badge cases. Time is passed in as a value, and no
 * core, store or service is started.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "manager/accounts_view.hpp"

namespace talvenor::manager {
namespace {

// Cases add to this largest count to check that a sum stops there: wrapped round, kMax + 7 would
// come out as 6.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// "h" hidden, "m" muted, "u" unread (last_seq above last_read_seq), then the mention count.
store::ChannelRecord channel(std::string_view flags, std::uint32_t mentions) {
  store::ChannelRecord c;
  c.hidden = flags.find('h') != std::string_view::npos;
  c.muted = flags.find('m') != std::string_view::npos;
  // The read mark stays at 4, so a last_seq of 5 is unread and one of 4 is not.
  c.last_read_seq = 4;
  c.last_seq = flags.find('u') != std::string_view::npos ? 5 : 4;
  c.archived = flags.find('a') != std::string_view::npos;
  c.mention_count = mentions;
  return c;
}

TEST(AccountsView, BadgeOverChannelsAndAccounts) {
  struct Case {
    std::vector<store::ChannelRecord> channels;
    BadgeCounts want;
  };
  const Case cases[] = {
      {{}, {0, false}},
      {{channel("", 0), channel("u", 2)}, {2, true}},
      {{channel("hu", 0)}, {0, false}},  // hidden without mentions: skipped
      {{channel("hu", 3)}, {3, true}},   // hidden with mentions: counts fully
      {{channel("mu", 4)}, {4, false}},  // muted: mentions but never unread
      {{channel("au", 1)}, {1, true}},   // archived: as any other
      {{channel("", kMax), channel("u", 7)}, {kMax, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_badge(c.channels), c.want);

  // Mentions first, as the page's record declares them.
  const BadgeCounts accounts[] = {{kMax - 1, false}, {1, true}, {5, false}};
  // The second account brings the sum to kMax exactly and the third's 5 no longer changes it.
  EXPECT_EQ(total_badge(accounts), (BadgeCounts{kMax, true}));
  EXPECT_EQ(total_badge({}), (BadgeCounts{0, false}));
}

TEST(AccountsView, FileSharingTable) {
  using K = FileSharing::Kind;
  using R = model::Role;
  struct Case {
    bool managed_guest, team_drive, drive_ready;
    std::optional<R> role;
    FileSharing want;
  };
  // Being a managed guest outweighs a ready team drive. With that drive ready, an unknown role is
  // treated as a member. The flag beside Unavailable is true for owners and admins only.
  const Case cases[] = {
      {true, true, true, R::Owner, {K::ServerUpload}},
      {false, true, true, R::Guest, {K::Ticket}},
      {false, true, true, R::Member, {K::OwnDrive}},
      {false, true, true, std::nullopt, {K::OwnDrive}},
      {false, true, false, R::Admin, {K::ServerUpload}},
      {false, false, true, R::Owner, {K::Unavailable, true}},
      {false, false, false, R::Admin, {K::Unavailable, true}},
      {false, false, true, R::Member, {K::Unavailable, false}},
      {false, false, true, R::Guest, {K::Unavailable, false}},
      {false, false, false, std::nullopt, {K::Unavailable, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_sharing_for(c.managed_guest, c.team_drive, c.drive_ready, c.role), c.want)
        << c.managed_guest << c.team_drive << c.drive_ready;
}

TEST(AccountsView, OwnStatusAndRowOrder) {
  const common::Timestamp now{1000};
  using S = model::UserStatus;
  EXPECT_EQ(visible_status(std::nullopt, now), std::nullopt);
  EXPECT_EQ(visible_status(S{}, now), std::nullopt);
  // An end equal to now is already over, while 1001 below still shows.
  EXPECT_EQ(visible_status(S{"away", std::nullopt, now}, now), std::nullopt);
  EXPECT_EQ(visible_status(S{std::nullopt, ":x:", std::nullopt}, now),
            (S{std::nullopt, ":x:", std::nullopt}));
  EXPECT_EQ(visible_status(S{"away", std::nullopt, common::Timestamp{1001}}, now),
            (S{"away", std::nullopt, common::Timestamp{1001}}));

  struct Row {
    std::uint32_t position;
    char name;
  };
  // Rows b, d and e share position 2 and must keep their given order, so the sort has to be
  // stable.
  std::vector<Row> rows = {{kMax, 'a'}, {2, 'b'}, {0, 'c'}, {2, 'd'}, {2, 'e'}};
  order_by_position(rows);
  std::string names;
  for (const auto& r : rows) names += r.name;
  EXPECT_EQ(names, "cbdea");
}

}  // namespace
}  // namespace talvenor::manager
