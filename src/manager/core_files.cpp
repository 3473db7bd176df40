/*
 * Loads and saves the core's two JSON files and ranks accounts by recent use. Reading takes a
 * file's whole text and parses it, with a missing file giving an empty value and a parse error
 * naming the path. Writing hands the JsonFile a function that takes the snapshot and formats it.
 * The ranking works on indices, so the records themselves are never reordered.
 */
#include "manager/core_files.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <fmt/std.h>

namespace talvenor::manager {
namespace {

// "<full path>: <reader's error with its position>".
state::CoreError malformed(const std::filesystem::path& path, const codec::DecodeError& e) {
  return state::CoreError::store(fmt::format("{}: {}", path.string(), codec::fmt_decode_error(e)));
}

}  // namespace

state::Result<std::vector<state::AccountRecord>> read_accounts_file(const CoreFiles& files) {
  const auto& path = files.accounts.path();
  auto text = TV_TRY(read_whole_file(path));
  // No text means there is no file, which is kept apart from a failed read: that error has already
  // been returned above.
  if (!text) return std::vector<state::AccountRecord>();
  auto records = state::parse_accounts_json(*text);
  if (!records) return std::unexpected(malformed(path, records.error()));
  return std::move(*records);
}

state::Result<LocalPrefs> read_prefs_file(const CoreFiles& files) {
  const auto& path = files.prefs.path();
  auto text = TV_TRY(read_whole_file(path));
  if (!text) return LocalPrefs{};
  auto prefs = parse_prefs_json(*text);
  if (!prefs) return std::unexpected(malformed(path, prefs.error()));
  return std::move(*prefs);
}

state::Result<void> write_accounts_file(
    CoreFiles& files, const std::function<std::vector<state::AccountRecord>()>& snapshot) {
  // The snapshot is taken inside the callback, not before the call, so a save that had to wait its
  // turn writes the current records instead of an older copy.
  return files.accounts.replace_with([&] { return state::format_accounts_json(snapshot()); });
}

state::Result<void> write_prefs_file(CoreFiles& files,
                                     const std::function<LocalPrefs()>& snapshot) {
  return files.prefs.replace_with([&] { return format_prefs_json(snapshot()); });
}

std::vector<std::size_t> rank_for_activity(
    std::span<const std::optional<common::Timestamp>> last_used) {
  std::vector<std::size_t> order(last_used.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = last_used[a];
    const auto& y = last_used[b];
    // A present time sorts before an absent one. For the times none, 5, 9, none the order is 2, 1,
    // 0, 3.
    if (x.has_value() != y.has_value()) return x.has_value();
    // Two absent or two equal times compare as equivalent, which the sort requires; its stability
    // then keeps them in list order.
    return x && *x > *y;
  });
  return order;
}

std::vector<std::size_t> rank_for_activity(std::span<const state::AccountRecord> records) {
  std::vector<std::optional<common::Timestamp>> last_used;
  last_used.reserve(records.size());
  for (const auto& r : records) last_used.push_back(r.last_used);
  return rank_for_activity(last_used);
}

std::vector<bool> active_by_rank(std::span<const state::AccountRecord> records) {
  std::vector<bool> active(records.size(), false);
  const auto order = rank_for_activity(records);
  // Both bounds matter: with 3 records all become active, with 25 the last 5 in rank stay false.
  // The flag is set at the record's list position, not at its rank.
  for (std::size_t rank = 0; rank < order.size() && rank < kMaxActiveAccounts; ++rank)
    active[order[rank]] = true;
  return active;
}

}  // namespace talvenor::manager
