#include "manager/runtime_hooks.hpp"

#include <algorithm>
#include <type_traits>

#include "common/log.hpp"
#include "manager/accounts_view.hpp"
#include "manager/client_core.hpp"
#include "manager/dnd_schedule.hpp"
#include "net/service_url.hpp"

namespace talvenor::manager {
namespace {

constexpr std::string_view kLogTarget = "morquel_talvenor_desktop::manager";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using ViewVariant = decltype(views::CoreEvent::value);

views::CallEnd to_view(engine::event::CallEnd end) {
  switch (end) {
    case engine::event::CallEnd::Answered:
      return views::CallEnd::Answered;
    case engine::event::CallEnd::Declined:
      return views::CallEnd::Declined;
    case engine::event::CallEnd::Cancelled:
      return views::CallEnd::Cancelled;
    case engine::event::CallEnd::Missed:
      return views::CallEnd::Missed;
    case engine::event::CallEnd::Failed:
      return views::CallEnd::Failed;
  }
  return views::CallEnd::Failed;
}

class Hooks final : public engine::RuntimeHooks {
 public:
  Hooks(std::weak_ptr<ClientCore> core, common::Uuid account, common::Uuid runtime)
      : core_(std::move(core)), account_(account), runtime_(runtime) {}

  void handle(engine::HookMessage message) override {
    std::shared_ptr<ClientCore> core = core_.lock();
    if (!core) return;
    if (!core->upkeep().is_current(account_, runtime_) || !core->lists_account(account_)) return;
    std::visit(Overloaded{
                   [&](engine::CoreEvent& e) { on_event(*core, to_view_event(std::move(e))); },
                   [&](engine::MessageNotification& n) { on_notify(*core, std::move(n)); },
                   [&](engine::SessionEndRequest& r) { on_session_end(*core, r); },
               },
               message);
  }

 private:
  void emit(const ClientCore& core, views::CoreEvent event) const {
    if (core.sink()) core.sink()(std::move(event));
  }

  void emit_accounts_and_badge(const ClientCore& core) const {
    views::AccountsView view = core.build_accounts_view();
    views::BadgeCounts total = badge_total(view);
    emit(core, views::CoreEvent{views::event::AccountsChanged{std::move(view)}});
    emit(core, views::CoreEvent{views::event::AllChanged{total}});
  }

  void on_event(const ClientCore& core, views::CoreEvent event) const {
    if (const auto* changed = std::get_if<views::event::ConnectionChanged>(&event.value)) {
      // A guest going offline loses what it showed: the totals and its saved items change.
      if (changed->state != state::ConnectionState::Online && core.is_managed_guest(account_)) {
        emit(core, views::CoreEvent{views::event::AllChanged{core.build_accounts_view().total}});
        emit(core, views::CoreEvent{views::event::SavedChanged{{account_}}});
      }
      emit(core, std::move(event));
      emit_accounts_and_badge(core);
      return;
    }
    if (std::holds_alternative<views::event::SidebarChanged>(event.value)) {
      emit(core, std::move(event));
      emit_accounts_and_badge(core);
      return;
    }
    emit(core, std::move(event));
  }

  void on_notify(const ClientCore& core, engine::MessageNotification n) const {
    NotifyCheck check;
    const LocalPrefs prefs = core.local_prefs();
    auto entry = std::find_if(prefs.notifications.begin(), prefs.notifications.end(),
                              [&](const AccountNotifyPrefs& p) { return p.account_id == n.account_id; });
    if (entry != prefs.notifications.end()) check.prefs = *entry;
    check.mentions_me = n.mentions_me;
    check.dnd_until = core.profile_dnd_until(n.account_id);
    check.meeting_until = core.upkeep().meeting_until(n.account_id);
    check.now = core.now();
    check.utc_offset_minutes = core.utc_offset_minutes();
    if (!notification_passes(check)) return;
    emit(core, views::CoreEvent{views::event::Notify{to_view_notification(std::move(n))}});
  }

