/*
 * Checks UUID text parsing and formatting, then the making of version 7 ids. The generator tests
 * lean on head(), the first eight bytes as a number, because order and uniqueness must already
 * hold there without help from the random tail. Tests that need control call detail::new_uuid_v7
 * with a fake clock, fixed random bytes and their own `stamp`, which carries the last issued state
 * from one call to the next; the others use the public new_uuid_v7().
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/fakes.hpp"

namespace talvenor::common {
namespace {

constexpr const char* kText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Reads the bytes big-endian, so comparing two results agrees with comparing the ids byte by byte.
std::uint64_t head(const Uuid& u) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u.bytes[i];
  return v;
}

// Drops the version and counter bits, leaving the 48-bit millisecond time.
std::uint64_t time_field(const Uuid& u) { return head(u) >> 16; }

TEST(UuidText, FourFormsInOneFormOut) {
  auto expected = parse_uuid(kText);
  ASSERT_TRUE(expected);
  EXPECT_EQ(to_string(*expected), kText);
  EXPECT_EQ(fmt::format("{}", *expected), kText);
  for (const char* form : {"67E5504410B1426F9247BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426F-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = parse_uuid(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(*u, *expected) << form;
  }
}

TEST(UuidText, EveryByteInEveryPlace) {
  // Byte values 0..255 pass through each of the sixteen places; the text is checked against
  // one written digit by digit here.
  for (int start = 0; start < 256; ++start) {
    Uuid u;
    std::string expected;
    for (int i = 0; i < 16; ++i) {
      // The cast wraps at 256, as the mask below does: start 255 at place 15 gives 510, stored as
      // 0xfe. Since start covers 256 values in a row, each place sees every byte value.
      u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start + i * 17);
      // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
      expected += fmt::format("{:02x}", (start + i * 17) & 0xff);
    }
    ASSERT_EQ(to_string(u), expected) << start;
    auto back = parse_uuid(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
  }
}

TEST(UuidText, Failures) {
  // The group count is checked before group lengths, so the 33 zeros followed by "-00" are
  // reported as 2 groups, not as an over-long one. Group numbers and character positions count
  // from 0.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-00", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      // Over-long groups must be refused without writing past the 16 bytes.
      {"000000000000000000000000000000000-00", "invalid group count: expected 5, found 2"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8ffffffffffffffffffff",
       "invalid group length in group 4: expected 12, found 32"},
      {"67e55044-10b1-426f-9247aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-bb680e5fe0c8",
       "invalid group length in group 3: expected 4, found 39"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 35"},
  };
  for (const auto& c : cases) {
    auto u = parse_uuid(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(fmt_uuid_parse_error(u.error()), c.reason) << c.text;
  }
  // Braces are accepted only around the dashed form, and they must be closed.
  EXPECT_FALSE(parse_uuid("{67e5504410b1426f9247bb680e5fe0c8}"));
  EXPECT_FALSE(parse_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_EQ(fmt_uuid_parse_error(uuid_from_bytes("abc").error()),
            "invalid length: expected 16 bytes, found 3");
  EXPECT_TRUE(uuid_from_bytes(std::string(16, '\xff')));
}

TEST(UuidV7, LayoutAndOrder) {
  Uuid prev = new_uuid_v7();
  for (int i = 0; i < 1000; ++i) {
    Uuid u = new_uuid_v7();
    // The high half of byte 6 is the version and the top two bits of byte 8 are the variant,
    // binary 10.
    EXPECT_EQ(u.bytes[6] >> 4, 7);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    EXPECT_GT(head(u), head(prev));
    prev = u;
  }
}

TEST(UuidV7, DistinctAcrossThreadsAndIncreasingWithinEach) {
  constexpr int kThreads = 8, kPerThread = 100000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only to its own inner vector, and the outer one got its full size
      // beforehand, so no lock is needed. `t` is captured by copy because the loop goes on
      // changing it.
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_uuid_v7());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> heads;
  for (const auto& list : made) {
    // Order is promised within a thread; ids of different threads may interleave, so across them
    // only distinctness is checked below.
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    for (const Uuid& u : list) heads.insert(head(u));
  }
  // A set drops duplicates, so one repeated head among the 800000 ids would make it smaller.
  EXPECT_EQ(heads.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(UuidV7, FrozenClockRunsAheadAndBackwardClockHolds) {
  testing::FakeClock clock(1700000000000000);
  testing::FixedRandom random({0x07, 0xFF, 0x3F, 1, 2, 3, 4, 5, 6, 7});
  std::atomic<std::uint64_t> stamp{0};
  const std::uint64_t millis = 1700000000000;
  Uuid first = detail::new_uuid_v7(clock, random, stamp);
  EXPECT_EQ(time_field(first), millis);
  EXPECT_EQ(((first.bytes[6] & 0x0F) << 8 | first.bytes[7]), 0x7FF);  // the largest seed
  Uuid prev = first;
  // With the clock frozen, growth has to come from the 12-bit counter. It starts at 0x7FF, 2047,
  // and has 2048 higher values left, so 5000 ids must carry into the time field.
  for (int i = 0; i < 5000; ++i) {
    Uuid u = detail::new_uuid_v7(clock, random, stamp);
    ASSERT_GT(head(u), head(prev));
    prev = u;
  }
  EXPECT_GT(time_field(prev), millis);  // counter carries moved the time field past the clock
  // Sets the clock back by 100000000 seconds. The next id must still be larger, which works only
  // because `stamp` remembers the last one.
  clock.set_wall_micros(1600000000000000);
  Uuid after_back = detail::new_uuid_v7(clock, random, stamp);
  EXPECT_GT(head(after_back), head(prev));
  // The bytes after the counter still come from the random source: 0x3F fills the six bits below
  // the variant in byte 8, and 1 follows in byte 9.
  EXPECT_EQ(after_back.bytes[9], 1);
  EXPECT_EQ(after_back.bytes[8], 0x80 | 0x3F);
}

TEST(UuidV7, ClockBeforeEpochGivesTimeFieldZero) {
  // Five seconds before the epoch; put unclamped into an unsigned field, this would become a huge
  // time.
  testing::FakeClock clock(-5000000);
  testing::FixedRandom random({0});
  std::atomic<std::uint64_t> stamp{0};
  Uuid u = detail::new_uuid_v7(clock, random, stamp);
  EXPECT_EQ(time_field(u), 0u);
}

TEST(UuidV7, RetriesAFailingSource) {
  testing::FakeClock clock(1);
  testing::FixedRandom random({9});
  random.failures_left = 2;
  std::atomic<std::uint64_t> stamp{0};
  Uuid u = detail::new_uuid_v7(clock, random, stamp);
  // Two failed calls and the one that succeeds.
  EXPECT_EQ(random.calls, 3);
  EXPECT_EQ(u.bytes[15], 9);
}

TEST(UuidV7DeathTest, StopsWhenTheSourceKeepsFailing) {
  testing::FakeClock clock(1);
  testing::FixedRandom random({9});
  // More failures than the generator will sit through: it must end the process instead of
  // returning an id without random bytes. The death check runs in a child process, so this process
  // goes on.
  random.failures_left = 1000;
  std::atomic<std::uint64_t> stamp{0};
  EXPECT_DEATH(detail::new_uuid_v7(clock, random, stamp), "random source failed");
}

}  // namespace
}  // namespace talvenor::common
