/*
 * Turns actions on messages, drafts and read marks into commands for an account's engine. The
 * core_ functions look up the account's runtime handle and take one of two routes: deletes and
 * reactions go through submit_mutation, which waits for the engine's reply, while the others go
 * through queue, which does not. submit_draft also waits for a reply, but is given the handle by
 * its caller. Input checks run before the lookup, so a bad emoji is reported even for an unknown
 * account.
 */
#include "features/messages/commands.hpp"

#include "common/unicode.hpp"
#include "common/validation.hpp"
#include "manager/client_core.hpp"

namespace talvenor::features::messages {
namespace {

// The runtime handle of a running account, or the lookup's error.
state::Result<engine::RuntimeHandle> runtime_of(const manager::ClientCore& core,
                                                const common::Uuid& account) {
  return core.lookup_account(account);
}

// A command without a reply: done once the account's queue has taken it.
Task<void> queue(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                 engine::EngineCommand command) {
  auto handle = runtime_of(*core, account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return co_await engine::send_command(handle->commands, std::move(command));
}

state::CoreError invalid(const common::ValidationError& e) {
  return state::CoreError::invalid(common::fmt_validation_error(e));
}

}  // namespace

// The lambda captures by reference, which holds because draft and channel live in this coroutine's
// frame until the reply arrives. It moves draft's parts out, so it can build the command just
// once.
Task<common::Uuid> submit_draft(engine::RuntimeHandle handle, common::Uuid channel, Draft draft) {
  co_return co_await engine::request<common::Uuid>(
      handle.commands, [&](engine::Reply<state::Result<common::Uuid>> reply) {
        return engine::cmd::Send{draft.thread_root_seq, draft.send_at, std::move(draft.body),
                                 std::move(draft.cards), std::move(draft.files), channel,
                                 std::move(reply)};
      });
}

// The payload alone says what kind of change is made, so deletes and reactions share this function
// and wait for the reply in the same way.
Task<void> submit_mutation(engine::RuntimeHandle handle, common::Uuid channel,
                           store::OutboxPayload payload) {
  co_return co_await engine::request<void>(
      handle.commands, [&](engine::Reply<state::Result<void>> reply) {
        return engine::cmd::Mutate{std::move(payload), channel, std::move(reply)};
      });
}

Task<void> core_delete(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                       common::Uuid channel, std::uint64_t seq) {
  auto handle = runtime_of(*core, account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // Named first: GCC 12 frees some temporaries of a co_await expression too early.
  store::OutboxPayload payload = store::OutboxDelete{seq};
  co_return co_await submit_mutation(std::move(*handle), channel, std::move(payload));
}

Task<void> core_react(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                      common::Uuid channel, std::uint64_t seq, std::string emoji, bool add) {
  // Must come before emoji is moved into the payload; after that the string's content is
  // unspecified.
  if (auto ok = common::validate_emoji(emoji); !ok) co_return std::unexpected(invalid(ok.error()));
  auto handle = runtime_of(*core, account);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  // add travels inside the payload, so both of its values take this one path.
  store::OutboxPayload payload = store::OutboxReaction{seq, std::move(emoji), add};
  co_return co_await submit_mutation(std::move(*handle), channel, std::move(payload));
}

Task<void> core_retry(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                      common::Uuid key) {
  // Built under a name before the await, like the payload in core_delete; the other queued
  // commands keep to this pattern. The key is not checked here, so success does not show that it
  // exists.
  engine::EngineCommand command = engine::cmd::Retry{key};
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_discard(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                        common::Uuid key) {
  engine::EngineCommand command = engine::cmd::Discard{key};
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_send_now(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                         common::Uuid key) {
  engine::EngineCommand command = engine::cmd::SendNow{key};
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_set_draft(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                          common::Uuid channel, std::string text,
                          std::optional<std::uint64_t> thread_root) {
  // Measured as received: a long run of spaces is refused, not cleared.
  if (text.size() > common::kMaxBodyBytes)
    co_return std::unexpected(state::CoreError::invalid("draft too long"));
  // None stands for a cleared draft. "  hi" is kept with both spaces, while a few spaces alone
  // become none; a length of exactly kMaxBodyBytes is still accepted.
  std::optional<std::string> draft;
  // Kept untrimmed: leading spaces before a word are the user's.
  if (!common::trim_white_space(text).empty()) draft = std::move(text);
  // Both arms are wrapped in EngineCommand because the conditional operator needs a common type
  // and the two commands are separate types. thread_root is tested for presence, so a root of 0
  // would still make a thread draft.
  engine::EngineCommand command =
      thread_root ? engine::EngineCommand(engine::cmd::SetThreadDraft{std::move(draft), channel,
                                                                      *thread_root})
                  : engine::EngineCommand(engine::cmd::SetDraft{std::move(draft), channel});
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_mark_read(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                          common::Uuid channel, std::uint64_t seq) {
  engine::EngineCommand command = engine::cmd::MarkRead{channel, seq};
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_mark_unread(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                            common::Uuid channel, std::uint64_t seq) {
  engine::EngineCommand command = engine::cmd::MarkUnread{channel, seq};
  co_return co_await queue(std::move(core), account, std::move(command));
}

Task<void> core_mark_thread_read(std::shared_ptr<manager::ClientCore> core, common::Uuid account,
                                 common::Uuid channel, std::uint64_t root_seq, std::uint64_t seq) {
  // The fields are filled by position and both numbers have the same type, so swapping root_seq
  // and seq would compile and mark the wrong thread.
  engine::EngineCommand command = engine::cmd::MarkThreadRead{channel, root_seq, seq};
  co_return co_await queue(std::move(core), account, std::move(command));
}

}  // namespace talvenor::features::messages
