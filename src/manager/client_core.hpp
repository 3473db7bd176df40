#pragma once
// The one object that owns every account of the process: the account list read from
// "accounts.json" with each account's store and runtime, the local preferences from "prefs.json",
// the event sink towards the user interface, and what every account shares: one io thread that
// runs the runtimes and the core's tasks, one HTTP client and one secret store. Made once by
// start_core; the shell keeps it and hands it to the IPC bridge.
//
//   auto core = start_core(config, sink);           // on the setup thread
//   if (!core) log(fmt_core_error(core.error()));   // the program runs on without a core
//   auto view = (*core)->build_accounts_view();
//
// Thread rules: every synchronous operation may be called from any thread. The runtimes and the
// asynchronous operations (accounts.hpp) run on the core's io thread, `executor()`: a runtime's
// command queue is used only there, so commands are sent from tasks on that executor. Locks are
// held for one short step and never across input, output or a suspension; the account-list lock
// is always taken before the preferences, current-account or expired-sessions lock, never the
// other way round. An account's state is read under its shared lock.
//
// The io thread is the core's own: destroying the core drops every runtime's command queue and
// stops the thread (when the last reference goes on that very thread, it ends right after).

#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "account/oauth.hpp"
#include "account/token_state.hpp"
#include "common/async_lock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/hooks.hpp"
#include "manager/core_files.hpp"
#include "manager/guest_access.hpp"
#include "manager/guest_hooks.hpp"
#include "manager/integrations.hpp"
#include "manager/local_prefs.hpp"
#include "manager/session_upkeep.hpp"
#include "model/rest/me.hpp"
#include "net/http_client.hpp"
#include "net/secret_store.hpp"
#include "net/service_url.hpp"
#include "state/account_record.hpp"
#include "state/account_state.hpp"
#include "state/core_error.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "views/core_event.hpp"

namespace talvenor::manager {

namespace asio = boost::asio;

class ClientCore;

// The runtime's link to the core for one start of one account's runtime.
using RuntimeHooksFactory = std::function<std::shared_ptr<engine::RuntimeHooks>(
    std::weak_ptr<ClientCore> core, common::Uuid account_id, common::Uuid runtime_id)>;

struct CoreConfig {
  std::filesystem::path data_dir;  // every file of the core lies under it
  net::HttpOptions http_options = net::default_http_options();
  std::string device_name;
  std::string client_version;
  std::optional<net::ServiceUrl> default_service;
  std::chrono::milliseconds reconnect_base{500};
  // Where session and refresh tokens live; none: the Secret Service, else files in
  // data_dir/"secrets".
  std::shared_ptr<net::SecretStore> secret_store;
  // Keep only the most recently used accounts active.
  bool auto_activate = true;
  // None: make_runtime_hooks, the core's own.
  RuntimeHooksFactory make_hooks;
  // The feature areas' core-wide background tasks (the meeting status), started once by
  // start_core beside the do-not-disturb schedule when auto_activate is set.
  std::vector<std::function<void(const std::shared_ptr<ClientCore>&)>> background_tasks;
  // Guest access's part in the runtime hooks; none: nothing is revoked on a guest's removal.
  std::shared_ptr<GuestHooks> guest_hooks;
};

// What guest access keeps for the whole core. The two asynchronous locks come first in the lock
// order (the linked sync lock, then the guest state lock, then the account list).
struct GuestCoreState {
  explicit GuestCoreState(asio::any_io_executor ex)
      : sync_lock(ex), state_lock(ex), servers_changed(ex) {}
  // Held by the guest sign-ins, the invitation acceptance, the linked sync and a guest's renewal.
  common::AsyncMutex sync_lock;
  // Held while a guest profile is installed.
  common::AsyncMutex state_lock;
  std::atomic<std::uint64_t> generation{0};  // raised by every installation
  std::mutex servers_mutex;
  std::set<std::string> servers_in_sync;  // service URL texts a linked sync runs for
  common::WakeAll servers_changed;        // notified when that set shrinks
  std::atomic<bool> bootstrap_running{false};
};

// A wake-up with one stored permit: a raise while nobody waits is kept for the next wait, and
// several raises before it count as one. `on_raise` is how the one waiter hears of it.
class WakeSignal {
 public:
  void raise();
  // Takes the permit; true when there was one.
  bool take();
  void set_listener(std::function<void()> on_raise);

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::function<void()> listener_;
};

// Where the core's events leave; may be called from any thread.
using EventSink = std::function<void(views::CoreEvent)>;

// One account of the cross-account views (everything, local search, quick switcher): what they
// read of it once the account-list lock is released.
struct AccountRef {
  common::Uuid id;
  std::string company_name;
  std::string company_color;
  std::shared_ptr<state::SharedAccountState> state;
  std::shared_ptr<store::Store> store;  // null when the account's store could not be opened
};

struct AccountEntry {
  state::AccountRecord record;
  // None when the store could not be opened: the account stays listed (and in the file) and
  // needs attention.
  std::shared_ptr<store::Store> store;
  // Written by the runtime; kept while the entry exists, also with the runtime stopped.
  std::shared_ptr<state::SharedAccountState> runtime_state =
      std::make_shared<state::SharedAccountState>();
  std::optional<engine::RuntimeHandle> runtime;  // present while the account's runtime runs
  std::shared_ptr<account::TokenState> token_state;
  common::Uuid runtime_id;  // of the running runtime; its hooks are admitted by it
  bool active = false;      // among the most recently used accounts
  // The preferences' guest lease of this id (none without one), as the lookups and the guest
  // checks read it under the list lock alone. The core sets it when the entry joins the list and
  // rewrites it with every change of the preferences, both under the list lock.
  std::optional<LeaseCopy> lease;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  // Starts the io thread over the given client and store; make_core builds them.
  ClientCore(CoreConfig config, EventSink sink, LocalPrefs prefs,
             std::shared_ptr<net::HttpClient> http, std::shared_ptr<net::SecretStore> secrets,
             std::optional<account::WebLoginSettings> web_login = std::nullopt);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const CoreConfig& config() const { return config_; }
  const EventSink& sink() const { return sink_; }
  void emit(views::CoreEvent event) const;
  asio::any_io_executor executor() const;
  net::HttpClient& http() const { return *http_; }
  const std::shared_ptr<net::HttpClient>& http_client() const { return http_; }
  net::SecretStore& secrets() const { return *secrets_; }
  const std::shared_ptr<net::SecretStore>& secret_store() const { return secrets_; }
  const std::optional<account::WebLoginSettings>& web_login() const { return web_login_; }
  CoreFiles& files() { return files_; }

