#pragma once
// The one object that owns every account of the process: the account list read from
// "accounts.json" with each account's store, the local preferences from "prefs.json", and the
// event sink towards the user interface. Made once by start_core; the shell keeps it and hands it
// to the IPC bridge.
//
//   auto core = start_core(config, sink);           // on the setup thread
//   if (!core) log(fmt_core_error(core.error()));   // the program runs on without a core
//   auto view = build_accounts_view(**core);
//
// Account runtimes do not run yet: every entry is opened without one (see open_account), so
// lookups of a known account answer SignInRequired.
//
// Thread rules: every operation may be called from any thread. Locks are held for one short step
// and never across input or output; the account-list lock is always taken before the preferences
// or current-account lock, never the other way round. An account's state is read under its
// shared lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "manager/core_files.hpp"
#include "manager/local_prefs.hpp"
#include "manager/session_upkeep.hpp"
#include "model/rest/me.hpp"
#include "net/service_url.hpp"
#include "state/account_record.hpp"
#include "state/core_error.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "views/core_event.hpp"

namespace talvenor::manager {

struct CoreConfig {
  std::filesystem::path data_dir;  // every file of the core lies under it
  std::string device_name;
  std::string client_version;
  std::optional<net::ServiceUrl> default_service;
  std::chrono::milliseconds reconnect_base{500};
  // Keep only the most recently used accounts active.
  bool auto_activate = true;
};

// Where the core's events leave; may be called from any thread.
using EventSink = std::function<void(views::CoreEvent)>;

// What an account's runtime keeps of it and the account rail reads. Until runtimes run, it holds
// what the account's store had at start.
struct AccountState {
  mutable std::shared_mutex mutex;
  views::ConnectionState connection = views::ConnectionState::Idle;
  std::optional<std::string> company_logo;
  std::optional<model::Me> me;
  bool team_drive = false;
  std::vector<store::ChannelRecord> channels;
};

// The sending side of a running account runtime's command queue; defined with the runtime.
class RuntimeHandle;

struct AccountEntry {
  state::AccountRecord record;
  // None when the store could not be opened: the account stays listed (and in the file) and
  // needs attention.
  std::shared_ptr<store::Store> store;
  std::shared_ptr<AccountState> runtime_state = std::make_shared<AccountState>();
  std::shared_ptr<RuntimeHandle> runtime;  // present while the account's runtime runs
  bool active = false;                     // among the most recently used accounts
};

class ClientCore {
 public:
  ClientCore(CoreConfig config, EventSink sink, LocalPrefs prefs);
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const CoreConfig& config() const { return config_; }
  const EventSink& sink() const { return sink_; }

  // ---- accounts ----
  // The running runtime of the account. UnknownAccount: no such account, or a managed guest
  // whose lease has passed; SignInRequired: no runtime.
  state::Result<std::shared_ptr<RuntimeHandle>> lookup_account(const common::Uuid& id) const;
  // A copy of the account's record; UnknownAccount as above.
  state::Result<state::AccountRecord> find_active_account(const common::Uuid& id) const;
  views::AccountsView build_accounts_view() const;
  std::optional<common::Uuid> current_account() const;
  // Copies of every record in list order, those without a store included.
  std::vector<state::AccountRecord> account_records() const;
  // Rewrites "accounts.json" from the list.
  state::Result<void> save_accounts();

  // ---- preferences ----
  LocalPrefs local_prefs() const;
  // Changes the preferences under their lock, then saves "prefs.json" and tells the page
  // (preferencesChanged). A failed save keeps the change in memory and is the result.
  state::Result<void> update_prefs(const std::function<void(LocalPrefs&)>& change);
  state::Result<void> set_local_prefs(LocalPrefs prefs);
  state::Result<void> save_prefs();

  // What the settings dialog shows, read at one moment: the preferences and, in list order, each
  // account's identifier with its signed-in user when known.
  struct AccountProfile {
    common::Uuid id;
    std::optional<model::Me> me;
  };
  struct PrefsSnapshot {
    LocalPrefs prefs;
    std::vector<AccountProfile> accounts;
  };
  PrefsSnapshot prefs_snapshot() const;

  std::int32_t utc_offset_minutes() const;
  void set_utc_offset_minutes(std::int32_t minutes);
  // The network came back or changed: the runtimes reconnect (none run yet).
  void network_changed();

  // ---- start (start_core and open_account only) ----
  void append_entry(AccountEntry entry);
  void set_current_account(std::optional<common::Uuid> id);

  // ---- session upkeep (runtime hooks, session renewal, the do-not-disturb schedule) ----
  SessionUpkeep& upkeep() const { return upkeep_; }
  common::Timestamp now() const { return now_(); }
  // Whether the list holds the account, a managed guest past its lease included.
  bool lists_account(const common::Uuid& id) const;
  bool is_managed_guest(const common::Uuid& id) const;
  // Changes the listed account's record under the list lock; false when it is not listed.
  bool change_record(const common::Uuid& id,
                     const std::function<void(state::AccountRecord&)>& change);
  // The profile's do-not-disturb end of an account that counts (as for lookup_account); none
  // while its profile is not known.
  std::optional<common::Timestamp> profile_dnd_until(const common::Uuid& id) const;
  // The accounts with a running runtime, in list order, with their profiles' do-not-disturb ends.
  std::vector<ScheduleAccount> running_accounts() const;

  // The clock the lease and status checks read; the system's by default.
  void set_clock(std::function<common::Timestamp()> now) { now_ = std::move(now); }

 private:
  // Under the account-list lock: the entry of the id that still counts, or null.
  const AccountEntry* find_entry_locked(const common::Uuid& id) const;
  bool lease_passed_locked(const AccountEntry& entry) const;

  CoreConfig config_;
  EventSink sink_;
  CoreFiles files_;
  std::function<common::Timestamp()> now_;

  mutable std::mutex account_list_mutex_;
  std::vector<AccountEntry> account_list_;
  mutable std::mutex current_account_mutex_;
  std::optional<common::Uuid> current_account_;
  mutable std::mutex prefs_mutex_;
  LocalPrefs prefs_;
  mutable std::mutex utc_offset_mutex_;
  std::int32_t utc_offset_minutes_ = 0;
  mutable SessionUpkeep upkeep_;
};

// Reads the two files, opens every account's store and builds the core. An account whose store
// cannot be opened is logged and kept without one. A failed start writes no file.
state::Result<std::shared_ptr<ClientCore>> start_core(CoreConfig config, EventSink sink);

// Opens the account's store (in memory for a managed guest), empties it when the stored profile
// says the user is a guest of the company, and appends the account's entry.
state::Result<void> open_account(ClientCore& core, state::AccountRecord record, bool active);

}  // namespace talvenor::manager
