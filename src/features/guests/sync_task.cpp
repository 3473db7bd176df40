/*
 * Paces the enforcement of guest leases and the regular restoring of guest identities. A loop
 * sleeps until the next tick, runs one enforcement pass to its end and on some ticks starts the
 * bootstrap as a coroutine of its own, so that slow requests there do not hold up later passes.
 * Enforcement copies the ended entries out of the preferences, then revokes or purges, and erases
 * an entry once that has worked. The loop sets the bootstrap-running flag and the bootstrap clears
 * it, which keeps the loop from starting two at once.
 */
#include "features/guests/sync_task.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "engine/doorbell.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/leases.hpp"
#include "features/guests/linked_sync.hpp"
#include "features/guests/requests.hpp"
#include "manager/client_core.hpp"
#include "manager/removal.hpp"

namespace talvenor::features::guests {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "talvenor::guests";

// What has already been warned about, so a failure retried every second is logged once.
struct Warned {
  std::mutex mutex;
  std::set<std::pair<common::Uuid, common::Uuid>> grants;  // account, channel
  std::set<common::Uuid> purges;
};
// One instance for the whole process, created on first use and shared by every core in it, which
// is why the sets have their own mutex.
Warned& warned() {
  static Warned w;
  return w;
}

// The second member of the insertion result tells whether the key is new. The error is not part of
// the key, so a later failure for another reason stays silent until the warning is forgotten. The
// mutex is released before logging.
void warn_once(std::string_view message, const common::Uuid& account,
               std::optional<common::Uuid> channel, const state::CoreError& error) {
  {
    std::lock_guard lock(warned().mutex);
    const bool fresh = channel ? warned().grants.emplace(account, *channel).second
                               : warned().purges.insert(account).second;
    if (!fresh) return;
  }
  common::log_event(common::LogLevel::Warn, kLogTarget, message,
                    {{"account", common::to_string(account)},
                     {"channel", channel ? common::to_string(*channel) : std::string()},
                     {"error", state::fmt_core_error(error)}});
}

// Called once the work has succeeded, so that a new failure for the same key is logged again.
void forget_warning(const common::Uuid& account, std::optional<common::Uuid> channel) {
  std::lock_guard lock(warned().mutex);
  if (channel)
    warned().grants.erase({account, *channel});
  else
    warned().purges.erase(account);
}

// A failed write does not stop the pass: the change already made to the preferences stands, and
// only the file is behind.
void save_prefs_quietly(manager::ClientCore& core) {
  if (auto saved = core.save_prefs(); !saved)
    common::log_event(common::LogLevel::Debug, kLogTarget, "prefs.json not written",
                      {{"error", state::fmt_core_error(saved.error())}});
}

// The account gone with everything it left. A removal leaves the list before it deletes, so one
// that failed is finished here from what its marker names.
asio::awaitable<state::Result<void>> purge_guest_account(std::shared_ptr<manager::ClientCore> core,
                                                         common::Uuid account) {
  // A listed account goes through the ordinary removal, whose result is returned as it is. The
  // marker matters only for one that is no longer listed.
  if (core->lists_account(account)) {
    auto removing = manager::remove_account(core, account, false);
    co_return co_await std::move(removing);
  }
  const auto marker = manager::removal_marker_path(core->config().data_dir, account);
  std::error_code ec;
  if (!std::filesystem::exists(marker, ec)) co_return state::Result<void>{};
  // This call is for the whole core, not for one account; whether this account is done is read
  // from its marker having disappeared.
  manager::finish_removals(*core);
  if (std::filesystem::exists(marker, ec))
    co_return std::unexpected(state::CoreError::store("the account's secrets or files remain"));
  co_return state::Result<void>{};
}

// Discards the result, so a failed sync of one account does not keep the next from its turn.
asio::awaitable<void> sync_without_waiting(std::shared_ptr<manager::ClientCore> core,
                                           common::Uuid account) {
  auto syncing = sync_linked_guests(core, account, false);
  (void)co_await std::move(syncing);
}

}  // namespace

