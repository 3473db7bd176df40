#include "manager/client_core.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "manager/accounts_view.hpp"
#include "store/error.hpp"

namespace talvenor::manager {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";

views::FileSharing to_view(FileSharing f) {
  views::FileSharing out;
  out.can_enable = f.can_enable;
  switch (f.kind) {
    case FileSharingKind::OwnDrive:
      out.kind = views::FileSharing::Kind::OwnDrive;
      break;
    case FileSharingKind::ServerUpload:
      out.kind = views::FileSharing::Kind::ServerUpload;
      break;
    case FileSharingKind::Ticket:
      out.kind = views::FileSharing::Kind::Ticket;
      break;
    case FileSharingKind::Unavailable:
      out.kind = views::FileSharing::Kind::Unavailable;
      break;
  }
  return out;
}

views::BadgeCounts to_view(BadgeCounts b) { return {b.mentions, b.unread}; }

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
  std::shared_lock lock(e.runtime_state->mutex);
  const AccountState& s = *e.runtime_state;
  row.company_logo = s.company_logo;
  row.connection = s.connection;
  row.badge = to_view(summarize_badge(s.channels));
  std::optional<model::Role> role;
  if (s.me) {
    role = s.me->user.role;
    if (auto st = visible_status(s.me->user.status, now))
      row.status = views::StatusView{st->text, st->emoji, st->until};
  }
  // The Drive connection is not tracked yet, so it never counts as ready.
  row.file_sharing = to_view(file_sharing_for(r.managed_guest, s.team_drive, false, role));
  return row;
}

}  // namespace

ClientCore::ClientCore(CoreConfig config, EventSink sink, LocalPrefs prefs)
    : config_(std::move(config)),
      sink_(std::move(sink)),
      files_(config_.data_dir),
      now_([] { return common::now_micros(); }),
      prefs_(std::move(prefs)) {}

bool ClientCore::lease_passed_locked(const AccountEntry& entry) const {
  if (!entry.record.managed_guest) return false;
  std::lock_guard lock(prefs_mutex_);
  auto it = prefs_.guest_leases.find(entry.record.id);
  return it != prefs_.guest_leases.end() && it->second.until && *it->second.until <= now_();
}

const AccountEntry* ClientCore::find_entry_locked(const common::Uuid& id) const {
  auto it = std::find_if(account_list_.begin(), account_list_.end(),
                         [&](const AccountEntry& e) { return e.record.id == id; });
  if (it == account_list_.end() || lease_passed_locked(*it)) return nullptr;
  return &*it;
}

state::Result<std::shared_ptr<RuntimeHandle>> ClientCore::lookup_account(
    const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::unexpected(state::CoreError::unknown_account());
  if (!e->runtime) return std::unexpected(state::CoreError::sign_in_required());
  return e->runtime;
}

state::Result<state::AccountRecord> ClientCore::find_active_account(const common::Uuid& id) const {
  std::lock_guard lock(account_list_mutex_);
  const AccountEntry* e = find_entry_locked(id);
  if (!e) return std::unexpected(state::CoreError::unknown_account());
  return e->record;
}

views::AccountsView ClientCore::build_accounts_view() const {
  views::AccountsView view;
  const common::Timestamp now = now_();
  std::lock_guard lock(account_list_mutex_);
  for (const AccountEntry& e : account_list_) {
    if (lease_passed_locked(e)) continue;
    view.accounts.push_back(row_of(e, now));
  }
  order_by_position(view.accounts);
  BadgeCounts total;
  for (const views::AccountView& row : view.accounts) {
    total.unread = total.unread || row.badge.unread;
    total.mentions = saturating_add(total.mentions, row.badge.mentions);
  }
  view.total = to_view(total);
  view.active = current_account();
  return view;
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
  return write_accounts_file(files_, [this] { return account_records(); });
}

void ClientCore::append_entry(AccountEntry entry) {
  std::lock_guard lock(account_list_mutex_);
  account_list_.push_back(std::move(entry));
}

LocalPrefs ClientCore::local_prefs() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

state::Result<void> ClientCore::update_prefs(const std::function<void(LocalPrefs&)>& change) {
  {
    std::lock_guard lock(prefs_mutex_);
    change(prefs_);
  }
  if (auto r = save_prefs(); !r) return r;
  if (sink_) sink_(views::CoreEvent{views::event::PreferencesChanged{}});
  return {};
}

state::Result<void> ClientCore::set_local_prefs(LocalPrefs prefs) {
  return update_prefs([&](LocalPrefs& p) { p = std::move(prefs); });
}

