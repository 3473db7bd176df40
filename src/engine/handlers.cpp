/*
 * Turns one engine command into changes on the engine and then into outputs. Stop and Reconnect
 * are answered at once with a close request; the other commands go through run_handler, which
 * picks a branch by the command's type and calls its handler, asks for a fetch or sets a flag.
 * What the handler left in the engine's outputs is then taken and either encoded through the
 * writer or, without one, performed directly. A handler's error empties the outputs before that
 * step, so nothing of a failed command goes out.
 */
#include "engine/handlers.hpp"

#include "common/log.hpp"
#include "engine/connection.hpp"

namespace talvenor::engine {

namespace {

// A handler's outputs stand only when it succeeded.
template <class T>
void drop_outputs_on_error(Engine& e, const CoreResult<T>& result) {
  // The whole list goes, not just what this handler added. Changes the handler already made in
  // memory stay as they are.
  if (!result) e.outputs.clear();
}

// Every command but the connection controls: its handler, and its reply where it has one.
void run_handler(Engine& e, EngineCommand& command, Instant now) {
  // The branches are chosen at compile time, so each may use members that only its own command
  // type has, such as reply or done. The command is visited by reference, which lets a branch move
  // parts out of it.
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Send>) {
          // The reply has to leave the command first: the next line moves the whole command into
          // the handler, and the reply would go with it.
          auto reply = std::move(c.reply);
          auto key = handle_send(e, std::move(c), now);
          drop_outputs_on_error(e, key);
          reply.send(std::move(key));
        } else if constexpr (std::is_same_v<T, cmd::Mutate>) {
          auto reply = std::move(c.reply);
          auto done = handle_mutate(e, std::move(c), now);
          drop_outputs_on_error(e, done);
          reply.send(std::move(done));
        } else if constexpr (std::is_same_v<T, cmd::Ring>) {
          // Ring goes to its handler by const reference, so its reply stays in the command and can
          // be used afterwards.
          auto done = handle_ring(e, c, now);
          drop_outputs_on_error(e, done);
          c.reply.send(std::move(done));
        } else if constexpr (std::is_same_v<T, cmd::ChannelUpdated>) {
          drop_outputs_on_error(e, handle_channel_updated(e, c, now));
          // Sent after a failure too: it tells the waiter that the command has run, not that it
          // worked.
          c.done.send(std::monostate{});
        } else if constexpr (std::is_same_v<T, cmd::LeaveChannel>) {
          drop_outputs_on_error(e, handle_leave_channel(e, c, now));
          c.done.send(std::monostate{});
        } else if constexpr (std::is_same_v<T, cmd::Prune>) {
          if (auto done = handle_prune(e, c, now); !done) {
            common::log_event(common::LogLevel::Warn, "engine", "prune failed",
                              {{"account", account_text(e)},
                               {"error", state::fmt_core_error(done.error())}});
          }
          // Cleared after a success as well, so a prune leads to no output in either case.
          e.outputs.clear();
        } else if constexpr (std::is_same_v<T, cmd::FetchHistory>) {
          request_fetch(e, fetch::Before{c.channel, c.before_seq});
        } else if constexpr (std::is_same_v<T, cmd::FetchThread>) {
          request_fetch(e, fetch::Thread{c.channel, c.root_seq});
        } else if constexpr (std::is_same_v<T, cmd::SetActive>) {
          e.active = c.active;
          // Becoming active lifts a halt; becoming inactive leaves the halted flag as it was.
          if (c.active) e.halted = false;
        } else if constexpr (std::is_same_v<T, cmd::NetworkChanged>) {
          e.reconnect_now = true;
        } else if constexpr (std::is_same_v<T, cmd::Stop> || std::is_same_v<T, cmd::Reconnect>) {
          // Handled by dispatch_command before any handler runs.
        } else if constexpr (std::is_same_v<T, cmd::Retry>) {
          drop_outputs_on_error(e, handle_retry(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::Discard>) {
          drop_outputs_on_error(e, handle_discard(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetActiveChannel>) {
          drop_outputs_on_error(e, handle_set_active_channel(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::MarkRead>) {
          drop_outputs_on_error(e, handle_mark_read(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::Typing>) {
          drop_outputs_on_error(e, handle_typing(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetWatched>) {
          drop_outputs_on_error(e, handle_set_watched(e, std::move(c), now));
        } else if constexpr (std::is_same_v<T, cmd::LoadImages>) {
          drop_outputs_on_error(e, handle_load_images(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::LoadAvatars>) {
          drop_outputs_on_error(e, handle_load_avatars(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::MarkThreadRead>) {
          drop_outputs_on_error(e, handle_mark_thread_read(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetSaved>) {
          drop_outputs_on_error(e, handle_set_saved(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetMembership>) {
          drop_outputs_on_error(e, handle_set_membership(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::MarkUnread>) {
          drop_outputs_on_error(e, handle_mark_unread(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetDraft>) {
          drop_outputs_on_error(e, handle_set_draft(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetThreadDraft>) {
          drop_outputs_on_error(e, handle_set_thread_draft(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SendNow>) {
          drop_outputs_on_error(e, handle_send_now(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::ForgetChannel>) {
          drop_outputs_on_error(e, handle_forget_channel(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetStatus>) {
          drop_outputs_on_error(e, handle_set_status(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::SetDnd>) {
          drop_outputs_on_error(e, handle_set_dnd(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::AnswerCall>) {
          drop_outputs_on_error(e, handle_answer_call(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::DeclineCall>) {
          drop_outputs_on_error(e, handle_decline_call(e, c, now));
        } else if constexpr (std::is_same_v<T, cmd::CancelCall>) {
          drop_outputs_on_error(e, handle_cancel_call(e, c, now));
        } else {
          // The condition depends on T, so it fails only if this branch is instantiated, which
          // happens when a command type has no branch above. A new command therefore does not
          // compile until it is handled here.
          static_assert(sizeof(T) == 0, "every command has its handler");
        }
      },
      command);
}

}  // namespace

// The command comes by value because a coroutine keeps its parameters in its frame, where they
// outlive a suspension. The engine and the writer are held by reference and pointer, so the caller
// must keep both alive until the coroutine ends.
asio::awaitable<CloseRequest> dispatch_command(Engine& e, EngineCommand command,
                                               OutputRuntime* writer) {
  if (auto* stop = std::get_if<cmd::Stop>(&command)) {
    // Every waiter is answered when the task has ended, an earlier one included.
    e.stop_replies.push_back(std::move(stop->done));
    co_return CloseRequest{true, kCloseNormal};
  }
  if (std::holds_alternative<cmd::Reconnect>(command)) {
    // The same flag that NetworkChanged sets, but here the caller is also told to close the
    // connection, with the abnormal code where Stop uses the normal one.
    e.reconnect_now = true;
    co_return CloseRequest{true, kCloseAbnormal};
  }
  run_handler(e, command, e.now());
  // Taken into a local before the co_await below, so the encoding works on this command's outputs
  // and not on a list in the engine.
  auto outputs = take_outputs(e);
  if (writer) {
    // Encoding can itself end in a close request, which is handed to the caller unchanged.
    auto closing = co_await encode_client_frame(std::move(outputs), *writer);
    co_return closing;
  }
  perform_outputs(e, std::move(outputs));
  co_return CloseRequest{};
}

}  // namespace talvenor::engine
