// Waits on the clocks: the system clock's timer thread and the fake clock tests advance.

#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "support/fakes.hpp"

namespace talvenor::common {
namespace {

using namespace std::chrono_literals;

TEST(ClockWaits, SystemClockFiresDueWaitsInDeadlineOrder) {
  const Clock& clock = system_clock();
  // The callbacks run on the clock's timer thread, not on the test's, so every push into order
  // takes this lock.
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  auto now = clock.monotonic();
  auto second = clock.call_at(now - 1ms, [&] {
    std::lock_guard lock(m);
    order.push_back(2);
    done.set_value();
  });
  auto first = clock.call_at(now - 2ms, [&] {
    std::lock_guard lock(m);
    order.push_back(1);
  });
  // Blocks until the callback of second has set the promise; nothing else sets it.
  done.get_future().wait();
  first.reset();
  second.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The waits are registered as 2, 1, 3 seconds but fire as 1, 2, so deadline order counts and not
// registration order. The vector needs no lock, as callbacks run inside advance or call_at.
TEST(ClockWaits, FakeClockFiresWhenAdvancedAndNotAfterCancel) {
  testing::FakeClock clock;
  std::vector<int> fired;
  auto start = clock.monotonic();
  auto a = clock.call_at(start + 2s, [&] { fired.push_back(2); });
  auto b = clock.call_at(start + 1s, [&] { fired.push_back(1); });
  auto c = clock.call_at(start + 3s, [&] { fired.push_back(3); });
  clock.advance(500ms);
  EXPECT_TRUE(fired.empty());
  c->cancel();
  // Brings the clock to start + 10.5 s, past all three deadlines, so the missing 3 is due to the
  // cancel alone.
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.pending_waits(), 0u);
  // A wait whose deadline has passed fires at once.
  auto late = clock.call_at(start, [&] { fired.push_back(0); });
  EXPECT_EQ(fired.back(), 0);
}

}  // namespace
}  // namespace talvenor::common
