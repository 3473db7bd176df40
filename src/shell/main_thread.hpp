#pragma once
// The one way onto the main thread, for the shell and the core alike: each task becomes an idle
// source of the default main context and runs there once, in posting order.
//
//   auto main = std::make_shared<bridge::GatedPoster>(std::make_unique<MainLoopPoster>());
//   main->post([] { /* on the main thread */ });
//
// Thread rules: post from any thread. The task always waits for the loop, also when posted on
// the main thread: run at once, it would overtake tasks posted before it. (g_main_context_invoke
// runs it at once, and on the caller's own thread whenever no loop holds the context, as
// before the loop starts and after it ends.)

#include <functional>

#include "bridge/ports.hpp"

namespace talvenor::shell {

class MainLoopPoster final : public bridge::MainThreadPoster {
 public:
  bool post(std::function<void()> task) override;
};

}  // namespace talvenor::shell