  // ---- accounts ----
  // A clone of the running runtime's handle. UnknownAccount: no such account, or a managed
  // guest whose lease has passed; SignInRequired: no runtime.
  state::Result<engine::RuntimeHandle> lookup_account(const common::Uuid& id) const;
  // The account's token state; UnknownAccount as above, SignInRequired without a runtime.
  state::Result<std::shared_ptr<account::TokenState>> account_runtime_handle(
      const common::Uuid& id) const;
  // A copy of the account's record; UnknownAccount as above.
  state::Result<state::AccountRecord> find_active_account(const common::Uuid& id) const;
  // The id of the account's running runtime (none without one or for an unknown account).
  std::optional<common::Uuid> current_runtime_id(const common::Uuid& account_id) const;
  views::AccountsView build_accounts_view() const;
  // The accounts that take part in the cross-account views, in list order: every ordinary
  // account, and a managed guest only while it is online and its lease has not passed.
  std::vector<AccountRef> collect_account_refs() const;
  std::optional<common::Uuid> current_account() const;
  // Copies of every record in list order, those without a store included.
  std::vector<state::AccountRecord> account_records() const;
  // Rewrites "accounts.json" from the list.
  state::Result<void> save_accounts();

  // Accounts whose session the service reported expired; a restart without new tokens needs it.
  void mark_session_expired(const common::Uuid& id);
  void forget_session_expired(const common::Uuid& id);
  bool session_expired(const common::Uuid& id) const;

  // ---- preferences ----
  LocalPrefs local_prefs() const;
  // Changes the preferences under their lock, then saves "prefs.json" and tells the page
  // (preferencesChanged). A failed save keeps the change in memory and is the result.
  state::Result<void> update_prefs(const std::function<void(LocalPrefs&)>& change);
  state::Result<void> set_local_prefs(LocalPrefs prefs);
  state::Result<void> save_prefs();
  // Changes the preferences under their lock without saving or telling anyone. Takes the
  // account-list lock around it, to bring the entries' lease copies along: never call it with
  // that lock held.
  void change_prefs(const std::function<void(LocalPrefs&)>& change);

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
  // The offset with its lock held, for a reader whose whole answer must see one value (a change
  // waits until the lock is released).
  std::pair<std::unique_lock<std::mutex>, std::int32_t> hold_utc_offset() const;
  // The network came back or changed: every running runtime reconnects at once.
  void network_changed();

  // ---- the account list (start, install, restart and removal only) ----
  void append_entry(AccountEntry entry);
  // The entry out of the list with its former index; none when the id is not listed.
  std::optional<std::pair<AccountEntry, std::size_t>> take_entry(const common::Uuid& id);
  // Back at min(index, length).
  void insert_entry(AccountEntry entry, std::size_t index);
  // The entry last appended, taken off the end to be put at min(index, length).
  void move_last_entry_to(std::size_t index);
  // Under the list lock: when the current account is `removed`, the first listed one or none.
  void replace_current_if(const common::Uuid& removed);
  // Under the list lock: the entry with the id that still counts (as lookups find it), for a
  // step no longer than a copy; false when there is none.
  bool visit_entry(const common::Uuid& id,
                   const std::function<void(const AccountEntry&)>& visit) const;
  // Under the list lock: the whole list in its order, for a step no longer than a copy.
  void with_list(const std::function<void(std::span<AccountEntry>)>& visit);
  void set_current_account(std::optional<common::Uuid> id);
  // Sets the current account only when there is none; true when it did.
  bool set_current_account_if_none(const common::Uuid& id);

