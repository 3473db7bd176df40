#pragma once
// The core's event sink: every CoreEvent becomes its own task on the main thread, where it sets
// the unread badge, shows a desktop notification or reaches the page as "core://event". No
// event is batched or dropped on the way, unless the main loop is gone.
//
//   EventSink sink = make_event_sink(poster, surface);   // handed to the core at start
//   sink(views::CoreEvent{views::event::AllChanged{{3, true}}});
//   // on the main thread: badge 3, then the emit
//
// Thread rules: the sink may be called from any core thread at once; it only copies and posts.
// forward_on_main_thread runs on the main thread.

#include <functional>

#include "bridge/ports.hpp"
#include "views/core_event.hpp"

namespace talvenor::bridge {

using EventSink = std::function<void(views::CoreEvent)>;

// poster and surface outlive the sink.
EventSink make_event_sink(MainThreadPoster& poster, EventSurface& surface);

void forward_on_main_thread(EventSurface& surface, const views::CoreEvent& event);

// The shell's notification record of a message notification (whether it mentions the user is
// not carried over).
Note note_of(const views::MessageNotification& n);

}  // namespace talvenor::bridge
