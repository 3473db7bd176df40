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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/ports.hpp"
#include "views/core_event.hpp"

namespace talvenor::bridge {

using EventSink = std::function<void(views::CoreEvent)>;

// A poster whose owner can shut the way to the main thread before it goes, while core threads
// may still hold sinks: after close() nothing more is posted, and tasks already posted do
// nothing when they run. The core can outlive the program's hooks (a task still holding it
// releases it last), so the program closes this first.
//
// Thread rules: post from any thread; close on the main thread, where the tasks run.
class GatedPoster final : public MainThreadPoster {
 public:
  explicit GatedPoster(std::unique_ptr<MainThreadPoster> inner) : inner_(std::move(inner)) {}
  bool post(std::function<void()> task) override;
  // Waits for a post under way; afterwards the surface behind the tasks may go.
  void close();

 private:
  std::mutex mutex_;
  std::unique_ptr<MainThreadPoster> inner_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The surface outlives every task the poster runs; close the poster before it goes.
EventSink make_event_sink(std::shared_ptr<MainThreadPoster> poster, EventSurface& surface);

void forward_on_main_thread(EventSurface& surface, const views::CoreEvent& event);

// The shell's notification record of a message notification (whether it mentions the user is
// not carried over).
Note note_of(const views::MessageNotification& n);

}  // namespace talvenor::bridge
