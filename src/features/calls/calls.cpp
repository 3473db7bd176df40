/*
 * Starting a call first gathers what can fail (channel kind, account, meeting server, access
 * token, meeting token), then posts the card and, in a dm or group, has the runtime ring.
 * Answering, declining and cancelling wrap their ids in an engine command and hand it to one
 * shared helper that finds the account's runtime. Failures travel back as the error half of the
 * result, except a failed ring, which is logged and leaves the call started.
 */
#include "features/calls/calls.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/time.hpp"
#include "engine/commands.hpp"
#include "features/calls/integrations.hpp"
#include "features/channels/lookups.hpp"
#include "features/messages/commands.hpp"

namespace talvenor::features::calls {

using state::CoreError;

CallTask<std::string> linked_access_token(const manager::ClientCore& core,
                                          const common::Uuid& account) {
  // The runtime handle is moved into this coroutine's own frame, so it stays alive while
  // valid_access_token is suspended. Both parameters are references, so the caller must keep the
  // core and the id alive until the result arrives, as core_start_call does by awaiting at once.
  auto tokens = core.account_runtime_handle(account);
  if (!tokens) co_return std::unexpected(std::move(tokens).error());
  auto holder = std::move(*tokens);
  co_return co_await holder->valid_access_token();
}

namespace {

// The runtime's answer to a ring; a stopped runtime is RuntimeStopped.
CallTask<void> ring(engine::CommandSender& commands, std::string url, common::Uuid channel,
                    common::Uuid call) {
  auto reply = common::make_oneshot<state::Result<void>>();
  engine::EngineCommand command = engine::cmd::Ring{std::move(url), channel, call,
                                                    std::move(reply.first)};
  // The runtime can turn out to be gone in two ways: the queue refuses the command, or it takes it
  // and the reply channel yields nothing. Both become the same error.
  const bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(CoreError::runtime_stopped());
  auto answer = co_await reply.second.async_receive(boost::asio::use_awaitable);
  if (!answer) co_return std::unexpected(CoreError::runtime_stopped());
  co_return std::move(*answer);
}

}  // namespace

// Until the meeting token has arrived nothing is posted to the channel, so an earlier failure
// leaves no card behind.
CallTask<CallStartedView> core_start_call(std::shared_ptr<manager::ClientCore> core,
                                          common::Uuid account, common::Uuid channel) {
  auto kind = channels::find_channel(*core, account, channel);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  auto record = core->find_active_account(account);
  if (!record) co_return std::unexpected(std::move(record).error());
  const std::string issuer = record->environment.issuer.url;
  auto linked = integrations_for_account(*core, account);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  std::shared_ptr<Integrations> services = std::move(*linked);
  if (!services->meet) co_return std::unexpected(CoreError::invalid(kNoMeetServer));
  auto access = co_await linked_access_token(*core, account);
  if (!access) co_return std::unexpected(std::move(access).error());
  auto token = co_await services->meet->meeting_token(std::move(*access), issuer, std::nullopt);
  if (!token) co_return std::unexpected(std::move(token).error());
  // Looked up after the two awaits, not before, so the card is posted with the account as it
  // stands now.
  auto handle = core->lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());

  messages::Draft draft;
  draft.cards.emplace_back(model::CallCard{token->url, common::now_micros()});
  // Copied out before the handle is moved into submit_draft, because ringing needs the queue
  // afterwards.
  auto commands = handle->commands;
  auto posted = co_await messages::submit_draft(std::move(*handle), channel, std::move(draft));
  if (!posted) co_return std::unexpected(std::move(posted).error());

  // The call id is made here and is not part of the card; the ring carries it. The moderator link
  // goes to the caller alone, while the card and the ring get the plain one.
  CallStartedView view{account, channel, common::new_uuid_v7(), token->url, token->moderator_url,
                       false};
  if (*kind == model::ChannelKind::Dm || *kind == model::ChannelKind::Group) {
    auto rung = co_await ring(commands, token->url, channel, view.call_id);
    // The card is already announced: a stopped runtime only means no one is rung, and a retry
    // would post a second card.
    if (rung) {
      view.ringing = true;
    } else {
      common::log_event(common::LogLevel::Info, "calls", "call not ringing",
                        {{"error", state::fmt_core_error(rung.error())}});
    }
  }
  co_return view;
}

namespace {

// The references stay valid because the three callers await this at once while their own frames
// hold the core and the id.
CallTask<void> signal_call(const manager::ClientCore& core, const common::Uuid& account,
                           engine::EngineCommand command) {
  auto handle = core.lookup_account(account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return co_await engine::send_command(handle->commands, std::move(command));
}

}  // namespace

CallTask<void> core_answer_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                common::Uuid channel, common::Uuid call) {
  // Channel and call have the same type, so swapping them would still compile; the channel goes
  // first.
  engine::EngineCommand command = engine::cmd::AnswerCall{channel, call};
  co_return co_await signal_call(*core, account, std::move(command));
}

CallTask<void> core_decline_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 common::Uuid channel, common::Uuid call,
                                 std::optional<std::string> reply) {
  engine::EngineCommand command = engine::cmd::DeclineCall{std::move(reply), channel, call};
  co_return co_await signal_call(*core, account, std::move(command));
}

CallTask<void> core_cancel_call(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                common::Uuid channel, common::Uuid call) {
  engine::EngineCommand command = engine::cmd::CancelCall{channel, call};
  co_return co_await signal_call(*core, account, std::move(command));
}

}  // namespace talvenor::features::calls
