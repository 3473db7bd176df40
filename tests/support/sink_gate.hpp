#pragma once
// A core's event sink that its fixture can shut. Dropping the fixture's reference does not end a
// core when a task of its own still holds it: that task lets it go last, on the core's thread,
// and until then the core can go on reporting events into a fixture that is gone. A fixture
// therefore hands the core a gated sink and shuts the gate before it lets the core go.
//
//   SinkGate gate_;
//   auto core = manager::start_core(config, gate_.sink([this](views::CoreEvent e) { ... }));
//   ...
//   gate_.shut();  // no call is running or will run after this
//   core_.reset();
//
// Any thread. `shut` waits for a call in progress, so it must not be called from the sink.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "views/core_event.hpp"

namespace talvenor::testing {

class SinkGate {
 public:
  // A sink passing events on to `f` until the gate is shut; every sink made before a shut is shut
  // with it, and later ones go through a fresh gate.
  template <class F>
  std::function<void(views::CoreEvent)> sink(F f) {
    return gated(std::move(f));
  }

  // `f` behind the same gate, for whatever else a core calls back into its fixture with (its
  // runtimes' hooks, say).
  template <class F>
  auto gated(F f) {
    return [state = state_, f = std::move(f)](auto&&... args) mutable {
      std::shared_lock lock(state->mutex);
      if (state->open) f(std::forward<decltype(args)>(args)...);
    };
  }

  void shut() {
    {
      std::unique_lock lock(state_->mutex);
      state_->open = false;
    }
    state_ = std::make_shared<State>();
  }

  ~SinkGate() { shut(); }

 private:
  struct State {
    std::shared_mutex mutex;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace talvenor::testing
