#pragma once
// The core's two JSON files in the application data directory: the account list
// ("accounts.json") and the local preferences ("prefs.json"). Read once at start; written after
// every change, each through its own JsonFile so that saves of one file are serialised. A file
// that does not exist reads as no accounts / the defaults; a malformed one is refused with
// "<path>: <reader's error>" and is never overwritten by the start.
//
//   CoreFiles files(data_dir);
//   auto records = read_accounts_file(files);          // at start
//   auto r = write_accounts_file(files, [&] { ...copy the records under the list lock... });
//
// The snapshot functions run under the file's writer lock: they may take the account-list or the
// preferences lock (briefly, to copy), and a caller never holds those locks while writing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/time.hpp"
#include "manager/json_file.hpp"
#include "manager/local_prefs.hpp"
#include "state/account_record.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

// At most this many accounts are active at a time: the most recently used ones.
inline constexpr std::size_t kMaxActiveAccounts = 20;

struct CoreFiles {
  explicit CoreFiles(const std::filesystem::path& data_dir)
      : accounts(data_dir / "accounts.json"), prefs(data_dir / "prefs.json") {}
  JsonFile accounts;
  JsonFile prefs;
};

state::Result<std::vector<state::AccountRecord>> read_accounts_file(const CoreFiles& files);
state::Result<LocalPrefs> read_prefs_file(const CoreFiles& files);

// Every record the snapshot gives is written back as it is, those of accounts that could not be
// opened included: the file never loses an account the program merely could not use.
state::Result<void> write_accounts_file(
    CoreFiles& files, const std::function<std::vector<state::AccountRecord>()>& snapshot);
state::Result<void> write_prefs_file(CoreFiles& files,
                                     const std::function<LocalPrefs()>& snapshot);

// The indices of the accounts in activity order: those with a last use first, newest first, then
// those without; equal keys keep their list order.
std::vector<std::size_t> rank_for_activity(
    std::span<const std::optional<common::Timestamp>> last_used);
std::vector<std::size_t> rank_for_activity(std::span<const state::AccountRecord> records);
// Per record, in list order: whether it is among the kMaxActiveAccounts first of the ranking.
std::vector<bool> active_by_rank(std::span<const state::AccountRecord> records);

}  // namespace talvenor::manager