asio::awaitable<void> enforce_guest_leases(std::shared_ptr<manager::ClientCore> core) {
  // Read once, so every grant and lease of the pass is judged against the same moment.
  const common::Timestamp now = core->now();
  std::vector<std::pair<common::Uuid, common::Uuid>> ended_grants;
  std::vector<common::Uuid> ended_leases;
  // The ended entries are only collected here; the loops below erase from the same map, which must
  // not happen while it is being walked.
  core->with_prefs([&](const manager::LocalPrefs& p) {
    for (const auto& [account, lease] : p.guest_leases) {
      // The end itself already counts as over: an end of 5,000 has passed when the time is 5,000.
      // An entry without an end does not expire.
      for (const auto& [channel, expires] : lease.projects)
        if (expires && expires->micros <= now.micros) ended_grants.emplace_back(account, channel);
      if (lease.until && lease.until->micros <= now.micros) ended_leases.push_back(account);
    }
  });
  // A conversation held through a project is listed beside it with the project's end: it went
  // with the project, so its own grant is only dropped, not revoked or announced again.
  std::set<std::pair<common::Uuid, common::Uuid>> went_with_project;
  for (const auto& [account, channel] : ended_grants) {
    // If revoking project P yields P and conversation C, both pairs are in the set, and an ended
    // grant for C later in the list skips the revocation and the events and only loses its entry.
    const bool gone = went_with_project.contains({account, channel});
    if (!gone) {
      // Kept while the revocation fails: the grant's end still refuses access, and the next pass
      // tries again. An account already gone has nothing left to revoke.
      auto revoked = collect_matching_channel_ids(*core, account, channel);
      if (!revoked && revoked.error().kind != state::CoreError::Kind::UnknownAccount) {
        warn_once("guest channel revocation failed", account, channel, revoked.error());
        continue;
      }
      if (revoked)
        for (const common::Uuid& held : *revoked) went_with_project.emplace(account, held);
    }
    forget_warning(account, channel);
    // Uses find rather than the index operator, which would create an empty lease for an account
    // that no longer has one.
    core->change_prefs([&](manager::LocalPrefs& p) {
      if (auto it = p.guest_leases.find(account); it != p.guest_leases.end())
        it->second.projects.erase(channel);
    });
    if (!gone) {
      core->emit(views::CoreEvent{views::event::ChannelRemoved{{account, channel}}});
      core->emit(views::CoreEvent{views::event::SidebarChanged{{account}}});
    }
    save_prefs_quietly(*core);
  }
  for (const common::Uuid& account : ended_leases) {
    // Copied before the purge, since afterwards there may be no lease left to put back.
    std::optional<manager::GuestLease> lease;
    core->with_prefs([&](const manager::LocalPrefs& p) {
      if (auto it = p.guest_leases.find(account); it != p.guest_leases.end()) lease = it->second;
    });
    auto purging = purge_guest_account(core, account);
    auto purged = co_await std::move(purging);
    if (!purged) {
      // The removal took the lease with it; it stays until the purge is complete, so the account
      // never counts as usable again.
      warn_once("guest account purge failed", account, std::nullopt, purged.error());
      // try_emplace leaves a lease that is still present as it is and fills in the copy only where
      // the removal took it.
      if (lease)
        core->change_prefs([&](manager::LocalPrefs& p) { p.guest_leases.try_emplace(account, *lease); });
      save_prefs_quietly(*core);
      continue;
    }
    forget_warning(account, std::nullopt);
    core->change_prefs([&](manager::LocalPrefs& p) { p.guest_leases.erase(account); });
    save_prefs_quietly(*core);
  }
}

