#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "common/markdown/outgoing.hpp"
#include "common/validation.hpp"
#include "engine/doorbell.hpp"
#include "features/messages/commands.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::messages {
namespace {

// A second look at an account that was not usable: gone (or its lease over), a managed guest
// whose runtime is on its way online, or simply signed out.
NotUsable recheck_account(const manager::ClientCore& core, const common::Uuid& account) {
  bool guest_connecting = false;
  const bool listed = core.visit_entry(account, [&](const manager::AccountEntry& e) {
    if (!e.record.managed_guest) return;
    std::shared_lock lock(e.runtime_state->lock);
    const auto s = e.runtime_state->value.connection;
    guest_connecting = s == state::ConnectionState::Connecting ||
                       s == state::ConnectionState::Syncing || s == state::ConnectionState::Online;
  });
  if (!listed) return NotUsable::UnknownAccount;
  if (guest_connecting) return NotUsable::Wait;
  return NotUsable::SignInRequired;
}

}  // namespace

Task<void> wait_until_usable(const UsableSeams& seams, const common::Clock& clock) {
  const auto deadline = clock.monotonic() + kGuestWait;
  // Shared with the timer, whose firing may still run after a wait has ended.
  auto bell = std::make_shared<engine::Doorbell>(co_await asio::this_coro::executor);
  for (;;) {
    auto usable = seams.usable();
    if (usable) co_return usable;
    if (usable.error().kind != state::CoreError::Kind::SignInRequired) co_return usable;
    switch (seams.recheck()) {
      case NotUsable::UnknownAccount:
        co_return std::unexpected(state::CoreError::unknown_account());
      case NotUsable::SignInRequired:
        co_return usable;
      case NotUsable::Wait:
        break;
    }
    const auto now = clock.monotonic();
    if (now >= deadline)
      co_return std::unexpected(state::CoreError::invalid("guest_connection_pending"));
    const auto wake = std::min(now + kGuestRetry, deadline);
    common::TimerHandle wait = clock.call_at(wake, [bell] { bell->ring(); });
    co_await bell->wait();
  }
}

Task<common::Uuid> core_send(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                             common::Uuid channel, Draft draft, const common::Clock& clock) {
  if (auto rewritten = common::transform_outgoing_mentions(draft.body))
    draft.body = std::move(*rewritten);
  UsableSeams seams;
  seams.usable = [core, account]() -> state::Result<void> {
    auto found = core->lookup_account(account);
    if (!found) return std::unexpected(std::move(found).error());
    return {};
  };
  seams.recheck = [core, account] { return recheck_account(*core, account); };
  auto usable = co_await wait_until_usable(seams, clock);
  if (!usable) co_return std::unexpected(std::move(usable).error());
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return co_await submit_draft(std::move(*handle), channel, std::move(draft));
}

Task<void> core_edit(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                     common::Uuid channel, std::uint64_t seq, std::string body) {
  if (auto rewritten = common::transform_outgoing_mentions(body)) body = std::move(*rewritten);
  // Unlike a new message's, an edited body is sent as it is, trailing white space included.
  if (auto ok = common::validate_body(body, 0); !ok)
    co_return std::unexpected(state::CoreError::invalid(common::fmt_validation_error(ok.error())));
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // Named first: GCC 12 frees some temporaries of a co_await expression too early.
  store::OutboxPayload payload = store::OutboxEdit{seq, std::move(body), std::nullopt};
  co_return co_await submit_mutation(std::move(*handle), channel, std::move(payload));
}

}  // namespace talvenor::features::messages