  // ---- session upkeep (runtime hooks, session renewal, the do-not-disturb schedule) ----
  SessionUpkeep& upkeep() const { return upkeep_; }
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
  // The accounts whose guest connection the guest sign-in is still setting up.
  PendingGuestConnections& pending_guest_connections() const { return pending_guests_; }
  // The accounts' linked-services records.
  IntegrationsCache& integrations() const { return integrations_; }
  GuestCoreState& guest_state() const { return *guest_; }
  // Under the preferences lock, for a step no longer than a look-up.
  void with_prefs(const std::function<void(const LocalPrefs&)>& visit) const;

  // Raised when the calendar or the preferences change, or a runtime starts.
  WakeSignal& calendar_wake() const { return calendar_wake_; }

  // The clock the lease and status checks read; the system's by default.
  void set_clock(std::function<common::Timestamp()> now) { now_ = std::move(now); }
  common::Timestamp now() const { return now_(); }

 private:
  // The checks every view, send and upload makes read the list and the lease copies directly.
  friend state::Result<void> ensure_account_usable(const ClientCore& core,
                                                   const common::Uuid& account);
  friend state::Result<void> ensure_guest_channel_access(const ClientCore& core,
                                                         const common::Uuid& account,
                                                         const common::Uuid& channel);

  // Under the account-list lock: the first entry of the id, a managed guest past its lease
  // included, or null.
  const AccountEntry* listed_entry_locked(const common::Uuid& id) const;
  // Under the account-list lock: the entry of the id that still counts, or null.
  const AccountEntry* find_entry_locked(const common::Uuid& id) const;
  bool lease_passed_locked(const AccountEntry& entry) const;
  // Under the list lock and the preferences lock: every entry's lease copy made anew.
  void copy_leases_locked();

  struct Io;
  // Declared first: destroyed last, after everything that holds its sockets or timers.
  std::shared_ptr<Io> io_;
  CoreConfig config_;
  EventSink sink_;
  CoreFiles files_;
  std::function<common::Timestamp()> now_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<net::SecretStore> secrets_;
  std::optional<account::WebLoginSettings> web_login_;

  mutable std::mutex account_list_mutex_;
  std::vector<AccountEntry> account_list_;
  // Where listed_entry_locked last found an entry: a command's lookups and checks ask for one
  // account again and again. Reset by every change of the list's shape, so it names the first
  // entry of its id.
  mutable std::size_t last_found_ = 0;
  mutable std::mutex current_account_mutex_;
  std::optional<common::Uuid> current_account_;
  mutable std::mutex prefs_mutex_;
  LocalPrefs prefs_;
  mutable std::mutex utc_offset_mutex_;
  std::int32_t utc_offset_minutes_ = 0;
  mutable SessionUpkeep upkeep_;
  mutable PendingGuestConnections pending_guests_;
  mutable IntegrationsCache integrations_;
  mutable WakeSignal calendar_wake_;
  std::unique_ptr<GuestCoreState> guest_;
};

// A core without accounts over the configuration: its HTTP client and secret store built, its io
// thread running, the preferences given. start_core fills it from the files.
state::Result<std::shared_ptr<ClientCore>> make_core(
    CoreConfig config, EventSink sink, LocalPrefs prefs,
    std::optional<account::WebLoginSettings> web_login = std::nullopt);

// Reads the two files, opens every account's store, starts its runtime and builds the core. An
// account whose store cannot be opened or whose runtime cannot start is logged and kept without
// them. A failed start writes no file and leaves nothing running.
state::Result<std::shared_ptr<ClientCore>> start_core(
    CoreConfig config, EventSink sink,
    std::optional<account::WebLoginSettings> web_login = std::nullopt);

// Opens the account's store (in memory for a managed guest), empties it when the stored profile
// says the user is a guest of the company, and starts its runtime, which appends the entry.
state::Result<void> open_account(ClientCore& core, state::AccountRecord record, bool active);

// Registers the account with the store: with a stored session token its runtime starts on the
// core's executor (connecting when `active`); without one the entry has no runtime and shows
// "signInRequired" with what the store holds.
state::Result<void> start_runtime(ClientCore& core, state::AccountRecord record, bool active,
                                  std::shared_ptr<store::Store> store);

}  // namespace talvenor::manager
