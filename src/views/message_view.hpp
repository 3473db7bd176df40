#pragma once
// The message views the runtime builds for its messagesChanged events, over a small render context
// taken from the account state. An outbox row shows as a pending view (no seq) until the service
// stores the message.
//
//   auto context = render_context_for_account(*state);
//   if (auto view = outbox_message_view(row, context)) upserted.push_back(*view);
//
// Plain values: build them on any thread; render_context_for_account takes the state's read lock.

#include <optional>

#include "model/message.hpp"
#include "model/user.hpp"
#include "state/account_state.hpp"
#include "store/records.hpp"
#include "views/core_event.hpp"

namespace talvenor::views {

struct RenderContext {
  std::optional<model::User> me;
};

RenderContext render_context_for_account(const state::SharedAccountState& state);

// The view of a stored message. A message sent from this device keys its view by its client
// message id, so that it takes the place of the pending view of its outbox row.
MessageView message_view(const model::Message& message, const RenderContext& context);

// The pending view of a Send row; nothing for edits, deletions and reactions, which change a
// message that has its own view.
std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& context);

}  // namespace talvenor::views
