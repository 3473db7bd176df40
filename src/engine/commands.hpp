#pragma once
// Everything the rest of the core asks of an account runtime travels as one EngineCommand over the
// runtime's command queue (256 entries). Commands with an answer carry the sending end of a
// one-shot channel; the runtime answers it, or drops it unanswered when it ends, which the sender
// sees as "account runtime stopped".
//
//   auto key = co_await request<Uuid>(handle.commands, [&](auto reply) {
//     return cmd::Send{..., std::move(reply)};
//   });
//
// Thread rules: senders may run on any thread or strand; the runtime alone receives.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/oneshot.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "model/attachment.hpp"
#include "model/channel.hpp"
#include "model/user.hpp"
#include "state/core_error.hpp"
#include "store/records.hpp"
#include "engine/queue.hpp"

namespace talvenor::engine {

using common::Timestamp;
using common::Uuid;
using state::CoreError;
template <class T>
using CoreResult = state::Result<T>;

inline constexpr std::size_t kCommandQueueSize = 256;

// A card of an outgoing draft: a call or an event, which becomes an attachment of the same kind.
using DraftCard = std::variant<model::CallCard, model::EventCard>;
// A Drive file of an outgoing draft; it becomes a file attachment with the same fields.
using FileRef = model::DriveFile;

template <class T>
using Reply = common::OneshotSender<T>;
// Sent after the handler ran, whatever its outcome; carries nothing.
using Done = common::OneshotSender<std::monostate>;

struct MembershipSettings {
  std::optional<std::string> section;
  model::NotifyLevel notify = model::NotifyLevel::All;
  bool muted = false;
  bool hidden = false;
};

// SetSaved's three states: remove; save without reminder; save with a reminder.
struct Unsave {};
struct Save {
  std::optional<Timestamp> remind_at;
};
using SaveChange = std::variant<Unsave, Save>;

namespace cmd {
struct Send {
  std::optional<std::uint64_t> thread_root_seq;
  std::optional<Timestamp> send_at;
  std::string body;
  std::vector<DraftCard> cards;
  std::vector<FileRef> files;
  Uuid channel;
  Reply<CoreResult<Uuid>> reply;
};
struct Mutate {
  store::OutboxPayload payload;  // Edit, Delete or Reaction
  Uuid channel;
  Reply<CoreResult<void>> reply;
};
struct Retry {
  Uuid key;
};
struct Discard {
  Uuid key;
};
struct SetActiveChannel {
  std::optional<Uuid> channel;
};
struct MarkRead {
  Uuid channel;
  std::uint64_t seq = 0;
};
struct Typing {
  std::optional<std::uint64_t> thread_root_seq;
  Uuid channel;
};
struct FetchHistory {
  Uuid channel;
  std::uint64_t before_seq = 0;
};
struct FetchThread {
  Uuid channel;
  std::uint64_t root_seq = 0;
};
struct SetWatched {
  std::vector<Uuid> users;
};
struct LoadImages {
  std::vector<std::string> urls;
};
struct LoadAvatars {
  std::vector<std::pair<Uuid, std::string>> avatars;
};
struct MarkThreadRead {
  Uuid channel;
  std::uint64_t root_seq = 0;
  std::uint64_t seq = 0;
};
struct SetSaved {
  SaveChange save;
  Uuid channel;
  std::uint64_t seq = 0;
};
struct SetMembership {
  MembershipSettings settings;
  Uuid channel;
};
struct ChannelUpdated {
  model::Channel channel;
  Done done;
  // The user's membership as the service answered it, applied with the channel when given.
  std::optional<model::Membership> membership;
};
struct MarkUnread {
  Uuid channel;
  std::uint64_t seq = 0;
};
struct SetDraft {
  std::optional<std::string> text;
  Uuid channel;
};
struct SetThreadDraft {
  std::optional<std::string> text;
  Uuid channel;
  std::uint64_t root_seq = 0;
};
struct SendNow {
  Uuid key;
};
struct LeaveChannel {
  Uuid channel;
  Done done;
};
struct ForgetChannel {
  Uuid channel;
};
struct SetStatus {
  std::optional<model::UserStatus> status;  // none clears the status
};
struct SetDnd {
  std::optional<Timestamp> until;
};
struct Ring {
  std::string url;
  Uuid channel;
  Uuid call;
  Reply<CoreResult<void>> reply;
};
struct AnswerCall {
  Uuid channel;
  Uuid call;
};
struct DeclineCall {
  std::optional<std::string> reply_text;
  Uuid channel;
  Uuid call;
};
struct CancelCall {
  Uuid channel;
  Uuid call;
};
struct SetActive {
  bool active = false;
};
struct NetworkChanged {};
struct Reconnect {};
struct Prune {
  Timestamp before;
};
struct Stop {
  Done done;
};
}  // namespace cmd

using EngineCommand =
    std::variant<cmd::Send, cmd::Mutate, cmd::Retry, cmd::Discard, cmd::SetActiveChannel,
                 cmd::MarkRead, cmd::Typing, cmd::FetchHistory, cmd::FetchThread, cmd::SetWatched,
                 cmd::LoadImages, cmd::LoadAvatars, cmd::MarkThreadRead, cmd::SetSaved,
                 cmd::SetMembership, cmd::ChannelUpdated, cmd::MarkUnread, cmd::SetDraft,
                 cmd::SetThreadDraft, cmd::SendNow, cmd::LeaveChannel, cmd::ForgetChannel,
                 cmd::SetStatus, cmd::SetDnd, cmd::Ring, cmd::AnswerCall, cmd::DeclineCall,
                 cmd::CancelCall, cmd::SetActive, cmd::NetworkChanged, cmd::Reconnect, cmd::Prune,
                 cmd::Stop>;
static_assert(std::variant_size_v<EngineCommand> == 33);

using CommandSender = QueueSender<EngineCommand>;

// The try send: only when a slot is free and the runtime runs; otherwise dropped silently.
inline bool try_send_command(CommandSender& commands, EngineCommand command) {
  return commands.try_send(std::move(command));
}

// The waiting send: waits for a free slot; a runtime that has ended gives "account runtime stopped".
inline asio::awaitable<CoreResult<void>> send_command(CommandSender& commands,
                                                      EngineCommand command) {
  bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(CoreError::runtime_stopped());
  co_return CoreResult<void>{};
}

// A waiting send of a command with a reply, then the wait for the reply. `make` builds the
// command from the reply sender. T is the command's result (CoreResult<T> replies) .
template <class T, class Make>
asio::awaitable<CoreResult<T>> request(CommandSender& commands, Make make) {
  // No structured bindings in coroutines: GCC 12 destroys their objects twice.
  auto channel = common::make_oneshot<CoreResult<T>>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  // Commands are built before the co_await: GCC 12 destroys some temporaries of a co_await
  // expression twice.
  EngineCommand command(make(std::move(tx)));
  bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(CoreError::runtime_stopped());
  auto answer = co_await rx.async_receive(asio::use_awaitable);
  if (!answer) co_return std::unexpected(CoreError::runtime_stopped());
  co_return std::move(*answer);
}

// A waiting send of a command with a done signal, then the wait for it. A runtime that stopped
// before the signal gives "account runtime stopped".
template <class Make>
asio::awaitable<CoreResult<void>> request_done(CommandSender& commands, Make make) {
  auto channel = common::make_oneshot<std::monostate>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  // Commands are built before the co_await: GCC 12 destroys some temporaries of a co_await
  // expression twice.
  EngineCommand command(make(std::move(tx)));
  bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(CoreError::runtime_stopped());
  auto answer = co_await rx.async_receive(asio::use_awaitable);
  if (!answer) co_return std::unexpected(CoreError::runtime_stopped());
  co_return CoreResult<void>{};
}

// Asks the runtime to stop and returns once its task has ended (or had already ended).
inline asio::awaitable<void> stop_runtime(CommandSender& commands) {
  auto channel = common::make_oneshot<std::monostate>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  EngineCommand command(cmd::Stop{std::move(tx)});
  bool queued = co_await commands.send(std::move(command));
  if (!queued) co_return;
  (void)co_await rx.async_receive(asio::use_awaitable);
}

}  // namespace talvenor::engine