asio::awaitable<void> guest_sync_task(std::weak_ptr<manager::ClientCore> weak,
                                      std::shared_ptr<const GuestSyncSeams> seams) {
  // The reference stays usable across the waits because the coroutine keeps its own share of the
  // seams that hold the pointer.
  const common::Clock& clock = *seams->clock;
  auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
  {
    std::shared_ptr<manager::ClientCore> held = weak.lock();
    if (!held) co_return;
    // The waker holds the bell weakly, so once this task has ended a call to it does nothing.
    held->upkeep().add_waker([ring = std::weak_ptr<engine::Doorbell>(bell)] {
      if (auto b = ring.lock()) b->ring();
    });
  }
  // Ticks fall on whole periods from the start: missed ones come at once, one after another.
  auto next = clock.monotonic();
  for (std::uint32_t tick = 0;; ++tick) {
    // The bell can also be rung by the upkeep waker before the time is up, so the clock is checked
    // again after each wake. That early ring also lets the task notice soon that the core is gone.
    while (clock.monotonic() < next) {
      common::TimerHandle wait = clock.call_at(next, [bell] { bell->ring(); });
      co_await bell->wait();
      if (weak.expired()) co_return;
    }
    // Advances from the planned time, not from the present. If the pass due at 0 s lasts until 3
    // s, those due at 1, 2 and 3 s follow without a wait, and the next one waits for 4 s.
    next += kGuestSyncPeriod;
    // Held for this pass only; the reference is dropped before the next wait, so the loop does not
    // keep the core alive while it sleeps.
    std::shared_ptr<manager::ClientCore> core = weak.lock();
    if (!core) co_return;
    auto enforcing = enforce_guest_leases(core);
    co_await std::move(enforcing);
    // Tick 0 qualifies, so the first bootstrap starts right after the first pass, then at ticks
    // 60, 120 and so on. The exchange both tests and sets the flag; if a bootstrap is still
    // running, this turn is skipped and the next chance comes 60 ticks later.
    if (tick % kBootstrapEveryTicks == 0 &&
        !core->guest_state().bootstrap_running.exchange(true)) {
      if (seams->start_bootstrap)
        seams->start_bootstrap(core);
      else
        asio::co_spawn(core->executor(), guest_bootstrap_task(core), asio::detached);
    }
  }
}

void start_guest_sync_task(const std::shared_ptr<manager::ClientCore>& core) {
  start_guest_sync_task(core, std::make_shared<const GuestSyncSeams>());
}

void start_guest_sync_task(const std::shared_ptr<manager::ClientCore>& core,
                           std::shared_ptr<const GuestSyncSeams> seams) {
  // The shared pointer becomes a weak one in the coroutine's parameter, so the spawned task does
  // not own the core.
  asio::co_spawn(core->executor(), guest_sync_task(core, std::move(seams)), asio::detached);
}

asio::awaitable<void> guest_bootstrap_task(std::shared_ptr<manager::ClientCore> core) {
  // An unreadable index skips only the restoring; the online accounts below are still synced.
  auto hints = read_guest_identity_index(core->secrets());
  if (hints) {
    for (const GuestHint& hint : *hints) {
      auto server = net::validate_service_url(hint.server);
      if (!server) continue;
      auto key = core->secrets().get(guest_identity_key(server->url, hint.identity));
      // A hint whose key cannot be read or is not there is passed over, and the remaining hints
      // still get their turn.
      if (!key || !*key) continue;
      codec::JsonValue inner = codec::JsonValue::object({});
      inner.set("access_key", codec::JsonValue(std::move(**key)));
      codec::JsonValue request = codec::JsonValue::object({});
      request.set("request", std::move(inner));
      request.set("server", codec::JsonValue(server->url));
      std::string text;
      codec::write_json_value_tree(request, text);
      // Goes in as JSON text because that is what the guest command accepts. The identities are
      // restored one after another, and the outcome of each is ignored.
      auto restoring = run_guest_operation(core, std::nullopt, "bootstrap", std::move(text));
      (void)co_await std::move(restoring);
    }
  }
  // Collected after the restoring, so accounts that came online meanwhile are included. Only ids
  // are copied under the locks; the syncs run after both are released.
  std::vector<common::Uuid> online;
  core->with_list([&](std::span<manager::AccountEntry> list) {
    for (const manager::AccountEntry& e : list) {
      std::shared_lock lock(e.runtime_state->lock);
      if (e.runtime_state->value.connection == state::ConnectionState::Online)
        online.push_back(e.record.id);
    }
  });
  for (const common::Uuid& account : online) {
    auto syncing = sync_without_waiting(core, account);
    co_await std::move(syncing);
  }
  // Has to be reached on every path, since the loop starts no further bootstrap while the flag is
  // set; that is why the failures above are skipped rather than returned.
  core->guest_state().bootstrap_running.store(false);
}

}  // namespace talvenor::features::guests
