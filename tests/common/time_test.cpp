/*
 * Checks the conversions between microseconds since the Unix epoch, RFC 3339 text, calendar days
 * and system clock readings. Valid values run from kTimestampMin to kTimestampMax, the first and
 * last microsecond of the years 0 to 9999, and many cases sit right at those ends. The format and
 * parse tests feed each other's output back, so a fault in one side tends to show in both. Clock
 * tests use a fake clock, apart from one reading of the real one.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/fakes.hpp"

namespace talvenor::common {
namespace {

// Shortens the calls that format a raw microsecond count.
std::string fmt(std::int64_t v) { return to_string(Timestamp{v}); }

TEST(Rfc3339Format, Table) {
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1000, "1970-01-01T00:00:00.001Z"},
      {1500, "1970-01-01T00:00:00.001500Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {kTimestampMin, "0000-01-01T00:00:00Z"},
      {kTimestampMax, "9999-12-31T23:59:59.999999Z"},
      {951782400000000, "2000-02-29T00:00:00Z"},
      {1709208000123000, "2024-02-29T12:00:00.123Z"},
      {1709257384654321, "2024-03-01T01:43:04.654321Z"},
  };
  // The fraction has no digits, three or six, whichever is the shortest that loses nothing: 1000
  // gives ".001" and 1500 gives ".001500". For -1 the seconds must round down, not toward zero, to
  // reach 23:59:59.999999 of the day before.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt(c.micros), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->micros, c.micros) << c.text;
  }
  // The 20 characters of the whole-second form grow by 4 for ".001" and by 7 for ".001500".
  EXPECT_EQ(format_rfc3339(Timestamp{0}).len, 20);
  EXPECT_EQ(format_rfc3339(Timestamp{1000}).len, 24);
  EXPECT_EQ(format_rfc3339(Timestamp{1500}).len, 27);
  std::string out = "t=";
  push_rfc3339(Timestamp{1000}, out);
  EXPECT_EQ(out, "t=1970-01-01T00:00:00.001Z");
}

TEST(Rfc3339Parse, Table) {
  // Returns 0 on a parse failure so that the remaining checks still run; the failure itself has
  // been recorded by then.
  const auto ok = [](const char* text) -> std::int64_t {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t ? t->micros : 0;
  };
  // Invalid means the text has the wrong shape, OutOfRange that a well-shaped field or the final
  // instant is not allowed. The order of checks shows in "+24:00junk": the offset is refused
  // before the trailing text is looked at. The last instant of 9999 with offset -00:01 fails
  // because applying the offset moves it a minute past the end.
  struct Bad {
    const char* text;
    Rfc3339Error error;
  } bad[] = {
      {"2023-02-29T12:00:00Z", Rfc3339Error::OutOfRange},
      {"1900-02-29T00:00:00Z", Rfc3339Error::OutOfRange},
      {"2024-01-01T00:00:00", Rfc3339Error::Invalid},
      {"2024-01-01T00:00Z", Rfc3339Error::Invalid},
      {"2024-01-01T00:00:00.Z", Rfc3339Error::Invalid},
      {"2024-01-01T00:00:61Z", Rfc3339Error::OutOfRange},
      {"2024-01-01T00:00:00+24:00", Rfc3339Error::OutOfRange},
      {"2024-01-01T00:00:00+24:00junk", Rfc3339Error::OutOfRange},
      {"2024-01-01T00:00:00+01:60", Rfc3339Error::OutOfRange},
      {"2024-01-01T00:00:00Zx", Rfc3339Error::Invalid},
      {"2024-01-01T00:00:00+0100", Rfc3339Error::Invalid},
      {"2024-01-01T00:00:00+01", Rfc3339Error::Invalid},
      {"9999-12-31T23:59:59.999999-00:01", Rfc3339Error::OutOfRange},
      {"0000-01-01T00:00:00+00:01", Rfc3339Error::OutOfRange},
      {"2024-13-01T00:00:00Z", Rfc3339Error::OutOfRange},
      {"2024-00-01T00:00:00Z", Rfc3339Error::OutOfRange},
      {"2024-04-31T00:00:00Z", Rfc3339Error::OutOfRange},
      {"2024-01-01T24:00:00Z", Rfc3339Error::OutOfRange},
      {"+2024-01-01T00:00:00Z", Rfc3339Error::Invalid},
      {"20240-01-01T00:00:00Z", Rfc3339Error::Invalid},
      {"2024-01-01X00:00:00Z", Rfc3339Error::Invalid},
      {"2024-1-01T00:00:00Z", Rfc3339Error::Invalid},
      {"", Rfc3339Error::Invalid},
  };
  for (const auto& b : bad) {
    auto t = parse_rfc3339(b.text);
    ASSERT_FALSE(t) << b.text;
    EXPECT_EQ(t.error(), b.error) << b.text;
  }

  EXPECT_EQ(ok("2024-02-29T12:00:00Z"), 1709208000000000);
  EXPECT_EQ(ok("2000-02-29T00:00:00Z"), 951782400000000);
  const std::int64_t jan1 = ok("2024-01-01T00:00:00Z");
  EXPECT_EQ(ok("2024-01-01t00:00:00z"), jan1);
  EXPECT_EQ(ok("2024-01-01 00:00:00Z"), jan1);
  EXPECT_EQ(ok("2024-01-01T00:00:00-00:00"), jan1);
  EXPECT_EQ(ok("2024-01-01 00:00:00+01:00"), ok("2023-12-31T23:00:00Z"));
  // A negative offset lies behind UTC, so it is added: 2 h 30 min is 9000 s, or 9000000000
  // microseconds.
  EXPECT_EQ(ok("2024-01-01T00:00:00-02:30"), jan1 + 9000000000);
  // Digits past the sixth are cut off, not rounded; rounding .1234567 would give 123457.
  EXPECT_EQ(ok("2024-01-01T00:00:00.1234567Z"), jan1 + 123456);
  EXPECT_EQ(ok("2024-01-01T00:00:00.5Z"), jan1 + 500000);
  // Second 60 is accepted and rolls into the next minute, here the next day, while 61 is refused
  // in the table above.
  EXPECT_EQ(ok("2024-01-01T23:59:60Z"), ok("2024-01-02T00:00:00Z"));
  EXPECT_EQ(ok("9999-12-31T23:59:59.999999+00:00"), kTimestampMax);
}

TEST(Rfc3339, RoundTripOverTheWholeRange) {
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::int64_t> dist(kTimestampMin, kTimestampMax);
  std::vector<std::int64_t> values = {kTimestampMin, kTimestampMin + 1, kTimestampMax,
                                      kTimestampMax - 1, -1, 0, 1};
  for (int i = 0; i < 200000; ++i) {
    std::int64_t v = dist(rng);
    values.push_back(v);
    // The remainder has the sign of v, so this moves toward zero and cannot leave the range: -1500
    // becomes -1000.
    values.push_back(v - v % 1000);        // millisecond form
    values.push_back(v - v % 1000000);     // whole seconds
  }
  for (std::int64_t v : values) {
    auto back = parse_rfc3339(fmt(v));
    ASSERT_TRUE(back) << v;
    ASSERT_EQ(back->micros, v);
  }
}

TEST(DaysFromCivil, KnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // This times 86400 is -62167219200, the start of year 0 in seconds, which the clamping test
  // below uses.
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
  EXPECT_EQ(days_from_civil(0, 3, 1) - days_from_civil(0, 2, 28), 2);  // year 0 is a leap year
}

TEST(SystemTimeToMicros, ConversionAndClamping) {
  // The braces hold seconds, nanoseconds and whether the reading lies before the epoch.
  EXPECT_EQ(system_time_to_micros({0, 0, false}).micros, 0);
  EXPECT_EQ(system_time_to_micros({1, 500, false}).micros, 1000000);
  EXPECT_EQ(system_time_to_micros({0, 1500, true}).micros, -1);  // rest dropped toward the epoch
  EXPECT_EQ(system_time_to_micros({1, 999999999, false}).micros, 1999999);
  // Multiplying this many seconds by 1000000 would overflow 64 bits, so the clamp has to act
  // before or instead of the plain product.
  EXPECT_EQ(system_time_to_micros({UINT64_MAX, 999999999, false}).micros, kTimestampMax);
  EXPECT_EQ(system_time_to_micros({UINT64_MAX, 999999999, true}).micros, kTimestampMin);
  // One second earlier than the start of year 0; the next line takes the first second of year
  // 10000.
  EXPECT_EQ(system_time_to_micros({62167219200ull + 1, 0, true}).micros, kTimestampMin);
  EXPECT_EQ(system_time_to_micros({253402300800ull, 0, false}).micros, kTimestampMax);

  testing::FakeClock clock(1234567);
  EXPECT_EQ(detail::now_micros(clock).micros, 1234567);
  clock.set_wall_micros(-1500001);
  EXPECT_EQ(detail::now_micros(clock).micros, -1500001);
  // Reads the real clock, so it needs a machine set later than mid-November 2023.
  EXPECT_GT(now_micros().micros, 1700000000000000);
}

TEST(TimestampReaders, IntegerAndTextForms) {
  EXPECT_EQ(timestamp_from_u64(253402300799999999)->micros, kTimestampMax);
  EXPECT_EQ(timestamp_from_u64(253402300800000000).error(), TimestampError::OutsideYears);
  // This is 2^63, one more than a signed 64-bit integer holds; a plain cast would make it
  // negative.
  EXPECT_EQ(timestamp_from_u64(9223372036854775808ull).error(), TimestampError::OutsideYears);
  EXPECT_EQ(timestamp_from_i64(kTimestampMin - 1).error(), TimestampError::OutsideYears);
  EXPECT_EQ(fmt_timestamp_error(TimestampError::OutsideYears),
            "timestamp outside the years 0 to 9999");
  EXPECT_EQ(fmt_timestamp_error(timestamp_from_rfc3339_text("x").error()),
            "timestamp is not valid RFC 3339");
  EXPECT_EQ(fmt_timestamp_error(timestamp_from_rfc3339_text("2024-02-30T00:00:00Z").error()),
            "timestamp field out of range");
  EXPECT_EQ(kTimestampRangeText, "timestamp outside the years 0 to 9999");
  EXPECT_EQ(kTimestampExpectedText, "an RFC 3339 timestamp or microseconds since the Unix epoch");
}

}  // namespace
}  // namespace talvenor::common
