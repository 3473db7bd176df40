/*
 * Turns what an account's running session reports into events for the page, changes to the account
 * list and follow-up tasks. A report enters through handle, which drops it unless its runtime is
 * still the current one for a listed account, then sends it down one of three paths: event,
 * notification or session end. Connection and sidebar events also emit a fresh account list and
 * badge total, so the rail never lags behind them. Session ends update the expired marks in the
 * shared SessionUpkeep before any task that reads them is started.
 */
#include "manager/runtime_hooks.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "manager/accounts_view.hpp"
#include "manager/client_core.hpp"
#include "manager/dnd_schedule.hpp"
#include "manager/removal.hpp"
#include "manager/renewal.hpp"
#include "net/service_url.hpp"

namespace talvenor::manager {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";

// Merges several lambdas into one visitor, so std::visit picks the body by the alternative's type.
// Without a catch-all lambda, an alternative that no lambda accepts is a compile error rather than
// a silently ignored report.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Removes an account whose session the service revoked with a wipe; the page hears of it once
// the account has left the list, whether everything could be deleted or not.
asio::awaitable<void> wipe_task(std::shared_ptr<ClientCore> core, common::Uuid id) {
  auto removed = co_await remove_account(core, id, false);
  if (!removed) {
    common::log_event(common::LogLevel::Warn, kLogTarget, "wipe failed",
                      {{"error", state::fmt_core_error(removed.error())}});
  }
  // Emitted only after the awaited removal has finished, so a page that reloads its list on this
  // event no longer finds the account.
  core->emit(views::CoreEvent{views::event::AccountWiped{{id}}});
}

asio::awaitable<void> guest_removal_task(std::shared_ptr<ClientCore> core, common::Uuid id) {
  auto removed = co_await remove_account(core, id, true);
  (void)removed;
}

// One object serves one runtime start. The account and runtime identifiers are fixed at
// construction and together decide whether a report still counts.
class Hooks final : public engine::RuntimeHooks {
 public:
  Hooks(std::weak_ptr<ClientCore> core, common::Uuid account, common::Uuid runtime)
      : core_(std::move(core)), account_(account), runtime_(runtime) {}

  void handle(engine::HookMessage message) override {
    // The locked pointer keeps the core alive until this call returns, so the handlers below can
    // take it by plain reference.
    std::shared_ptr<ClientCore> core = core_.lock();
    if (!core) return;
    // Accounts no longer listed and runtimes a restart replaced are dropped here.
    if (!core->upkeep().is_current(account_, runtime_) || !core->lists_account(account_)) return;
    // The message was taken by value, so the event and notification handlers may move their
    // alternative out instead of copying it.
    std::visit(Overloaded{
                   [&](views::CoreEvent& e) { on_event(*core, std::move(e)); },
                   [&](views::MessageNotification& n) { on_notify(*core, std::move(n)); },
                   [&](engine::SessionEndRequest& r) { on_session_end(core, r); },
               },
               message);
  }

 private:
  void emit_accounts_and_badge(const ClientCore& core) const {
    // The total is computed from the same view that is sent, and before the view is moved into its
    // event, so list and badge cannot disagree.
    views::AccountsView view = core.build_accounts_view();
    views::BadgeCounts total = badge_total(view);
    core.emit(views::CoreEvent{views::event::AccountsChanged{std::move(view)}});
    core.emit(views::CoreEvent{views::event::AllChanged{total}});
  }

