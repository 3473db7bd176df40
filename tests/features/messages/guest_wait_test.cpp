// The wait of a send for a guest account whose connection is still coming up, on a clock the
// test moves: tries every 50 ms, gives up after 10 s, ends at once when the account is gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "features/messages/commands.hpp"
#include "support/fakes.hpp"

namespace talvenor::features::messages {
namespace {

using namespace std::chrono_literals;
using state::CoreError;

struct GuestWait : ::testing::Test {
  boost::asio::io_context io;
  talvenor::testing::FakeClock clock;
  int tries = 0;
  std::optional<state::Result<void>> outcome;
  UsableSeams seams;  // outlives the wait that reads it

  void start(UsableSeams given) {
    seams = std::move(given);
    boost::asio::co_spawn(io, wait_until_usable(seams, clock),
                          [this](std::exception_ptr, state::Result<void> r) { outcome = r; });
    io.restart();
    io.poll();
  }
  // Moves the clock in 50 ms steps, running what each step wakes, until the wait ended or
  // `total` has passed; the time it took.
  std::chrono::milliseconds advance_until_done(std::chrono::milliseconds total) {
    std::chrono::milliseconds passed{0};
    while (!outcome && passed < total) {
      clock.advance(kGuestRetry);
      passed += kGuestRetry;
      io.restart();
      io.poll();
    }
    return passed;
  }
  // An account that is usable from the given try on (never with 0).
  UsableSeams usable_from(int first, NotUsable meanwhile = NotUsable::Wait) {
    UsableSeams out;
    out.usable = [this, first]() -> state::Result<void> {
      ++tries;
      if (first > 0 && tries >= first) return {};
      return std::unexpected(CoreError::sign_in_required());
    };
    out.recheck = [meanwhile] { return meanwhile; };
    return out;
  }
};

TEST_F(GuestWait, AConnectionThatStaysPendingFailsAfterTenSeconds) {
  start(usable_from(0));
  EXPECT_FALSE(outcome);
  EXPECT_EQ(clock.pending_waits(), 1u);  // sleeping, not spinning
  const auto took = advance_until_done(30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(took, 10s);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), CoreError::invalid("guest_connection_pending"));
  EXPECT_EQ(tries, 201);  // at 0, then every 50 ms up to and including the 10 s mark
  EXPECT_EQ(clock.pending_waits(), 0u);
}

TEST_F(GuestWait, AGuestOnlineAfterTwoSecondsGoesOn) {
  start(usable_from(41));
  const auto took = advance_until_done(30s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(took, 2s);
}

TEST_F(GuestWait, EndsAtOnceUnlessTheGuestIsConnecting) {
  struct Case {
    NotUsable recheck;
    CoreError error;
  };
  const Case cases[] = {
      {NotUsable::UnknownAccount, CoreError::unknown_account()},
      {NotUsable::SignInRequired, CoreError::sign_in_required()},
  };
  for (const Case& c : cases) {
    outcome.reset();
    tries = 0;
    start(usable_from(0, c.recheck));
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), c.error);
    EXPECT_EQ(tries, 1);
  }
  // Any other refusal is the answer, without a second look.
  outcome.reset();
  UsableSeams other;
  bool rechecked = false;
  other.usable = []() -> state::Result<void> {
    return std::unexpected(CoreError::unknown_account());
  };
  other.recheck = [&] {
    rechecked = true;
    return NotUsable::Wait;
  };
  start(std::move(other));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error(), CoreError::unknown_account());
  EXPECT_FALSE(rechecked);
}

}  // namespace
}  // namespace talvenor::features::messages
