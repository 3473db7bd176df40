#pragma once
// One handler per engine command. Each works on the engine alone: it validates, changes the
// memory state first and then persists it with one store batch, and leaves what must happen next
// in the engine's outputs. A failed batch keeps the memory change and returns the store's error.
// Only Send, Mutate and Ring report errors to their sender; the other handlers' errors are
// dropped by the dispatch.
//
//   auto key = handle_send(e, std::move(command), e.now());
//   auto outputs = take_outputs(e);
//
// Thread rules: the connection task alone calls them, on the engine it owns; the account state's
// lock is taken for short spans and never across a store call.

#include <string>

#include "engine/commands.hpp"
#include "engine/engine.hpp"

namespace talvenor::engine {

// The most thread drafts a channel keeps; the oldest goes first.
inline constexpr std::size_t kMaxThreadDrafts = 20;
// How long a call this user rings waits for an answer.
inline constexpr auto kRingTimeout = std::chrono::seconds(45);
// The longest reply text of a declined call, in characters.
inline constexpr std::size_t kDeclineReplyChars = 200;
// The epoch resend's minimum window, which the prune command keeps as well.
inline constexpr std::int64_t kPruneKeepMicros = 900000000;

CoreResult<Uuid> handle_send(Engine& e, cmd::Send c, Instant now);
CoreResult<void> handle_mutate(Engine& e, cmd::Mutate c, Instant now);
CoreResult<void> handle_retry(Engine& e, const cmd::Retry& c, Instant now);
CoreResult<void> handle_discard(Engine& e, const cmd::Discard& c, Instant now);
CoreResult<void> handle_send_now(Engine& e, const cmd::SendNow& c, Instant now);
CoreResult<void> handle_prune(Engine& e, const cmd::Prune& c, Instant now);

CoreResult<void> handle_set_active_channel(Engine& e, const cmd::SetActiveChannel& c, Instant now);
CoreResult<void> handle_mark_read(Engine& e, const cmd::MarkRead& c, Instant now);
CoreResult<void> handle_mark_unread(Engine& e, const cmd::MarkUnread& c, Instant now);
CoreResult<void> handle_mark_thread_read(Engine& e, const cmd::MarkThreadRead& c, Instant now);
CoreResult<void> handle_typing(Engine& e, const cmd::Typing& c, Instant now);
CoreResult<void> handle_set_saved(Engine& e, const cmd::SetSaved& c, Instant now);
CoreResult<void> handle_set_membership(Engine& e, const cmd::SetMembership& c, Instant now);
CoreResult<void> handle_channel_updated(Engine& e, const cmd::ChannelUpdated& c, Instant now);
CoreResult<void> handle_set_draft(Engine& e, const cmd::SetDraft& c, Instant now);
CoreResult<void> handle_set_thread_draft(Engine& e, const cmd::SetThreadDraft& c, Instant now);
CoreResult<void> handle_leave_channel(Engine& e, const cmd::LeaveChannel& c, Instant now);
CoreResult<void> handle_forget_channel(Engine& e, const cmd::ForgetChannel& c, Instant now);

CoreResult<void> handle_set_watched(Engine& e, cmd::SetWatched c, Instant now);
CoreResult<void> handle_load_images(Engine& e, const cmd::LoadImages& c, Instant now);
CoreResult<void> handle_load_avatars(Engine& e, const cmd::LoadAvatars& c, Instant now);
CoreResult<void> handle_set_status(Engine& e, const cmd::SetStatus& c, Instant now);
CoreResult<void> handle_set_dnd(Engine& e, const cmd::SetDnd& c, Instant now);
CoreResult<void> handle_ring(Engine& e, const cmd::Ring& c, Instant now);
CoreResult<void> handle_answer_call(Engine& e, const cmd::AnswerCall& c, Instant now);
CoreResult<void> handle_decline_call(Engine& e, const cmd::DeclineCall& c, Instant now);
CoreResult<void> handle_cancel_call(Engine& e, const cmd::CancelCall& c, Instant now);

// One store batch; the store's failure as the core's error.
CoreResult<void> store_batch(Engine& e, std::vector<store::StoreWrite> batch);
CoreResult<void> store_one(Engine& e, store::StoreWrite write);
// Keeps only the newest read receipt per channel and thread among the meta's pending reads.
void queue_read_receipt(Engine& e, protocol::Read receipt);

// A reply text trimmed and cut to its first `max_chars` characters (never inside a UTF-8
// sequence); nothing when it is empty.
std::optional<std::string> cut_reply_text(std::string_view text, std::size_t max_chars);

}  // namespace talvenor::engine