  void on_event(const ClientCore& core, views::CoreEvent event) const {
    // The pointer looks into the event itself. Everything needed from it has to be read before the
    // event is moved into the sink further down.
    if (const auto* changed = std::get_if<views::event::ConnectionChanged>(&event.value)) {
      // A guest going offline loses what it showed: the totals and its saved items change.
      if (changed->state != state::ConnectionState::Online && core.is_managed_guest(account_)) {
        core.emit(views::CoreEvent{views::event::AllChanged{core.build_accounts_view().total}});
        core.emit(views::CoreEvent{views::event::SavedChanged{{account_}}});
      }
      // The connection change goes out before the rebuilt list and badge, so listeners learn the
      // cause first.
      core.emit(std::move(event));
      emit_accounts_and_badge(core);
      return;
    }
    // The guest hook runs before the event is passed on, because the channel identifier it gets is
    // read out of that event.
    if (const auto* removed = std::get_if<views::event::ChannelRemoved>(&event.value)) {
      const auto& hooks = core.config().guest_hooks;
      if (hooks && core.is_managed_guest(account_)) {
        hooks->channel_removed(std::const_pointer_cast<ClientCore>(core.shared_from_this()),
                               account_, removed->channel_id);
      }
      core.emit(std::move(event));
      return;
    }
    // A changed profile triggers the linked sync for any account when guest hooks are configured,
    // not just for managed guests.
    if (std::holds_alternative<views::event::ProfileChanged>(event.value)) {
      if (const auto& hooks = core.config().guest_hooks)
        hooks->linked_sync(std::const_pointer_cast<ClientCore>(core.shared_from_this()), account_);
      core.emit(std::move(event));
      return;
    }
    if (std::holds_alternative<views::event::SidebarChanged>(event.value)) {
      core.emit(std::move(event));
      emit_accounts_and_badge(core);
      return;
    }
    core.emit(std::move(event));
  }

  // Gathers the filter's inputs into one NotifyCheck, so the decision itself is a plain function
  // of values. The preferences are a copy, which keeps the entry found in them valid while it is
  // read.
  void on_notify(const ClientCore& core, views::MessageNotification n) const {
    NotifyCheck check;
    const LocalPrefs prefs = core.local_prefs();
    auto entry = std::find_if(prefs.notifications.begin(), prefs.notifications.end(),
                              [&](const AccountNotifyPrefs& p) { return p.account_id == n.account_id; });
    // With no entry the field stays empty, which notification_passes tells apart from an entry
    // holding default values.
    if (entry != prefs.notifications.end()) check.prefs = *entry;
    check.mentions_me = n.mentions_me;
    check.dnd_until = core.profile_dnd_until(n.account_id);
    check.meeting_until = core.upkeep().meeting_until(n.account_id);
    check.now = core.now();
    check.utc_offset_minutes = core.utc_offset_minutes();
    if (!notification_passes(check)) return;
    core.emit(views::CoreEvent{views::event::Notify{std::move(n)}});
  }

  void on_session_end(const std::shared_ptr<ClientCore>& core,
                      const engine::SessionEndRequest& request) const {
    const common::Uuid& id = request.account_id;
    const auto* revoked = std::get_if<engine::SessionRevoked>(&request.reason);
    // Read once, before the guest is signed out, so the choice further down rests on the state the
    // report found.
    const bool guest = core->is_managed_guest(id);
    if (revoked && guest) {
      // A failed save is only logged; the removal or wipe below still goes ahead.
      if (auto saved = sign_out_guest_locally(*core, id); !saved) {
        common::log_event(common::LogLevel::Warn, kLogTarget,
                          "guest sign-out could not be persisted",
                          {{"error", state::fmt_core_error(saved.error())}});
      }
    }
    // Any other end overrides an earlier expiry. Clearing the mark also makes a renewal already
    // under way give up, since it checks that mark.
    if (!std::holds_alternative<engine::SessionExpired>(request.reason))
      core->upkeep().clear_expired(id);
    // Removal and renewal wait on this very runtime, so they run as tasks of their own.
    std::visit(Overloaded{
                   [&](const engine::SessionUnauthorized&) { emit_accounts(*core); },
                   [&](const engine::SessionUpdateRequired&) { emit_accounts(*core); },
                   [&](const engine::SessionExpired&) {
                     // The mark must be set before the task starts, because a renewal that finds
                     // the account not expired stops at once. A repeated expiry report sets the
                     // mark again but starts no second task while one is running.
                     core->upkeep().mark_expired(id);
                     if (core->upkeep().begin_renewal(id))
                       asio::co_spawn(core->executor(), renew_session(core, id), asio::detached);
                   },
                   [&](const engine::SessionRevoked& r) {
                     // A wipe takes precedence over the guest removal, so a guest revoked with a
                     // wipe goes through wipe_task alone. Other revoked accounts stay listed and
                     // just have the list sent again.
                     if (r.wipe) {
                       asio::co_spawn(core->executor(), wipe_task(core, id), asio::detached);
                     } else if (guest) {
                       asio::co_spawn(core->executor(), guest_removal_task(core, id),
                                      asio::detached);
                     } else {
                       emit_accounts(*core);
                     }
                   },
                   [&](const engine::SessionMoved& moved) { save_moved(*core, id, moved.url); },
               },
               request.reason);
  }