  void on_session_end(ClientCore& core, const engine::SessionEndRequest& request) const {
    const common::Uuid& id = request.account_id;
    const bool expired = std::holds_alternative<engine::SessionExpired>(request.reason);
    if (!expired) core.upkeep().clear_expired(id);
    std::visit(Overloaded{
                   [&](const engine::SessionUnauthorized&) { emit_accounts(core); },
                   [&](const engine::SessionUpdateRequired&) { emit_accounts(core); },
                   [&](const engine::SessionExpired&) {
                     core.upkeep().mark_expired(id);
                   },
                   [&](const engine::SessionRevoked& revoked) {
                     if (!revoked.wipe && !core.is_managed_guest(id)) emit_accounts(core);
                   },
                   [&](const engine::SessionMoved& moved) { save_moved(core, id, moved.url); },
               },
               request.reason);
  }

  void emit_accounts(const ClientCore& core) const {
    emit(core, views::CoreEvent{views::event::AccountsChanged{core.build_accounts_view()}});
  }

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
  if (auto c = core.lock()) c->upkeep().runtime_started(account_id, runtime_id);
  return std::make_shared<Hooks>(std::move(core), account_id, runtime_id);
}

views::CoreEvent to_view_event(engine::CoreEvent event) {
  return std::visit(
      Overloaded{
          [](engine::event::ConnectionChanged& e) {
            return views::CoreEvent{views::event::ConnectionChanged{e.account_id, e.state}};
          },
          [](engine::event::TimelineReset& e) {
            return views::CoreEvent{views::event::TimelineReset{{e.account_id, e.channel_id}}};
          },
          [](engine::event::ImagesChanged& e) {
            return views::CoreEvent{views::event::ImagesChanged{{e.account_id}}};
          },
          [](engine::event::CallEnded& e) {
            views::event::CallEnded out;
            out.account_id = e.account_id;
            out.channel_id = e.channel_id;
            out.call_id = e.call_id;
            out.end = to_view(e.end);
            if (e.by) {
              model::rest::PersonView by;
              by.id = *e.by;
              out.by = std::move(by);
            }
            out.reply = std::move(e.reply);
            return views::CoreEvent{std::move(out)};
          },
          // Events the runtime already produces in the user interface's form pass unchanged.
          []<class T>(T& e) -> views::CoreEvent {
            static_assert(std::is_constructible_v<ViewVariant, T&&>,
                          "a runtime event without a view form");
            return views::CoreEvent{std::move(e)};
          },
      },
      event);
}

views::MessageNotification to_view_notification(engine::MessageNotification n) {
  views::MessageNotification out;
  out.account_id = n.account_id;
  out.company_name = std::move(n.company_name);
  out.channel_label = std::move(n.channel_label);
  out.channel_id = n.channel_id;
  out.seq = n.seq;
  out.thread_root_seq = n.thread_root_seq;
  out.author.name = std::move(n.author);
  out.body = std::move(n.body);
  out.mentions_me = n.mentions_me;
  out.sound = n.sound;
  out.reminder = n.reminder;
  return out;
}

bool notification_passes(const NotifyCheck& check) {
  const AccountNotifyPrefs prefs = check.prefs.value_or(AccountNotifyPrefs{});
  if (check.prefs) {
    if (prefs.level == NotifyLevel::None) return false;
    if (prefs.level == NotifyLevel::Mentions && !check.mentions_me) return false;
  }
  const auto after_now = [&](const std::optional<common::Timestamp>& t) {
    return t && *t > check.now;
  };
  if (!prefs.enabled || after_now(prefs.muted_until) || after_now(check.dnd_until)) return false;
  if (after_now(check.meeting_until) && prefs.calendar_status) return false;
  if (!prefs.work_hours) return true;
  return inside_listed_day(*prefs.work_hours,
                           local_minute_and_weekday(check.now.micros, check.utc_offset_minutes));
}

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
