/*
 * Points the engine at a new service address and turns due reminders of saved messages into
 * notifications. The reminder pass copies the due entries under the state lock, builds a
 * notification for each from the state and the store, and queues it in the engine's outputs. What
 * was shown is remembered in `e.meta.reminded`, which the next pass consults and which is written
 * to the store once at the end.
 */
#include "engine/moved.hpp"

#include <algorithm>
#include <mutex>

#include "common/log.hpp"
#include "engine/sequence.hpp"
#include "net/account_error.hpp"
#include "net/service_url.hpp"
#include "views/message_views.hpp"

namespace talvenor::engine {

void follow_move(Engine& e, std::string_view url) {
  auto parsed = net::validate_service_url(url);
  if (!parsed) {
    common::log_event(common::LogLevel::Warn, "engine", "moved to an invalid URL",
                      {{"account", account_text(e)},
                       {"error", net::fmt_account_error(parsed.error())}});
    return;
  }
  // The socket endpoint is built from the parsed URL first, because the URL itself is moved into
  // the API settings right after.
  e.config.service = WsEndpoint{parsed->host, parsed->port, parsed->https,
                                std::string(net::url_path(*parsed))};
  // Fetches from now on go to the new service, with the same session and HTTP client.
  e.api.service = std::move(*parsed);
}

void show_due_reminders(Engine& e, common::Timestamp now) {
  // Copies, so that the lock is not held while messages are loaded and rendered.
  std::vector<store::SavedEntry> due;
  {
    std::shared_lock lock(e.state->lock);
    for (const auto& s : e.state->value.saved) {
      if (!s.remind_at || *s.remind_at > now) continue;
      // The reminder time is part of the key, so a message whose reminder is moved from 9:00 to
      // 10:00 is shown again at 10:00.
      store::ShownReminder key{s.channel, s.seq, *s.remind_at};
      if (std::find(e.meta.reminded.begin(), e.meta.reminded.end(), key) != e.meta.reminded.end()) {
        continue;
      }
      due.push_back(s);
    }
  }
  if (due.empty()) return;
  for (const auto& s : due) {
    std::optional<store::ChannelRecord> record;
    std::string label;
    {
      std::shared_lock lock(e.state->lock);
      auto& channels = e.state->value.channels;
      if (auto it = channels.find(s.channel); it != channels.end()) {
        record = it->second;
        label = views::channel_label(it->second, e.state->value);
      }
    }
    // The copy kept with the saved entry is preferred, and the store is asked only when there is
    // none. If that load fails or finds nothing, the reminder is still shown, with a system author
    // and no body set.
    std::optional<model::Message> message = s.message;
    if (!message) {
      auto loaded = e.store->load_message(s.channel, s.seq);
      if (loaded && *loaded) message = std::move(**loaded);
    }
    MessageNotification n;
    n.account_id = e.account_id;
    n.company_name = e.meta.me ? e.meta.me->company.name : "";
    n.channel_label = std::move(label);
    n.channel_id = s.channel;
    n.seq = s.seq;
    if (message) {
      std::vector<Uuid> ids;
      views::collect_message_user_ids(*message, ids);
      auto ctx = views::render_context_for_account(*e.state, record ? &*record : nullptr, ids);
      n.thread_root_seq = message->thread_root_seq;
      n.author = views::person_view(ctx, message->author_id, message->author_kind,
                                    message->author_name);
      n.body = views::message_preview_text(message->body, ctx);
    } else {
      auto ctx = views::render_context_for_account(*e.state, nullptr, {});
      n.author = views::person_view(ctx, Uuid{}, model::AuthorKind::System, std::nullopt);
    }
    n.mentions_me = n.sound = n.reminder = true;
    e.outputs.emplace_back(out::Notify{std::move(n)});
    e.meta.reminded.emplace_back(s.channel, s.seq, *s.remind_at);
  }
  {
    std::shared_lock lock(e.state->lock);
    const auto& saved = e.state->value.saved;
    // Forgets reminders whose message is no longer saved. Only channel and seq are compared, so
    // keys with earlier times stay as long as the message is saved. This runs only in a pass that
    // showed something, because the function returns early otherwise.
    std::erase_if(e.meta.reminded, [&](const store::ShownReminder& r) {
      return std::none_of(saved.begin(), saved.end(), [&](const store::SavedEntry& s) {
        return s.channel == std::get<0>(r) && s.seq == std::get<1>(r);
      });
    });
  }
  std::vector<store::StoreWrite> writes;
  writes.push_back(store::put_account_meta(e.meta));
  if (auto done = e.store->apply_writes(std::move(writes)); !done) {
    common::log_event(common::LogLevel::Warn, "engine", "could not keep the shown reminders",
                      {{"account", account_text(e)},
                       {"error", store::store_error_text(done.error())}});
  }
}

}  // namespace talvenor::engine
