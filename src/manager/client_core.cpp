/*
 * Owns the running core: the account list, the preferences, the io thread that the runtimes work
 * on, and the way accounts are opened at start. start_core reads the files, builds the core and
 * opens each record; open_account picks the store, and start_runtime loads the state, starts the
 * engine and appends the entry. Later calls find entries under the list lock. Where locks nest,
 * the list lock comes first, then the preferences, current-account or state lock. Runtime queues
 * are used on the io thread, so commands are posted there.
 */
#include "manager/client_core.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "account/runtime_tokens.hpp"
#include "common/log.hpp"
#include "engine/runtime.hpp"
#include "manager/accounts_view.hpp"
#include "manager/core_commands.hpp"
#include "manager/removal.hpp"
#include "manager/runtime_hooks.hpp"
#include "state/store_error.hpp"
#include "store/error.hpp"

namespace talvenor::manager {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";
// How long the destructor lets the io thread finish by itself before it stops the context.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Must stay equal to kSessionKeyPrefix in accounts.hpp: restart_account stores the session under
// that prefix and start_runtime reads it under this one.
constexpr std::string_view kSessionKey = "talvenor-session:";

// Nothing for an id without a lease in the preferences, which lease_passed_locked treats as a
// lease that has not passed.
std::optional<LeaseCopy> lease_copy_of(const LocalPrefs& prefs, const common::Uuid& id) {
  const auto it = prefs.guest_leases.find(id);
  if (it == prefs.guest_leases.end()) return std::nullopt;
  LeaseCopy copy{it->second.until, {}};
  copy.projects.assign(it->second.projects.begin(), it->second.projects.end());
  return copy;
}

// Called with the list lock held, and takes the state lock inside it. The record supplies the
// fixed fields, the runtime state the connection, badge and status.
views::AccountView row_of(const AccountEntry& e, common::Timestamp now) {
  const state::AccountRecord& r = e.record;
  views::AccountView row;
  row.guest = r.managed_guest;
  row.id = r.id;
  row.email = r.email;
  row.display_name = r.display_name;
  row.company_name = r.company_name;
  row.company_color = r.company_color;
  row.position = r.position;
  std::shared_lock lock(e.runtime_state->lock);
  const state::AccountState& s = e.runtime_state->value;
  if (s.company_logo) row.company_logo = s.company_logo->second;
  row.connection = s.connection;
  BadgeCounts badge;
  for (const auto& [id, channel] : s.channels) count_channel(badge, channel);
  row.badge = badge;
  // Stays empty until the profile is known, so file_sharing_for then answers as for somebody who
  // is neither guest nor manager.
  std::optional<model::Role> role;
  if (s.me) {
    role = s.me->user.role;
    if (auto st = visible_status(s.me->user.status, now))
      row.status = views::StatusView{st->text, st->emoji, st->until};
  }
  // The Drive connection is not tracked yet, so it never counts as ready.
  row.file_sharing = file_sharing_for(r.managed_guest, s.team_drive, false, role);
  return row;
}

}  // namespace

struct ClientCore::Io {
  asio::io_context context;
  // Keeps run() from returning while no task is pending; the destructor resets it to let the
  // thread end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread thread;
  // Guards `ended`, which the thread sets after run() returns and the destructor waits for.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // Set once the thread has let go of the context: held apart from it, so that whoever waits to
  // join the thread does not keep the context (and what its tasks hold) alive.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// The threads of cores released on their own thread (the last reference held by a command that
// ended there). Such a thread cannot join itself, and left detached it could still be running
// while the process exits and its libraries clean up under it (OpenSSL then loses that thread's
// state). So it is kept here and joined: ended ones whenever another arrives, the rest when the
// process exits. First built after the core's libraries were set up, this is destroyed before
// their exit handlers run.
class ReleasedThreads {
 public:
  static ReleasedThreads& get() {
    static ReleasedThreads threads;
    return threads;
  }

