#include "bridge/client_core_adapter.hpp"

#include <algorithm>
#include <array>

namespace talvenor::bridge {
namespace {

template <class To, class From>
To same_enum(From v) {
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(v));
}

AccountNotifyPrefs to_bridge(const manager::AccountNotifyPrefs& p) {
  AccountNotifyPrefs out;
  out.account_id = p.account_id;
  out.enabled = p.enabled;
  out.sound = p.sound;
  out.level = p.level;
  if (p.work_hours)
    out.work_hours =
        WorkHours{p.work_hours->days, p.work_hours->start_minute, p.work_hours->end_minute};
  out.muted_until = p.muted_until;
  out.calendar_status = p.calendar_status;
  out.dnd_schedule = p.dnd_schedule;
  return out;
}

manager::AccountNotifyPrefs to_local(const AccountNotifyPrefs& p) {
  manager::AccountNotifyPrefs out;
  out.account_id = p.account_id;
  out.enabled = p.enabled;
  out.sound = p.sound;
  out.level = p.level;
  if (p.work_hours)
    out.work_hours = manager::WorkHours{p.work_hours->days, p.work_hours->start_minute,
                                        p.work_hours->end_minute};
  out.muted_until = p.muted_until;
  out.calendar_status = p.calendar_status;
  out.dnd_schedule = p.dnd_schedule;
  return out;
}

// The commands whose feature the core does not have yet.
constexpr std::array<std::string_view, 10> kNotYet = {
    "core_begin_sign_in", "core_device_sign_in", "core_confirm_sign_in", "core_cancel_sign_in",
    "core_sign_out",      "core_devices",        "core_revoke_device",   "core_set_server_prefs",
    "core_set_status",    "core_set_dnd",
};

state::CoreError unreachable() { return state::CoreError::invalid("not available yet"); }

class ClientCoreAdapter final : public Core {
 public:
  explicit ClientCoreAdapter(std::shared_ptr<manager::ClientCore> core) : core_(std::move(core)) {}

  bool offers(std::string_view command) const override {
    return std::find(kNotYet.begin(), kNotYet.end(), command) == kNotYet.end();
  }

  state::Result<views::AccountsView> accounts() override { return core_->build_accounts_view(); }
  state::Result<Preferences> preferences() override {
    return build_preferences(core_->prefs_snapshot());
  }
  state::Result<void> set_preferences(Preferences prefs) override {
    return core_->update_prefs(
        [&](manager::LocalPrefs& local) { apply_preferences(prefs, local); });
  }
  void set_utc_offset(std::int32_t minutes) override { core_->set_utc_offset_minutes(minutes); }
  void network_changed() override { core_->network_changed(); }
  void offer_typing(const common::Uuid& account_id, const common::Uuid&) override {
    // Only a running runtime takes the notice; none runs yet, so it is dropped.
    (void)core_->lookup_account(account_id);
  }

  // The dispatcher answers these itself while offers() refuses them.
  state::Result<void> cancel_sign_in(const common::Uuid&) override {
    return std::unexpected(unreachable());
  }
  Task<views::SignInState> begin_sign_in(std::string) override {
    co_return std::unexpected(unreachable());
  }
  Task<views::SignInState> device_sign_in(common::Uuid) override {
    co_return std::unexpected(unreachable());
  }
  Task<common::Uuid> confirm_sign_in(common::Uuid) override {
    co_return std::unexpected(unreachable());
  }
  Task<void> sign_out(common::Uuid) override { co_return std::unexpected(unreachable()); }
  Task<std::string> devices(common::Uuid) override { co_return std::unexpected(unreachable()); }
  Task<void> revoke_device(common::Uuid, common::Uuid) override {
    co_return std::unexpected(unreachable());
  }
  Task<void> set_server_prefs(AccountServerPrefs) override {
    co_return std::unexpected(unreachable());
  }
  Task<void> set_status(StatusArgs) override { co_return std::unexpected(unreachable()); }
  Task<void> set_dnd(DndArgs) override { co_return std::unexpected(unreachable()); }

 private:
  std::shared_ptr<manager::ClientCore> core_;
};

}  // namespace

Preferences build_preferences(const manager::ClientCore::PrefsSnapshot& snapshot) {
  Preferences out;
  const manager::LocalPrefs& local = snapshot.prefs;
  out.theme = same_enum<Theme>(local.theme);
  out.density = same_enum<Density>(local.density);
  out.start_at_login = local.start_at_login;
  for (const auto& account : snapshot.accounts) {
    auto stored = std::find_if(local.notifications.begin(), local.notifications.end(),
                               [&](const auto& n) { return n.account_id == account.id; });
    if (stored != local.notifications.end()) {
      out.notifications.push_back(to_bridge(*stored));
    } else {
      AccountNotifyPrefs defaults;
      defaults.account_id = account.id;
      out.notifications.push_back(defaults);
    }
  }
  for (const auto& account : snapshot.accounts) {
    if (!account.me) continue;
    out.server.push_back({account.id, account.me->prefs.keywords, account.me->prefs.mail_digest,
                          account.me->prefs.timezone, account.me->dnd_until});
  }
  return out;
}

void apply_preferences(const Preferences& prefs, manager::LocalPrefs& local) {
  local.theme = same_enum<manager::Theme>(prefs.theme);
  local.density = same_enum<manager::Density>(prefs.density);
  local.start_at_login = prefs.start_at_login;
  local.notifications.clear();
  for (const auto& n : prefs.notifications) local.notifications.push_back(to_local(n));
}

std::shared_ptr<Core> adapt_client_core(std::shared_ptr<manager::ClientCore> core) {
  return std::make_shared<ClientCoreAdapter>(std::move(core));
}

}  // namespace talvenor::bridge