  void emit_accounts(const ClientCore& core) const {
    core.emit(views::CoreEvent{views::event::AccountsChanged{core.build_accounts_view()}});
  }

  // An address that fails validation leaves the record untouched. Otherwise the record in memory
  // changes first, and a failed save is logged without undoing that change.
  static void save_moved(ClientCore& core, const common::Uuid& id, const std::string& url) {
    auto valid = net::validate_service_url(url);
    if (!valid) return;
    core.change_record(id, [&](state::AccountRecord& r) { r.environment.talvenor = *valid; });
    if (auto saved = core.save_accounts(); !saved) {
      common::log_event(common::LogLevel::Warn, kLogTarget, "could not save the new server",
                        {{"error", state::fmt_core_error(saved.error())}});
    }
  }

  std::weak_ptr<ClientCore> core_;
  common::Uuid account_;
  common::Uuid runtime_;
};

}  // namespace

std::shared_ptr<engine::RuntimeHooks> make_runtime_hooks(std::weak_ptr<ClientCore> core,
                                                         common::Uuid account_id,
                                                         common::Uuid runtime_id) {
  // Registering here, before the hooks are handed out, means the new runtime's first report is
  // already admitted and the previous runtime's reports are dropped from this point.
  if (auto c = core.lock()) c->upkeep().runtime_started(account_id, runtime_id);
  return std::make_shared<Hooks>(std::move(core), account_id, runtime_id);
}

// The checks run from the message level to the clock, and the first one that objects decides. With
// the level at Mentions, a message without a mention is stopped before any time is compared.
bool notification_passes(const NotifyCheck& check) {
  const AccountNotifyPrefs prefs = check.prefs.value_or(AccountNotifyPrefs{});
  if (check.prefs) {
    if (prefs.level == NotifyLevel::None) return false;
    if (prefs.level == NotifyLevel::Mentions && !check.mentions_me) return false;
  }
  // The comparison is strict: an end equal to the current time has already passed, and a missing
  // end never silences.
  const auto after_now = [&](const std::optional<common::Timestamp>& t) {
    return t && *t > check.now;
  };
  if (!prefs.enabled || after_now(prefs.muted_until) || after_now(check.dnd_until)) return false;
  // A meeting silences only when the calendar status preference is on, whereas do-not-disturb
  // above applies regardless of it.
  if (after_now(check.meeting_until) && prefs.calendar_status) return false;
  if (!prefs.work_hours) return true;
  return inside_listed_day(*prefs.work_hours,
                           local_minute_and_weekday(check.now.micros, check.utc_offset_minutes));
}

// Unread is a yes-or-no over the rows while mentions add up, capped instead of wrapping. Rows with
// 3 and 4 mentions give 7, but 3 if the second is a guest that is not online.
views::BadgeCounts badge_total(const views::AccountsView& view) {
  views::BadgeCounts total;
  for (const views::AccountView& row : view.accounts) {
    if (row.guest && row.connection != state::ConnectionState::Online) continue;
    total.unread = total.unread || row.badge.unread;
    total.mentions = saturating_add(total.mentions, row.badge.mentions);
  }
  return total;
}

}  // namespace talvenor::manager
