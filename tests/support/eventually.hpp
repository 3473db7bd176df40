#pragma once
// Waits for a condition that another thread's work makes true: the core's, or a peer's seen
// through its log. Polled every few milliseconds, up to a limit generous enough for a loaded
// machine; the condition is read once more after the limit, so a late change still counts.
//
//   EXPECT_TRUE(talvenor::testing::eventually([&] { return svc.log_of("ws").size() > 2; }));
//
// Any thread; `done` runs on the caller's thread only.

#include <chrono>
#include <thread>

namespace talvenor::testing {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace talvenor::testing
