/*
 * Carries out account commands in a fixed sequence: find the account's REST client, await the
 * request, and for status and do-not-disturb then pass the same value to the account's runtime.
 * The commands reach the core only through the two functions of AccountAccess, which lock a weak
 * pointer on each call, so a core that has gone shows up as an ordinary error. The schedule task
 * waits on a doorbell rung by a timer or by the core, then runs a pass. A pass copies the core's
 * state, has plan_dnd_pass choose the changes and has apply_dnd_changes send them through the same
 * AccountAccess, noting each success back in the core.
 */
#include "manager/core_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "account/devices.hpp"
#include "engine/doorbell.hpp"
#include "manager/accounts.hpp"
#include "manager/client_core.hpp"
#include "manager/status.hpp"

namespace talvenor::manager {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kSchedulePeriod{60};

asio::awaitable<state::Result<void>> send_to_runtime(std::weak_ptr<ClientCore> core,
                                                     common::Uuid account,
                                                     engine::EngineCommand command) {
  // Declared outside the block so that the handle outlives the strong reference to the core. The
  // send may wait, and holding the core across that wait would keep it alive for as long as the
  // send takes.
  std::optional<engine::RuntimeHandle> handle;
  {
    std::shared_ptr<ClientCore> held = core.lock();
    if (!held) co_return std::unexpected(state::CoreError::runtime_stopped());
    auto found = held->lookup_account(account);
    if (!found) co_return std::unexpected(std::move(found).error());
    handle = std::move(*found);
  }
  co_return co_await engine::send_command(handle->commands, std::move(command));
}

}  // namespace

AccountAccess account_access(std::weak_ptr<ClientCore> core) {
  AccountAccess access;
  access.rest_client = [core](const common::Uuid& id) -> state::Result<engine::ApiClient> {
    std::shared_ptr<ClientCore> held = core.lock();
    // A core that has gone is reported here as an unknown account, while send_to_runtime reports a
    // stopped runtime for the same condition.
    if (!held) return std::unexpected(state::CoreError::unknown_account());
    return account_rest_client(*held, id);
  };
  access.send_command = [core](const common::Uuid& id, engine::EngineCommand command) {
    // The lambda is a plain function returning the coroutine's awaitable. send_to_runtime takes
    // its parameters by value, so the id behind the reference is copied into the coroutine before
    // this call returns.
    return send_to_runtime(core, id, std::move(command));
  };
  return access;
}

asio::awaitable<state::Result<void>> set_status_command(AccountAccess access,
                                                        common::Uuid account,
                                                        std::optional<std::string> text,
                                                        std::optional<std::string> emoji,
                                                        std::optional<common::Timestamp> until) {
  // Normalising comes first, so bad input returns its own error even when the account is unknown.
  auto status = normalize_status(text, emoji, until);
  if (!status) co_return std::unexpected(std::move(status).error());
  auto api = access.rest_client(account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto sent = co_await send_status(*api, *status);
  if (!sent) co_return sent;
  // The runtime gets the normalised status that was sent, not the raw text and emoji, so both
  // sides hold the same value.
  engine::cmd::SetStatus command{*status};
  co_return co_await access.send_command(account, std::move(command));
}

asio::awaitable<state::Result<void>> set_dnd_command(AccountAccess access,
                                                     common::Uuid account,
                                                     std::optional<common::Timestamp> until) {
  auto api = access.rest_client(account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto sent = co_await send_dnd(*api, until);
  // A failed request returns before the runtime is told, so the local state does not run ahead of
  // the service.
  if (!sent) co_return sent;
  engine::cmd::SetDnd command{until};
  co_return co_await access.send_command(account, std::move(command));
}

// The account id comes from the preferences themselves. The request's result is the command's
// result; no command goes to the runtime from here.
asio::awaitable<state::Result<void>> set_server_prefs_command(AccountAccess access,
                                                              AccountServerPrefs prefs) {
  auto api = access.rest_client(prefs.account_id);
  if (!api) co_return std::unexpected(std::move(api).error());
  co_return co_await set_server_prefs(*api, prefs);
}

asio::awaitable<state::Result<std::string>> devices_command(AccountAccess access,
                                                            common::Uuid account) {
  auto api = access.rest_client(account);
  if (!api) co_return std::unexpected(std::move(api).error());
  auto list = co_await account::list_devices(*api, account);
  if (!list) co_return std::unexpected(std::move(list).error());
  co_return account::write_devices_json(*list);
}

asio::awaitable<state::Result<void>> revoke_device_command(AccountAccess access,
                                                           common::Uuid account,
                                                           common::Uuid device) {
  auto api = access.rest_client(account);
  if (!api) co_return std::unexpected(std::move(api).error());
  co_return co_await account::revoke_device(*api, device);
}

// The core, clock and access are held by reference across suspensions, so the caller must keep all
// three alive until the pass ends. dnd_schedule_task does so with its own strong pointer and
// parameters.
asio::awaitable<void> dnd_schedule_pass(ClientCore& core, const common::Clock& clock,
                                        const AccountAccess& access) {
  // The pass works on copies taken before its first suspension, so later changes in the core do
  // not affect the plan until the next pass.
  const std::int32_t offset = core.utc_offset_minutes();
  const std::vector<AccountNotifyPrefs> notifications = core.local_prefs().notifications;
  const std::vector<ScheduleAccount> accounts = core.running_accounts();
  const ScheduledDnd scheduled = core.upkeep().scheduled_dnd();
  std::vector<DndChange> changes =
      plan_dnd_pass({notifications, accounts, scheduled, offset}, clock);
  DndSeams seams;
  seams.rest_client = access.rest_client;
  // Capturing by reference is sound because the seams are used only while this coroutine's frame
  // is awaiting apply_dnd_changes.
  seams.queue_set_dnd = [&access](const common::Uuid& id, std::optional<common::Timestamp> until) {
    engine::cmd::SetDnd command{until};
    return access.send_command(id, std::move(command));
  };
  seams.applied = [&core](const DndChange& change) { core.upkeep().note_dnd_applied(change); };
  co_await apply_dnd_changes(std::move(changes), seams);
}

asio::awaitable<void> dnd_schedule_task(std::weak_ptr<ClientCore> core, const common::Clock& clock,
                                        AccountAccess access) {
  // Shared with the timer, whose firing may still run while a cancelled wait is dropped.
  auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
  {
    // The strong reference is confined to this block; kept through the loop, it would stop the
    // core from ever being destroyed while the task waits.
    std::shared_ptr<ClientCore> held = core.lock();
    if (!held) co_return;
    // The core going away ends the task at once instead of at its next pass.
    held->upkeep().add_waker([weak = std::weak_ptr<engine::Doorbell>(bell)] {
      // The waker holds the bell weakly, so once the task has ended and the bell is gone, calling
      // it does nothing.
      if (auto b = weak.lock()) b->ring();
    });
  }
  for (;;) {
    // A timer made anew for each pass: passes come 60 s after the previous one ended.
    common::TimerHandle wait =
        clock.call_at(clock.monotonic() + kSchedulePeriod, [bell] { bell->ring(); });
    co_await bell->wait();
    // The core's waker may have ended the wait before the timer fired, so the handle is dropped
    // before the pass and the next round starts a new timer.
    wait.reset();
    // Locked only after the wait, and then held for the whole pass. A ring while the core still
    // exists simply runs a pass early.
    std::shared_ptr<ClientCore> held = core.lock();
    if (!held) co_return;
    co_await dnd_schedule_pass(*held, clock, access);
  }
}

}  // namespace talvenor::manager
