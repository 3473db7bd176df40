/*
 * Takes from a managed guest account what its lease no longer grants, and waits for or fetches the
 * channels it does grant. A removal enters at the channel_removed hook, passes through
 * collect_matching_channel_ids and reaches revoke_guest_channel once per conversation and then
 * once for the project. A revoke works in a fixed order: running fetches are outdated first, then
 * memory is cleaned, then the store, and the runtime is told last. In the other direction,
 * await_guest_channel polls the local state until the channel can be resolved, and
 * refresh_guest_channel asks the service for a channel and passes it to the runtime.
 */
#include "features/guests/leases.hpp"

#include <algorithm>
#include <iterator>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "engine/catch_up.hpp"
#include "engine/doorbell.hpp"
#include "features/channels/details.hpp"
#include "features/channels/lookups.hpp"
#include "features/guests/linked_sync.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "state/store_error.hpp"

namespace talvenor::features::guests {

namespace asio = boost::asio;
using state::CoreError;

namespace {

constexpr std::string_view kLogTarget = "talvenor::guests";
// How often a channel wait looks whether the account can be used yet, before its first try.
constexpr std::chrono::milliseconds kGuestAccountLook{2};

// The handles of an account, copied under the account-list lock.
struct AccountHandles {
  bool managed_guest = false;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::SharedAccountState> state;
  std::optional<engine::RuntimeHandle> runtime;
};

// The copied shared pointers keep the store and the state alive even if the entry leaves the list
// meanwhile, so callers can work on them without the list lock.
state::Result<AccountHandles> account_handles(const manager::ClientCore& core,
                                              const common::Uuid& account) {
  AccountHandles out;
  const bool found = core.visit_entry(account, [&](const manager::AccountEntry& e) {
    out.managed_guest = e.record.managed_guest;
    out.store = e.store;
    out.state = e.runtime_state;
    out.runtime = e.runtime;
  });
  if (!found) return std::unexpected(CoreError::unknown_account());
  return out;
}

// Waits for room on the queue: the runtime must drop its own bookkeeping of the channel too.
asio::awaitable<void> forget_later(engine::CommandSender commands, common::Uuid channel) {
  // Both parameters are taken by value because this runs detached, after the frame that started it
  // has returned.
  engine::EngineCommand command = engine::cmd::ForgetChannel{channel};
  (void)co_await engine::send_command(commands, std::move(command));
}

// Until the account can be used (online, signed in as the guest), a try of the channel could only
// fail on that, so the first try waits for it: a look at the account every few milliseconds, which
// takes two short locks, until it can be used, fails otherwise, or the deadline comes.
asio::awaitable<void> await_account_usable(std::shared_ptr<manager::ClientCore> core,
                                           common::Uuid account,
                                           std::chrono::steady_clock::time_point deadline,
                                           const common::Clock& clock) {
  auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
  for (;;) {
    auto usable = manager::ensure_account_usable(*core, account);
    // Only a missing sign-in is worth waiting for. Success and any other error both end the wait,
    // and the caller is not told which it was.
    if (usable || usable.error() != CoreError::sign_in_required()) co_return;
    const auto now = clock.monotonic();
    if (now >= deadline) co_return;
    // The last look is moved up to the deadline: with 1 ms left the timer is set for 1 ms, not 2.
    common::TimerHandle wait =
        clock.call_at(std::min(now + kGuestAccountLook, deadline), [bell] { bell->ring(); });
    co_await bell->wait();
  }
}

}  // namespace

state::Result<void> revoke_guest_channel(manager::ClientCore& core, const common::Uuid& account,
                                         const common::Uuid& channel) {
  auto handles = account_handles(core, account);
  if (!handles) return std::unexpected(std::move(handles).error());
  if (!handles->managed_guest) return {};
  // Before the state is cleaned: a fetch started earlier is then discarded when it comes back.
  if (handles->runtime && handles->runtime->fetch_generation)
    handles->runtime->fetch_generation->advance();
  {
    // Held until the batch below has been applied, so that the next holder of this lock does not
    // meet a state cleaned in memory while its store still waits for the writes.
    std::unique_lock lock(handles->state->lock);
    state::AccountState& s = handles->state->value;
    s.channels.erase(channel);
    s.channel_bots.erase(channel);
    std::erase_if(s.saved, [&](const store::SavedEntry& x) { return x.channel == channel; });
    // Threads are keyed by more than the channel, so one channel may own several of them and the
    // whole map has to be walked.
    std::erase_if(s.threads, [&](const auto& t) { return t.first.channel == channel; });
    std::erase_if(s.typing, [&](const state::TypingEntry& t) { return t.channel == channel; });
    // Called after the erases above, so it works on a state that no longer holds the channel. Its
    // store writes are gathered here and join the batch further down.
    std::vector<store::StoreWrite> people;
    engine::forget_people(s, people);
    // Otherwise the active channel would name one that has just left the map.
    if (s.active_channel == channel) s.active_channel.reset();

    // An account without a store is cleaned in memory alone and goes straight on to the runtime.
    if (handles->store) {
      // The account record is one value shared by all channels, so it is read, filtered and
      // written back whole; the entries of other channels must survive.
      auto meta = handles->store->load_account_meta();
      if (!meta) return std::unexpected(state::core_error_of(meta.error()));
      std::erase_if(meta->saved, [&](const store::SavedEntry& x) { return x.channel == channel; });
      std::erase_if(meta->threads,
                    [&](const store::ThreadState& t) { return t.channel == channel; });
      std::erase_if(meta->reminded,
                    [&](const store::ShownReminder& r) { return std::get<0>(r) == channel; });
      std::vector<store::StoreWrite> batch;
      batch.push_back(store::StoreWrite(store::DeleteChannel{channel}));
      batch.push_back(store::put_account_meta(std::move(*meta)));
      // Outbox rows are deleted one by one by their id. With five rows, two of them on this
      // channel, the batch holds the channel's deletion, the account record and two row deletions,
      // followed by the writes from forget_people.
      auto outbox = handles->store->load_outbox();
      if (!outbox) return std::unexpected(state::core_error_of(outbox.error()));
      for (const store::OutboxRow& row : *outbox) {
        if (row.channel == channel) batch.push_back(store::StoreWrite(store::DeleteOutbox{row.id}));
      }
      std::move(people.begin(), people.end(), std::back_inserter(batch));
      if (auto applied = handles->store->apply_writes(std::move(batch)); !applied)
        return std::unexpected(state::core_error_of(applied.error()));
    }
  }
  // This function cannot suspend, so it tries the queue once and leaves the waiting for room to a
  // detached task. It may therefore return before the runtime has received the command. Without a
  // runtime there is nobody to tell.
  if (handles->runtime &&
      !engine::try_send_command(handles->runtime->commands, engine::cmd::ForgetChannel{channel})) {
    asio::co_spawn(core.executor(), forget_later(handles->runtime->commands, channel),
                   asio::detached);
  }
  return {};
}

// Revokes as well as collects, whatever the name suggests. If conversations A and B are held
// through project P, the order is A, B, P, then the events for A and B, and the result is A and B.
// The first failure ends the call before any event goes out.
state::Result<std::vector<common::Uuid>> collect_matching_channel_ids(
    manager::ClientCore& core, const common::Uuid& account, const common::Uuid& channel) {
  auto handles = account_handles(core, account);
  if (!handles) return std::unexpected(std::move(handles).error());
  std::vector<common::Uuid> held;
  {
    // This lock must be released before the loop below, because revoke_guest_channel takes the
    // same mutex exclusively and would wait for it forever.
    std::shared_lock lock(handles->state->lock);
    for (const auto& [id, record] : handles->state->value.channels)
      if (record.guest_project == channel) held.push_back(id);
  }
  // The state keeps no table order of its own: the ids' order stands in for it.
  std::sort(held.begin(), held.end());
  for (const common::Uuid& id : held) {
    if (auto gone = revoke_guest_channel(core, account, id); !gone)
      return std::unexpected(std::move(gone).error());
  }
  // Done even when no conversation was held through the project, since the project's own channel
  // may still be there.
  if (auto gone = revoke_guest_channel(core, account, channel); !gone)
    return std::unexpected(std::move(gone).error());
  for (const common::Uuid& id : held)
    core.emit(views::CoreEvent{views::event::ChannelRemoved{{account, id}}});
  return held;
}

state::Result<void> store_guest_lease(manager::ClientCore& core, const common::Uuid& account,
                                      manager::GuestLease lease) {
  // The lease takes effect in memory first, so it stays in force for this run even when writing
  // the file fails.
  core.change_prefs(
      [&](manager::LocalPrefs& prefs) { prefs.guest_leases[account] = std::move(lease); });
  return core.save_prefs();
}

asio::awaitable<state::Result<std::string>> await_guest_channel(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account,
    std::optional<common::Uuid> channel, const common::Clock& clock) {
  // Without a grant the call does not fail: it skips the wait and answers with a null channel_id.
  if (channel && !manager::ensure_guest_channel_access(*core, account, *channel)) channel.reset();
  if (channel) {
    // One deadline covers both waits: if the account takes 4 s to become usable, 6 s are left for
    // the channel.
    const auto deadline = clock.monotonic() + kGuestChannelWait;
    co_await await_account_usable(core, account, deadline, clock);
    auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
    for (;;) {
      // Tried before the clock is looked at, so the channel gets at least one try even when the
      // first wait used up the whole time.
      if (channels::resolve_channel(*core, account, *channel)) break;
      const auto now = clock.monotonic();
      if (now >= deadline)
        co_return std::unexpected(CoreError::invalid("guest_connection_pending"));
      common::TimerHandle wait =
          clock.call_at(std::min(now + kGuestChannelRetry, deadline), [bell] { bell->ring(); });
      co_await bell->wait();
    }
    // The lease may have changed during the wait, so the grant is checked again before the channel
    // is named in the answer.
    if (auto still = manager::ensure_guest_channel_access(*core, account, *channel); !still)
      co_return std::unexpected(std::move(still).error());
  }
  codec::JsonValue::Object out;
  out.emplace_back("account_id", codec::JsonValue(common::to_string(account)));
  out.emplace_back("channel_id", channel ? codec::JsonValue(common::to_string(*channel))
                                         : codec::JsonValue());
  std::string text;
  codec::write_json_value_tree(codec::JsonValue::object(std::move(out)), text);
  co_return text;
}

asio::awaitable<state::Result<void>> refresh_guest_channel(
    std::shared_ptr<manager::ClientCore> core, common::Uuid account, common::Uuid channel) {
  auto api = manager::account_rest_client(*core, account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto view =
      co_await engine::get_json<model::rest::ChannelView>(*api, channels::channel_path(channel));
  if (!view) co_return std::unexpected(std::move(view).error());
  // Looked up after the request has come back, because the account may have been removed or
  // changed while this was suspended.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // The sending half travels inside the command and the receiving half is awaited below, which is
  // how this call learns that the runtime is done with the channel.
  auto oneshot = common::make_oneshot<std::monostate>();
  engine::EngineCommand command(engine::cmd::ChannelUpdated{
      std::move(view->channel), std::move(oneshot.first), std::move(view->membership)});
  co_return co_await channels::detail::send_and_wait(handle->commands, std::move(command),
                                                     std::move(oneshot.second));
}

void CoreGuestHooks::channel_removed(const std::shared_ptr<manager::ClientCore>& core,
                                     common::Uuid account, common::Uuid channel) {
  // The hook returns nothing, so a failed revoke ends in the log and goes no further.
  if (auto gone = collect_matching_channel_ids(*core, account, channel); !gone) {
    common::log_event(common::LogLevel::Debug, kLogTarget, "guest channel revoke failed",
                      {{"error", state::fmt_core_error(gone.error())}});
  }
}

void CoreGuestHooks::linked_sync(const std::shared_ptr<manager::ClientCore>& core,
                                 common::Uuid account) {
  spawn_linked_sync(core, account);
}

}  // namespace talvenor::features::guests