  // Joins the threads that have already ended and keeps the new one. The new thread may be the
  // caller itself, so it is added after the ended ones are picked out and is never joined in this
  // call.
  void keep(std::thread thread, std::function<bool()> ended) {
    std::vector<Kept> finished;
    {
      std::lock_guard lock(mutex_);
      // Moves running threads to the front and ended ones to the back: running, ended, running
      // becomes two running followed by one ended, and `done` points at that last one.
      auto done =
          std::partition(kept_.begin(), kept_.end(), [](const Kept& k) { return !k.ended(); });
      finished.assign(std::make_move_iterator(done), std::make_move_iterator(kept_.end()));
      kept_.erase(done, kept_.end());
      kept_.push_back({std::move(thread), std::move(ended)});
    }
    // Joined outside the lock. Their flag is already set, so there is next to nothing left to wait
    // for.
    for (Kept& k : finished) k.thread.join();
  }

  ~ReleasedThreads() {
    std::lock_guard lock(mutex_);
    for (Kept& k : kept_) k.thread.join();
  }

 private:
  struct Kept {
    std::thread thread;
    std::function<bool()> ended;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

}  // namespace

ClientCore::ClientCore(CoreConfig config, EventSink sink, LocalPrefs prefs,
                       std::shared_ptr<net::HttpClient> http,
                       std::shared_ptr<net::SecretStore> secrets,
                       std::optional<account::WebLoginSettings> web_login)
    : io_(std::make_shared<Io>()),
      config_(std::move(config)),
      sink_(std::move(sink)),
      files_(config_.data_dir),
      now_([] { return common::now_micros(); }),
      http_(std::move(http)),
      secrets_(std::move(secrets)),
      web_login_(std::move(web_login)),
      prefs_(std::move(prefs)) {
  // The thread holds the context too, so that a core released on this very thread can let the
  // thread finish after it.
  guest_ = std::make_unique<GuestCoreState>(executor());
  // Mutable because the thread drops its own hold on the context at the end.
  io_->thread = std::thread([io = io_]() mutable {
    io->context.run();
    {
      // Set under the mutex so that the destructor cannot miss the notice between testing `ended`
      // and going to sleep.
      std::lock_guard lock(io->mutex);
      io->ended = true;
      io->ended_cv.notify_all();
    }
    // The last hold on a core released on this thread: its context goes here, and with it the
    // tasks it stopped and their sockets.
    auto finished = io->finished;
    io.reset();
    finished->store(true);
  });
}

ClientCore::~ClientCore() {
  // Every runtime's queue closes with its entry: each task closes its connection and ends.
  std::vector<AccountEntry> entries;
  {
    std::lock_guard lock(account_list_mutex_);
    // Swapped out under the lock and destroyed after it, so that closing the runtimes' queues does
    // not happen while the list is locked.
    entries.swap(account_list_);
    last_found_ = 0;
  }
  entries.clear();
  upkeep_.wake_tasks();
  // With the guard gone, run() returns as soon as the remaining tasks are done.
  io_->work.reset();
  // The last reference was dropped by a task on the io thread. It can neither wait for itself nor
  // join itself, so the context is stopped and the thread is handed over to be joined later.
  if (io_->thread.get_id() == std::this_thread::get_id()) {
    io_->context.stop();
    ReleasedThreads::get().keep(std::move(io_->thread),
                                [finished = io_->finished] { return finished->load(); });
    return;
  }
  {
    // Tasks get a moment to say goodbye to the service; a stuck one is not waited for.
    std::unique_lock lock(io_->mutex);
    // Returns false when the two seconds pass without `ended`. Stopping the context then makes
    // run() return without waiting for the pending tasks, and the join below can finish.
    if (!io_->ended_cv.wait_for(lock, kStopGrace, [&] { return io_->ended; })) io_->context.stop();
  }
  io_->thread.join();
}

asio::any_io_executor ClientCore::executor() const { return io_->context.get_executor(); }

void ClientCore::emit(views::CoreEvent event) const {
  if (sink_) sink_(std::move(event));
}

// The caller holds the list lock. Holds for managed guests with an end time; an end equal to now
// has passed, while a missing lease or a lease without an end has not.
bool ClientCore::lease_passed_locked(const AccountEntry& entry) const {
  return entry.record.managed_guest && entry.lease && entry.lease->until &&
         *entry.lease->until <= now_();
}

// The caller holds the list and the preferences locks. The copies in the entries let lookups test
// a lease without taking the preferences lock.
void ClientCore::copy_leases_locked() {
  for (AccountEntry& e : account_list_) e.lease = lease_copy_of(prefs_, e.record.id);
}

void ClientCore::with_prefs(const std::function<void(const LocalPrefs&)>& visit) const {
  std::lock_guard lock(prefs_mutex_);
  visit(prefs_);
}

// The caller holds the list lock, and the pointer is good only while it does. The last hit is
// tried first; its index is checked against the size and the id, so a stale one costs a search and
// not a wrong answer.
const AccountEntry* ClientCore::listed_entry_locked(const common::Uuid& id) const {
  if (last_found_ < account_list_.size() && same_id(account_list_[last_found_].record.id, id))
    return &account_list_[last_found_];
  auto it = std::find_if(account_list_.begin(), account_list_.end(),
                         [&](const AccountEntry& e) { return same_id(e.record.id, id); });
  if (it == account_list_.end()) return nullptr;
  last_found_ = static_cast<std::size_t>(it - account_list_.begin());
  return &*it;
}

// An account whose lease has passed is treated as missing, though its entry is still in the list.
// Callers that must reach such an entry search the list themselves.
const AccountEntry* ClientCore::find_entry_locked(const common::Uuid& id) const {
  const AccountEntry* e = listed_entry_locked(id);
  if (!e || lease_passed_locked(*e)) return nullptr;
  return e;
}

state::Result<engine::RuntimeHandle> ClientCore::lookup_account(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::unexpected(state::CoreError::unknown_account());
  // The account is known but has no runtime: it is signed out, or its store could not be opened at
  // start.
  if (!e->runtime) return std::unexpected(state::CoreError::sign_in_required());
  return *e->runtime;
}

// The id changes with each start of the account, so comparing it tells an old runtime from the one
// now listed.
std::optional<common::Uuid> ClientCore::current_runtime_id(const common::Uuid& account_id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(account_id);
  if (!e || !e->runtime) return std::nullopt;
  return e->runtime_id;
}

state::Result<std::shared_ptr<account::TokenState>> ClientCore::account_runtime_handle(
    const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::unexpected(state::CoreError::unknown_account());
  if (!e->token_state) return std::unexpected(state::CoreError::sign_in_required());
  return e->token_state;
}

// Returns a copy, so the caller can use it after the lock is released. A later change_record does
// not show in it.
state::Result<state::AccountRecord> ClientCore::find_active_account(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::unexpected(state::CoreError::unknown_account());
  return e->record;
}

views::AccountsView ClientCore::build_accounts_view() const {
  views::AccountsView view;
  // One time for the whole view, so that the rows' statuses are judged at the same moment.
  const common::Timestamp now = now_();
  std::lock_guard lock(account_list_mutex_);
  for (const AccountEntry& e : account_list_) {
    if (lease_passed_locked(e)) continue;
    view.accounts.push_back(row_of(e, now));
  }
  order_by_position(view.accounts);
  // Summed from the rows, so accounts left out for a passed lease do not count in the total
  // either.
  std::vector<BadgeCounts> badges;
  badges.reserve(view.accounts.size());
  for (const views::AccountView& row : view.accounts) badges.push_back(row.badge);
  view.total = total_badge(badges);
  view.active = current_account();
  return view;
}

std::vector<AccountRef> ClientCore::collect_account_refs() const {
  std::vector<AccountRef> refs;
  std::lock_guard lock(account_list_mutex_);
  refs.reserve(account_list_.size());
  for (const AccountEntry& e : account_list_) {
    // A managed guest is listed only while its lease runs and it is online. Other accounts are
    // listed whatever their connection, since their stored data can still be read.
    if (e.record.managed_guest) {
      if (lease_passed_locked(e)) continue;
      std::shared_lock state_lock(e.runtime_state->lock);
      if (e.runtime_state->value.connection != state::ConnectionState::Online) continue;
    }
    // State and store are shared pointers, so a reference stays usable after the entry has left
    // the list.
    refs.push_back(
        {e.record.id, e.record.company_name, e.record.company_color, e.runtime_state, e.store});
  }
  return refs;
}

std::optional<common::Uuid> ClientCore::current_account() const {
  std::lock_guard lock(current_account_mutex_);
  return current_account_;
}

void ClientCore::set_current_account(std::optional<common::Uuid> id) {
  std::lock_guard lock(current_account_mutex_);
  current_account_ = id;
}

std::vector<state::AccountRecord> ClientCore::account_records() const {
  std::lock_guard lock(account_list_mutex_);
  std::vector<state::AccountRecord> out;
  out.reserve(account_list_.size());
  for (const AccountEntry& e : account_list_) out.push_back(e.record);
  return out;
}

state::Result<void> ClientCore::save_accounts() {
  // Passes a way to read the records instead of a copy made now, so the list is read when the
  // writer asks for it.
  return write_accounts_file(files_, [this] { return account_records(); });
}

// The lease is read and the entry added under one hold of the list lock. change_prefs needs that
// lock too, so no lease change can fall between the two.
void ClientCore::append_entry(AccountEntry entry) {
  std::lock_guard lock(account_list_mutex_);
  {
    std::lock_guard prefs_lock(prefs_mutex_);
    entry.lease = lease_copy_of(prefs_, entry.record.id);
  }
  account_list_.push_back(std::move(entry));
  last_found_ = 0;
}

// Finds an entry even when its lease has passed, so that it can still be removed. The index comes
// along so that insert_entry can put the entry back.
std::optional<std::pair<AccountEntry, std::size_t>> ClientCore::take_entry(const common::Uuid& id) {
  std::lock_guard lock(account_list_mutex_);
  auto it = std::find_if(account_list_.begin(), account_list_.end(),
                         [&](const AccountEntry& e) { return e.record.id == id; });
  if (it == account_list_.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(it - account_list_.begin());
  AccountEntry entry = std::move(*it);
  account_list_.erase(it);
  last_found_ = 0;
  return std::pair{std::move(entry), index};
}

void ClientCore::insert_entry(AccountEntry entry, std::size_t index) {
  std::lock_guard lock(account_list_mutex_);
  {
    std::lock_guard prefs_lock(prefs_mutex_);
    // Read again, because the leases may have changed while the entry was out of the list.
    entry.lease = lease_copy_of(prefs_, entry.record.id);
  }
  // The list may have become shorter since the index was taken: index 4 with two entries inserts
  // at 2, the end.
  index = std::min(index, account_list_.size());
  account_list_.insert(account_list_.begin() + static_cast<std::ptrdiff_t>(index),
                       std::move(entry));
  last_found_ = 0;
}

// The index counts places after the last entry has been lifted out. With B, C, A and index 0 the
// list becomes A, B, C; an index past the end leaves the order as it was.
void ClientCore::move_last_entry_to(std::size_t index) {
  std::lock_guard lock(account_list_mutex_);
  if (account_list_.empty()) return;
  AccountEntry last = std::move(account_list_.back());
  account_list_.pop_back();
  index = std::min(index, account_list_.size());
  account_list_.insert(account_list_.begin() + static_cast<std::ptrdiff_t>(index), std::move(last));
  last_found_ = 0;
}

// Expects the removed entry to be out of the list already, otherwise the front could be that same
// account. With an empty list the current account becomes none.
void ClientCore::replace_current_if(const common::Uuid& removed) {
  std::lock_guard list_lock(account_list_mutex_);
  std::optional<common::Uuid> first;
  if (!account_list_.empty()) first = account_list_.front().record.id;
  std::lock_guard lock(current_account_mutex_);
  if (current_account_ == removed) current_account_ = first;
}

// The visit runs under the list lock, so it should be short and must not call methods that take
// the lock again. It is not called for a missing account or a passed lease.
bool ClientCore::visit_entry(const common::Uuid& id,
                             const std::function<void(const AccountEntry&)>& visit) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return false;
  visit(*e);
  return true;
}

void ClientCore::with_list(const std::function<void(std::span<AccountEntry>)>& visit) {
  std::lock_guard lock(account_list_mutex_);
  last_found_ = 0;  // the visit may reorder the entries
  visit(account_list_);
}

// Tests and sets under one lock, so of two accounts installed at the same time just one becomes
// current.
bool ClientCore::set_current_account_if_none(const common::Uuid& id) {
  std::lock_guard lock(current_account_mutex_);
  if (current_account_) return false;
  current_account_ = id;
  return true;
}

// The runtime hooks mark and clear these in the upkeep; one set serves renewal and restart.
void ClientCore::mark_session_expired(const common::Uuid& id) { upkeep_.mark_expired(id); }

void ClientCore::forget_session_expired(const common::Uuid& id) { upkeep_.clear_expired(id); }

bool ClientCore::session_expired(const common::Uuid& id) const { return upkeep_.is_expired(id); }

// Both locks are held until the lease copies are renewed, so a lookup sees either the old
// preferences and leases or the new ones. The change itself runs under them and must not call back
// for either.
void ClientCore::change_prefs(const std::function<void(LocalPrefs&)>& change) {
  std::lock_guard list_lock(account_list_mutex_);
  std::lock_guard lock(prefs_mutex_);
  change(prefs_);
  copy_leases_locked();
}

LocalPrefs ClientCore::local_prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

// The page is told only after the file is written. When the write fails the change still holds in
// memory, and the error goes to the caller.
state::Result<void> ClientCore::update_prefs(const std::function<void(LocalPrefs&)>& change) {
  change_prefs(change);
  if (auto r = save_prefs(); !r) return r;
  if (sink_) sink_(views::CoreEvent{views::event::PreferencesChanged{}});
  return {};
}

state::Result<void> ClientCore::set_local_prefs(LocalPrefs prefs) {
  return update_prefs([&](LocalPrefs& p) { p = std::move(prefs); });
}

// The list lock is held throughout, and change_prefs takes it as well, so the preferences and the
// accounts belong to the same moment.
ClientCore::PrefsSnapshot ClientCore::prefs_snapshot() const {
  PrefsSnapshot out;
  std::lock_guard list_lock(account_list_mutex_);
  {
    std::lock_guard lock(prefs_mutex_);
    out.prefs = prefs_;
  }
  for (const AccountEntry& e : account_list_) {
    std::shared_lock lock(e.runtime_state->lock);
    out.accounts.push_back({e.record.id, e.runtime_state->value.me});
  }
  return out;
}

state::Result<void> ClientCore::save_prefs() {
  return write_prefs_file(files_, [this] { return local_prefs(); });
}

std::int32_t ClientCore::utc_offset_minutes() const {
  std::lock_guard lock(utc_offset_mutex_);
  return utc_offset_minutes_;
}

// The caller gets the lock with the value: while it keeps the lock, set_utc_offset_minutes waits
// and the offset stays true.
std::pair<std::unique_lock<std::mutex>, std::int32_t> ClientCore::hold_utc_offset() const {
  std::unique_lock lock(utc_offset_mutex_);
  const std::int32_t minutes = utc_offset_minutes_;
  return {std::move(lock), minutes};
}

void ClientCore::set_utc_offset_minutes(std::int32_t minutes) {
  std::lock_guard lock(utc_offset_mutex_);
  utc_offset_minutes_ = minutes;
}

// Also true for an account whose lease has passed, unlike the lookups.
bool ClientCore::lists_account(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  return std::any_of(account_list_.begin(), account_list_.end(),
                     [&](const AccountEntry& e) { return e.record.id == id; });
}

bool ClientCore::is_managed_guest(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  return std::any_of(account_list_.begin(), account_list_.end(), [&](const AccountEntry& e) {
    return e.record.id == id && e.record.managed_guest;
  });
}

// Changes the record in memory under the list lock; writing it to the file takes a save_accounts
// after it.
bool ClientCore::change_record(const common::Uuid& id,
                               const std::function<void(state::AccountRecord&)>& change) {
  std::lock_guard lock(account_list_mutex_);
  last_found_ = 0;  // the change may give the record another id
  for (AccountEntry& e : account_list_) {
    if (e.record.id != id) continue;
    change(e.record);
    return true;
  }
  return false;
}

std::optional<common::Timestamp> ClientCore::profile_dnd_until(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::nullopt;
  std::shared_lock state_lock(e->runtime_state->lock);
  const auto& me = e->runtime_state->value.me;
  if (!me) return std::nullopt;
  return me->dnd_until;
}

// Accounts with a runtime, including those whose lease has passed; the latter appear without a
// do-not-disturb end.
std::vector<ScheduleAccount> ClientCore::running_accounts() const {
  std::vector<ScheduleAccount> out;
  std::lock_guard lock(account_list_mutex_);
  for (const AccountEntry& e : account_list_) {
    if (!e.runtime) continue;
    ScheduleAccount account{e.record.id, std::nullopt};
    if (!lease_passed_locked(e)) {
      std::shared_lock state_lock(e.runtime_state->lock);
      const auto& me = e.runtime_state->value.me;
      if (me) account.dnd_until = me->dnd_until;
    }
    out.push_back(account);
  }
  return out;
}

void ClientCore::network_changed() {
  // Copied under the list lock, so the posted work does not depend on the entries still being
  // there.
  std::vector<engine::CommandSender> senders;
  with_list([&](std::span<AccountEntry> entries) {
    for (AccountEntry& e : entries)
      if (e.runtime) senders.push_back(e.runtime->commands);
  });
  // Queues are used on the io thread only.
  asio::post(executor(), [senders = std::move(senders)]() mutable {
    for (auto& s : senders) (void)engine::try_send_command(s, engine::cmd::NetworkChanged{});
  });
}

namespace {

engine::WsEndpoint ws_endpoint_of(const net::ServiceUrl& url) {
  return {url.host, url.port, url.https, std::string(net::url_path(url))};
}

// What a runtime starts from, read from the store into the account's state.
struct Loaded {
  store::AccountMeta meta;
  std::vector<store::OutboxRow> outbox;
};

// The channels, the profile and (for a running runtime) the rest of the stored row and the
// users the channels name; the state is not yet visible to anybody.
state::Result<void> load_state(store::Store& db, const store::AccountMeta& meta,
                               state::SharedAccountState& shared, bool full) {
  auto channels = db.load_channels();
  if (!channels) return std::unexpected(state::core_error_of(channels.error()));
  std::unique_lock lock(shared.lock);
  state::AccountState& s = shared.value;
  for (store::ChannelRecord& c : *channels) {
    common::Uuid id = c.id;
    s.channels.insert_or_assign(id, std::move(c));
  }
  s.me = meta.me;
  // A signed-out account needs just its channels and profile to be shown; the rest serves a
  // running engine.
  if (!full) return {};
  s.edit_window_seconds = meta.edit_window_seconds;
  s.retention_months = meta.retention_months;
  s.team_drive = meta.team_drive;
  s.saved = meta.saved;
  for (const store::ThreadState& t : meta.threads) s.threads[{t.channel, t.root}] = t;
  // Members shared by several channels are asked for once: channels with A, B and B, C and a
  // profile of A give A, B, B, C, A, which sorting and unique reduce to A, B, C.
  std::vector<common::Uuid> ids;
  for (const auto& [id, c] : s.channels) ids.insert(ids.end(), c.members.begin(), c.members.end());
  // The signed-in user may be in no channel, so the own id is added separately.
  if (meta.me) ids.push_back(meta.me->user.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto users = db.load_users(ids);
  if (!users) return std::unexpected(state::core_error_of(users.error()));
  for (model::User& u : *users) {
    common::Uuid id = u.id;
    s.users.insert_or_assign(id, std::move(u));
  }
  return {};
}

}  // namespace

// Builds the entry on the side and appends it last, so an error on the way leaves the list
// untouched. The session comes from the secret store, which must hold it before this is called.
state::Result<void> start_runtime(ClientCore& core, state::AccountRecord record, bool active,
                                  std::shared_ptr<store::Store> db) {
  AccountEntry entry;
  entry.active = active;
  auto token = core.secrets().get(std::string(kSessionKey) + common::to_string(record.id));
  if (!token) return std::unexpected(state::CoreError::from_account(token.error()));
  auto meta = db->load_account_meta();
  if (!meta) return std::unexpected(state::core_error_of(meta.error()));
  // The read worked but found no session; a failing secret store has already returned above.
  if (!*token) {
    // Signed out: what the store holds stays visible until the account signs in again.
    entry.runtime_state->value.connection = state::ConnectionState::SignInRequired;
    if (auto r = load_state(*db, *meta, *entry.runtime_state, false); !r) return r;
    entry.record = std::move(record);
    entry.store = std::move(db);
    core.append_entry(std::move(entry));
    return {};
  }
  auto service = state::talvenor_service_url(record);
  if (!service) return std::unexpected(service.error());
  auto outbox = db->load_outbox();
  if (!outbox) return std::unexpected(state::core_error_of(outbox.error()));
  if (auto r = load_state(*db, *meta, *entry.runtime_state, true); !r) return r;

  // A fresh id for this start, given to the token state, the hooks and the entry so that all three
  // name the same runtime.
  const common::Uuid runtime_id = common::new_uuid_v7();
  account::TokenStateConfig token_config;
  token_config.issuer = record.environment.issuer;
  token_config.refresh_key = account::credential_key(
      record.managed_guest, record.environment.issuer, record.sub, record.device_id);
  token_config.managed_guest = record.managed_guest;
  token_config.web_login = core.web_login();
  token_config.http = core.http_client();
  token_config.secrets = core.secret_store();
  token_config.runtime_id = runtime_id;
  auto token_state =
      std::make_shared<account::TokenState>(core.executor(), std::move(token_config));

  engine::EngineParts parts;
  parts.meta = std::move(*meta);
  parts.outbox = std::move(*outbox);
  // Shared with the engine; the entry takes this function's own reference further down.
  parts.store = db;
  parts.state = entry.runtime_state;
  // Admitted while the entry names this runtime; a later start replaces it.
  parts.hooks = core.config().make_hooks
                    ? core.config().make_hooks(core.weak_from_this(), record.id, runtime_id)
                    : make_runtime_hooks(core.weak_from_this(), record.id, runtime_id);
  parts.config.service = ws_endpoint_of(*service);
  // Copied, because the same token is moved into the REST client below.
  parts.config.session_token = **token;
  parts.config.client_version = core.config().client_version;
  parts.config.reconnect_base = core.config().reconnect_base;
  parts.config.started_wall = common::now_micros();
  parts.config.account_id = record.id;
  parts.config.device_id = record.device_id;
  parts.config.token_source = std::make_shared<account::RuntimeTokenSource>(token_state);
  parts.config.managed_guest = record.managed_guest;
  parts.config.active = active;
  parts.env.executor = core.executor();
  engine::RuntimeHandle handle = engine::start_engine(
      std::move(parts), engine::ApiClient{*service, std::move(**token), core.http_client()});

  // Moved only now: the steps above still read the record's ids and environment.
  entry.record = std::move(record);
  entry.store = std::move(db);
  entry.runtime = std::move(handle);
  entry.token_state = std::move(token_state);
  entry.runtime_id = runtime_id;
  core.append_entry(std::move(entry));
  // The meeting status of the new runtime's account is due at once.
  core.calendar_wake().raise();
  return {};
}

// Opens the store and clears it where the stored profile demands, then hands it to start_runtime,
// which reads the account's row again and so sees the cleared store.
state::Result<void> open_account(ClientCore& core, state::AccountRecord record, bool active) {
  auto opened =
      record.managed_guest
          ? store::open_store_memory()
          : store::open_store_file(store::account_store_path(core.config().data_dir, record.id));
  if (!opened) return std::unexpected(state::core_error_of(opened.error()));
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  // A managed guest's store was just made in memory and has nothing to wipe.
  if (!record.managed_guest) {
    auto meta = db->load_account_meta();
    if (!meta) return std::unexpected(state::core_error_of(meta.error()));
    // A guest of the company keeps nothing from an earlier membership.
    if (meta->me && meta->me->user.role == model::Role::Guest) {
      std::vector<store::StoreWrite> wipe;
      wipe.emplace_back(store::WipeAll{});
      if (auto w = db->apply_writes(std::move(wipe)); !w)
        return std::unexpected(state::core_error_of(w.error()));
    }
  }
  return start_runtime(core, std::move(record), active, std::move(db));
}

state::Result<std::shared_ptr<ClientCore>> make_core(
    CoreConfig config, EventSink sink, LocalPrefs prefs,
    std::optional<account::WebLoginSettings> web_login) {
  auto http = net::build_http_client(config.http_options);
  if (!http) return std::unexpected(state::CoreError::from_account(http.error()));
  std::shared_ptr<net::SecretStore> secrets = config.secret_store;
  // Used when the configuration brings no secret store of its own. It has to be made before the
  // configuration is moved into the core.
  if (!secrets) secrets = net::make_secret_store(config.data_dir / "secrets");
  return std::make_shared<ClientCore>(std::move(config), std::move(sink), std::move(prefs),
                                      std::move(*http), std::move(secrets), std::move(web_login));
}

state::Result<std::shared_ptr<ClientCore>> start_core(
    CoreConfig config, EventSink sink, std::optional<account::WebLoginSettings> web_login) {
  if (auto r = create_private_directories(config.data_dir / "accounts"); !r)
    return std::unexpected(r.error());
  // Made from the path while the configuration is still here; make_core takes it away below.
  CoreFiles files(config.data_dir);
  auto records = read_accounts_file(files);
  if (!records) return std::unexpected(records.error());
  auto prefs = read_prefs_file(files);
  if (!prefs) return std::unexpected(prefs.error());

  // Copied for the same reason, as it is needed after the configuration has been moved.
  const bool auto_activate = config.auto_activate;
  auto made =
      make_core(std::move(config), std::move(sink), std::move(*prefs), std::move(web_login));
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<ClientCore> core = std::move(*made);
  // Ranked before the loop, which moves the records out one after another. ranked[i] belongs to
  // the record at i.
  const std::vector<bool> ranked = active_by_rank(*records);
  std::optional<common::Uuid> first;
  for (std::size_t i = 0; i < records->size(); ++i) {
    state::AccountRecord& record = (*records)[i];
    if (!first) first = record.id;
    // open_account consumes the record, so a copy is kept for the log and the bare entry below.
    state::AccountRecord kept = record;
    if (auto r = open_account(*core, std::move(record), auto_activate && ranked[i]); !r) {
      // One unreadable database must not keep the other accounts from starting, nor drop this
      // one from the file.
      common::log_event(
          common::LogLevel::Warn, kLogTarget, "cannot open the account",
          {{"account", common::to_string(kept.id)}, {"error", state::fmt_core_error(r.error())}});
      // Has neither runtime nor store, but keeps the record in the list, from which save_accounts
      // writes the file.
      AccountEntry entry;
      entry.record = std::move(kept);
      core->append_entry(std::move(entry));
    }
  }
  finish_removals(*core);
  // The first record in the file, whether or not its store opened; none when the file lists no
  // account.
  core->set_current_account(first);
  // The background tasks (meeting status, the do-not-disturb schedule, guest sync) start here
  // with auto_activate, each holding a weak reference to the core.
  if (auto_activate) {
    asio::co_spawn(core->executor(),
                   dnd_schedule_task(core, common::system_clock(), account_access(core)),
                   asio::detached);
    for (const auto& start_task : core->config().background_tasks) start_task(core);
  }
  return core;
}

// Leaves one permit, however often it is called before the next take: three raises and two takes
// give true, then false.
void WakeSignal::raise() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
    listener = listener_;
  }
  // Called without the lock, so that the listener may call take or set_listener itself.
  if (listener) listener();
}

bool WakeSignal::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

// Replaces the earlier listener. It is not called for a permit already waiting, which take still
// returns.
void WakeSignal::set_listener(std::function<void()> on_raise) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(on_raise);
}

}  // namespace talvenor::manager
