#include "bridge/event_sink.hpp"

#include "common/uuid.hpp"

namespace talvenor::bridge {

bool GatedPoster::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_->load()) return false;
  return inner_->post([closed = closed_, task = std::move(task)] {
    if (!closed->load()) task();
  });
}

void GatedPoster::close() {
  std::lock_guard lock(mutex_);
  closed_->store(true);
}

EventSink make_event_sink(std::shared_ptr<MainThreadPoster> poster, EventSurface& surface) {
  return [poster = std::move(poster), &surface](views::CoreEvent event) {
    // A failed post means the loop is gone and nobody is left to show the event.
    (void)poster->post([&surface, e = std::move(event)] { forward_on_main_thread(surface, e); });
  };
}

Note note_of(const views::MessageNotification& n) {
  Note out;
  out.account_id = common::to_string(n.account_id);
  out.channel_id = common::to_string(n.channel_id);
  out.seq = n.seq;
  out.thread_root_seq = n.thread_root_seq;
  out.company = n.company_name;
  out.channel = n.channel_label;
  out.author = n.author.name;
  out.body = n.body;
  out.sound = n.sound;
  out.reminder = n.reminder;
  return out;
}

void forward_on_main_thread(EventSurface& surface, const views::CoreEvent& event) {
  using namespace views::event;
  if (const auto* n = std::get_if<Notify>(&event.value)) {
    surface.show_message_notification(note_of(n->notification));
    return;
  }
  // The badge is set before the page hears of the change, also when the count is unchanged.
  if (const auto* a = std::get_if<AccountsChanged>(&event.value)) {
    surface.set_unread_badge(a->accounts.total.mentions);
  } else if (const auto* t = std::get_if<AllChanged>(&event.value)) {
    surface.set_unread_badge(t->total.mentions);
  }
  std::string payload;
  if (views::core_event_payload(event, payload))
    surface.emit_to_all("core://event", std::move(payload));
}

}  // namespace talvenor::bridge