ClientCore::PrefsSnapshot ClientCore::prefs_snapshot() const {
  PrefsSnapshot out;
  std::lock_guard list_lock(account_list_mutex_);
  {
    std::lock_guard lock(prefs_mutex_);
    out.prefs = prefs_;
  }
  for (const AccountEntry& e : account_list_) {
    std::shared_lock lock(e.runtime_state->mutex);
    out.accounts.push_back({e.record.id, e.runtime_state->me});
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

void ClientCore::set_utc_offset_minutes(std::int32_t minutes) {
  std::lock_guard lock(utc_offset_mutex_);
  utc_offset_minutes_ = minutes;
}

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

bool ClientCore::change_record(const common::Uuid& id,
                               const std::function<void(state::AccountRecord&)>& change) {
  std::lock_guard lock(account_list_mutex_);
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
  std::shared_lock state_lock(e->runtime_state->mutex);
  if (!e->runtime_state->me) return std::nullopt;
  return e->runtime_state->me->dnd_until;
}

std::vector<ScheduleAccount> ClientCore::running_accounts() const {
  std::vector<ScheduleAccount> out;
  std::lock_guard lock(account_list_mutex_);
  for (const AccountEntry& e : account_list_) {
    if (!e.runtime) continue;
    ScheduleAccount account{e.record.id, std::nullopt};
    if (!lease_passed_locked(e)) {
      std::shared_lock state_lock(e.runtime_state->mutex);
      if (e.runtime_state->me) account.dnd_until = e.runtime_state->me->dnd_until;
    }
    out.push_back(account);
  }
  return out;
}

void ClientCore::network_changed() {
  // Each running runtime is told to reconnect at once; without runtimes there is no one to tell.
}

state::Result<void> open_account(ClientCore& core, state::AccountRecord record, bool active) {
  AccountEntry entry;
  entry.runtime_state->company_logo = record.company_logo;
  auto opened =
      record.managed_guest
          ? store::open_store_memory()
          : store::open_store_file(store::account_store_path(core.config().data_dir, record.id));
  if (!opened)
    return std::unexpected(state::CoreError::store(store::store_error_text(opened.error())));
  auto db = std::make_shared<store::SqliteStore>(std::move(*opened));
  if (!record.managed_guest) {
    auto meta = db->load_account_meta();
    if (!meta)
      return std::unexpected(state::CoreError::store(store::store_error_text(meta.error())));
    // A guest of the company keeps nothing from an earlier membership.
    if (meta->me && meta->me->user.role == model::Role::Guest) {
      std::vector<store::StoreWrite> wipe;
      wipe.emplace_back(store::WipeAll{});
      if (auto w = db->apply_writes(std::move(wipe)); !w)
        return std::unexpected(state::CoreError::store(store::store_error_text(w.error())));
      meta = store::AccountMeta{};
    }
    auto channels = db->load_channels();
    if (!channels)
      return std::unexpected(state::CoreError::store(store::store_error_text(channels.error())));
    AccountState& s = *entry.runtime_state;
    s.me = std::move(meta->me);
    s.team_drive = meta->team_drive;
    s.channels = std::move(*channels);
  }
  entry.record = std::move(record);
  entry.store = std::move(db);
  entry.active = active;
  // The account's runtime starts here, with the store and the state above, once runtimes exist;
  // until then the entry has none and commands for it answer "sign in required".
  core.append_entry(std::move(entry));
  return {};
}

state::Result<std::shared_ptr<ClientCore>> start_core(CoreConfig config, EventSink sink) {
  if (auto r = create_private_directories(config.data_dir / "accounts"); !r)
    return std::unexpected(r.error());
  CoreFiles files(config.data_dir);
  auto records = read_accounts_file(files);
  if (!records) return std::unexpected(records.error());
  auto prefs = read_prefs_file(files);
  if (!prefs) return std::unexpected(prefs.error());

  const bool auto_activate = config.auto_activate;
  auto core = std::make_shared<ClientCore>(std::move(config), std::move(sink), std::move(*prefs));
  const std::vector<bool> ranked = active_by_rank(*records);
  std::optional<common::Uuid> first;
  for (std::size_t i = 0; i < records->size(); ++i) {
    state::AccountRecord& record = (*records)[i];
    if (!first) first = record.id;
    state::AccountRecord kept = record;
    if (auto r = open_account(*core, std::move(record), auto_activate && ranked[i]); !r) {
      // One unreadable database must not keep the other accounts from starting, nor drop this
      // one from the file.
      common::log_event(
          common::LogLevel::Warn, kLogTarget, "cannot open the account",
          {{"account", common::to_string(kept.id)}, {"error", state::fmt_core_error(r.error())}});
      AccountEntry entry;
      entry.record = std::move(kept);
      core->append_entry(std::move(entry));
    }
  }
  core->set_current_account(first);
  // The background tasks (meeting status, the do-not-disturb schedule, guest sync) start here
  // with auto_activate, each holding a weak reference to the core.
  return core;
}

}  // namespace talvenor::manager
