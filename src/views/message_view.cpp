/*
 * Builds small message views from a stored message or a queued send, plus a render context that
 * knows one person, the signed-in user. The context is filled first, under the account state's
 * shared lock, with a copy of that user; the two builders then read nothing but their arguments
 * and take no lock. Other authors keep the id, kind and name that the message itself carries.
 */
#include "views/message_view.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace talvenor::views {

RenderContext render_context_for_account(const state::SharedAccountState& state) {
  std::shared_lock lock(state.lock);
  RenderContext context;
  if (state.value.me) context.me = state.value.me->user;
  return context;
}

MessageView message_view(const model::Message& message, const RenderContext& context) {
  MessageView view;
  view.key = fmt::format("{}", message.client_msg_id.value_or(message.id));
  view.channel_id = message.channel;
  view.seq = message.seq;
  view.created_at = message.created_at;
  view.author.id = message.author_id;
  view.author.kind = message.author_kind;
  if (message.author_name) view.author.name = *message.author_name;
  // The kind is tested besides the id, so a message from another kind of author is not marked as
  // one's own.
  if (context.me && message.author_kind == model::AuthorKind::User &&
      context.me->id == message.author_id) {
    view.author.is_me = true;
    view.author.name = context.me->display_name;
    view.author.guest = context.me->role == model::Role::Guest;
    view.author.avatar_url = context.me->avatar_url;
  }
  return view;
}

std::optional<MessageView> outbox_message_view(const store::OutboxRow& row,
                                               const RenderContext& context) {
  if (!std::holds_alternative<store::OutboxSend>(row.payload)) return std::nullopt;
  MessageView view;
  view.key = fmt::format("{}", row.id);
  view.channel_id = row.channel;
  view.created_at = row.created_at;
  view.author.is_me = true;
  view.author.kind = model::AuthorKind::User;
  // Without a signed-in user the view is still marked as one's own, with the name left at its
  // default.
  if (context.me) {
    view.author.id = context.me->id;
    view.author.name = context.me->display_name;
    view.author.guest = context.me->role == model::Role::Guest;
    view.author.avatar_url = context.me->avatar_url;
  }
  return view;
}

}  // namespace talvenor::views
