#include "bridge/client_core_adapter.hpp"

#include <algorithm>
#include <array>

namespace talvenor::bridge {
namespace {

// The commands whose feature the core does not have yet.
constexpr std::array<std::string_view, 6> kNotYet = {
    "core_sign_out",         "core_devices",    "core_revoke_device",
    "core_set_server_prefs", "core_set_status", "core_set_dnd",
};
constexpr std::array<std::string_view, 4> kSignIn = {"core_begin_sign_in", "core_device_sign_in",
                                                     "core_confirm_sign_in", "core_cancel_sign_in"};

state::CoreError unreachable() { return state::CoreError::invalid("not available yet"); }

class ClientCoreAdapter final : public Core {
 public:
  ClientCoreAdapter(std::shared_ptr<manager::ClientCore> core,
                    std::shared_ptr<manager::SignIns> sign_ins)
      : core_(std::move(core)), sign_ins_(std::move(sign_ins)) {}

  bool offers(std::string_view command) const override {
    // The sidebar that core_set_active answers comes with the channels.
    if (command == "core_set_active") return false;
    if (!sign_ins_ && std::find(kSignIn.begin(), kSignIn.end(), command) != kSignIn.end())
      return false;
    return std::find(kNotYet.begin(), kNotYet.end(), command) == kNotYet.end();
  }

  state::Result<std::string> set_active(const common::Uuid&) override {
    return std::unexpected(unreachable());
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

  // Without sign-in flows offers() refuses these, so they are never reached.
  state::Result<void> cancel_sign_in(const common::Uuid& id) override {
    sign_ins_->cancel_sign_in(id);
    return {};
  }
  Task<views::SignInState> begin_sign_in(std::string email) override {
    co_return co_await sign_ins_->begin_sign_in(std::move(email));
  }
  Task<views::SignInState> device_sign_in(common::Uuid id) override {
    co_return co_await sign_ins_->device_sign_in(id);
  }
  Task<common::Uuid> confirm_sign_in(common::Uuid id) override {
    co_return co_await sign_ins_->confirm_sign_in(id);
  }

  // The dispatcher answers these itself while offers() refuses them.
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
  std::shared_ptr<manager::SignIns> sign_ins_;
};

}  // namespace

Preferences build_preferences(const manager::ClientCore::PrefsSnapshot& snapshot) {
  std::vector<common::Uuid> ids;
  std::vector<std::optional<AccountServerPrefs>> server;
  for (const auto& account : snapshot.accounts) {
    ids.push_back(account.id);
    server.push_back(manager::server_prefs_snapshot(account.id, account.me));
  }
  return manager::build_preferences(snapshot.prefs, ids, server);
}

void apply_preferences(const Preferences& prefs, manager::LocalPrefs& local) {
  manager::apply_preferences(local, prefs);
}

std::shared_ptr<Core> adapt_client_core(std::shared_ptr<manager::ClientCore> core,
                                        std::shared_ptr<manager::SignIns> sign_ins) {
  return std::make_shared<ClientCoreAdapter>(std::move(core), std::move(sign_ins));
}

}  // namespace talvenor::bridge
