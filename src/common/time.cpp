/*
 * Converts between signed microseconds since the Unix epoch and RFC 3339 text, and admits clock
 * readings and raw integers into the range of years 0 to 9999. The parser turns calendar fields
 * into a day number through days_from_civil, and format_rfc3339 carries the inverse of that
 * arithmetic inline. Text and integer readers refuse a value outside the range, while a clock
 * reading is clamped into it and so cannot fail. The text produced here lives in a fixed buffer
 * until a caller copies or appends it.
 */
#include "common/expected.hpp"
#include "common/time.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace talvenor::common {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division in C++ truncates toward zero, so a negative value with a remainder needs one less: -1
  // over 1000000 gives q = 0 and returns -1, which leaves the remainder 999999 instead of -1.
  std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// "00" to "99", for two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> out{};
  for (unsigned i = 0; i < 100; ++i) {
    out[2 * i] = static_cast<char>('0' + i / 10);
    out[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return out;
}();

// v below 100.
void put2(char* p, unsigned v) { std::memcpy(p, &kDigitPairs[2 * v], 2); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes kDays unchecked, so it must already be known to lie in 1 to 12.
unsigned month_length(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string_view fmt_rfc3339_error(Rfc3339Error e) {
  return e == Rfc3339Error::Invalid ? "timestamp is not valid RFC 3339"
                                    : "timestamp field out of range";
}

std::string_view fmt_timestamp_error(TimestampError e) {
  switch (e) {
    case TimestampError::NotRfc3339:
      return fmt_rfc3339_error(Rfc3339Error::Invalid);
    case TimestampError::FieldOutOfRange:
      return fmt_rfc3339_error(Rfc3339Error::OutOfRange);
    case TimestampError::OutsideYears:
      break;
  }
  return kTimestampRangeText;
}

namespace detail {
Timestamp now_micros(const Clock& clock) { return system_time_to_micros(clock.wall()); }
}  // namespace detail

Timestamp now_micros() { return detail::now_micros(system_clock()); }

Timestamp system_time_to_micros(const SystemTime& t) {
  // The magnitude in unsigned 128 bits cannot overflow: secs < 2^64 and the product < 2^84.
  unsigned __int128 mag = static_cast<unsigned __int128>(t.secs) * kMicrosPerSecond + t.nanos / 1000;
  constexpr unsigned __int128 kMaxPos = std::numeric_limits<std::int64_t>::max();
  std::int64_t v;
  if (!t.before_epoch) {
    // Saturating before the cast keeps a magnitude above the 64-bit maximum from wrapping to a
    // wrong sign; the clamp below then brings it to the last year.
    v = mag > kMaxPos ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(mag);
  } else {
    // Nanoseconds were cut from the magnitude, so a time before the epoch rounds toward the epoch:
    // 1 s and 1500 ns before it becomes -1000001.
    v = mag > kMaxPos ? std::numeric_limits<std::int64_t>::min()
                      : -static_cast<std::int64_t>(mag);
  }
  if (v < kTimestampMin) v = kTimestampMin;
  if (v > kTimestampMax) v = kTimestampMax;
  return Timestamp{v};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year. No month offset then depends on leap years.
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before month mp: 0, 31, 61, 92
  // and so on.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from the epoch. For
  // 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Expects t within kTimestampMin and kTimestampMax, since put2 looks up its pairs without a bounds
// check.
Rfc3339Text format_rfc3339(Timestamp t) {
  // Rounding down at both levels keeps the time of day and the fraction from going negative: -1
  // microsecond splits into day -1, second 86399 and micros 999999, the last instant of 1969.
  std::int64_t seconds = floor_div(t.micros, kMicrosPerSecond);
  std::int64_t micros = t.micros - seconds * kMicrosPerSecond;
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t sod = seconds - days * kSecondsPerDay;

  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  // Within an era every quantity is small and not negative: 32-bit unsigned arithmetic.
  const auto doe = static_cast<std::uint32_t>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460 is the leap day that ends
  // the fourth year: (1460 - 1) / 365 = 3, where a plain division would already give 4.
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of days_from_civil: doy 306 gives mp = 1532 / 153 = 10, which is
  // January, and day 306 - 306 + 1 = 1.
  const std::uint32_t mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

  Rfc3339Text out;
  static constexpr std::string_view kTemplate = "0000-00-00T00:00:00.000000Z";
  // Copying the template first supplies the separators, so the code below writes little more than
  // digits.
  kTemplate.copy(out.buf.data(), kTemplate.size());
  char* p = out.buf.data();
  unsigned y = static_cast<unsigned>(year);  // always 0..9999 for a timestamp in range
  put2(p, y / 100);
  put2(p + 2, y % 100);
  put2(p + 5, month);
  put2(p + 8, day);
  const auto seconds_of_day = static_cast<unsigned>(sod);
  put2(p + 11, seconds_of_day / 3600);
  put2(p + 14, seconds_of_day / 60 % 60);
  put2(p + 17, seconds_of_day % 60);
  // The fraction takes the shortest of none, three or six digits that loses nothing: 250000 prints
  // as .250 and 250001 as .250001. In the shorter forms the Z overwrites a template byte and len
  // cuts off what follows it.
  if (micros == 0) {
    p[19] = 'Z';
    out.len = 20;
  } else if (micros % 1000 == 0) {
    unsigned ms = static_cast<unsigned>(micros / 1000);
    p[20] = static_cast<char>('0' + ms / 100);
    put2(p + 21, ms % 100);
    p[23] = 'Z';
    out.len = 24;
  } else {
    const auto us = static_cast<unsigned>(micros);
    put2(p + 20, us / 10000);
    put2(p + 22, us / 100 % 100);
    put2(p + 24, us % 100);
    out.len = 27;
  }
  return out;
}

// The view points into text and must not outlive it.
std::string_view rfc3339_text_as_str(const Rfc3339Text& text) {
  return std::string_view(text.buf.data(), text.len);
}

void push_rfc3339(Timestamp t, std::string& out) {
  Rfc3339Text text = format_rfc3339(t);
  out.append(text.buf.data(), text.len);
}

std::string to_string(Timestamp t) { return std::string(rfc3339_text_as_str(format_rfc3339(t))); }

Expected<Timestamp, Rfc3339Error> parse_rfc3339(std::string_view s) {
  using E = std::unexpected<Rfc3339Error>;
  const E invalid(Rfc3339Error::Invalid);
  const E out_of_range(Rfc3339Error::OutOfRange);
  // Checks the length before reading, so short input fails instead of running past the end. v is
  // meaningful only when this returns true.
  auto digits = [&](std::size_t at, std::size_t n, unsigned& v) {
    if (s.size() < at + n) return false;
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(s[i])) return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  auto is_at = [&](std::size_t at, char c) { return s.size() > at && s[at] == c; };

  unsigned year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || !is_at(4, '-') || !digits(5, 2, month) || !is_at(7, '-') ||
      !digits(8, 2, day))
    return invalid;
  if (s.size() <= 10 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return invalid;
  if (!digits(11, 2, hour) || !is_at(13, ':') || !digits(14, 2, minute) || !is_at(16, ':') ||
      !digits(17, 2, second))
    return invalid;

  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (is_at(pos, '.')) {
    ++pos;
    std::size_t start = pos;
    // Each digit is added at its own decimal weight, so .5 becomes 500000 and .1234567 becomes
    // 123456.
    std::int64_t weight = 100000;
    while (pos < s.size() && is_digit(s[pos])) {
      fraction += (s[pos] - '0') * weight;
      weight /= 10;  // reaches 0 after the sixth digit, so later digits are truncated
      ++pos;
    }
    if (pos == start) return invalid;
  }

  std::int64_t offset = 0;
  if (pos >= s.size()) return invalid;
  char zone = s[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    unsigned oh, om;
    if (!digits(pos + 1, 2, oh) || !is_at(pos + 3, ':') || !digits(pos + 4, 2, om)) return invalid;
    pos += 6;
    if (oh > 23 || om > 59) return out_of_range;
    std::int64_t secs = oh * 3600 + om * 60;
    // The text holds local time and UTC is local time minus the zone, hence the reversed sign:
    // 12:00+02:00 adds -7200 seconds and gives 10:00 UTC.
    offset = zone == '+' ? -secs : secs;
  } else {
    return invalid;
  }
  if (pos != s.size()) return invalid;

  // Calendar fields are judged after the whole text has the right shape, so month 13 followed by
  // trailing characters is Invalid, not OutOfRange. The month test must come before month_length
  // uses it as an index.
  if (month < 1 || month > 12) return out_of_range;
  if (day < 1 || day > month_length(year, month)) return out_of_range;
  // Second 60 is accepted for leap seconds and carries over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return out_of_range;

  std::int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                      minute * 60 + second + offset;
  std::int64_t value = secs * kMicrosPerSecond + fraction;
  // Valid fields can still leave the range through the zone: 9999-12-31T23:59:59-01:00 falls in
  // year 10000 in UTC.
  if (value < kTimestampMin || value > kTimestampMax) return out_of_range;
  return Timestamp{value};
}

Expected<Timestamp, TimestampError> timestamp_from_rfc3339_text(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t)
    return std::unexpected(t.error() == Rfc3339Error::Invalid ? TimestampError::NotRfc3339
                                                              : TimestampError::FieldOutOfRange);
  return *t;
}

Expected<Timestamp, TimestampError> timestamp_from_u64(std::uint64_t v) {
  // Comparing as unsigned refuses values above the signed maximum before the cast could make them
  // negative.
  if (v > static_cast<std::uint64_t>(kTimestampMax))
    return std::unexpected(TimestampError::OutsideYears);
  return Timestamp{static_cast<std::int64_t>(v)};
}

Expected<Timestamp, TimestampError> timestamp_from_i64(std::int64_t v) {
  if (v < kTimestampMin || v > kTimestampMax) return std::unexpected(TimestampError::OutsideYears);
  return Timestamp{v};
}

}  // namespace talvenor::common
