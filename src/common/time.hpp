#pragma once
// Timestamps: signed microseconds since the Unix epoch, always within the years 0 to 9999, and
// their RFC 3339 text.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/clock.hpp"

namespace talvenor::common {

struct Timestamp {
  std::int64_t micros = 0;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z.
inline constexpr std::int64_t kTimestampMin = -62167219200000000;
inline constexpr std::int64_t kTimestampMax = 253402300799999999;

inline constexpr std::string_view kTimestampRangeText = "timestamp outside the years 0 to 9999";
inline constexpr std::string_view kTimestampExpectedText =
    "an RFC 3339 timestamp or microseconds since the Unix epoch";

// The text of format_rfc3339: no heap, at most 27 ASCII bytes.
struct Rfc3339Text {
  std::uint8_t len = 0;
  std::array<char, 27> buf{};
};

enum class Rfc3339Error { Invalid, OutOfRange };

// "timestamp is not valid RFC 3339" / "timestamp field out of range".
std::string_view fmt_rfc3339_error(Rfc3339Error e);

// Failures of the readers of the serialized forms that are not about the kind of value.
enum class TimestampError { NotRfc3339, FieldOutOfRange, OutsideYears };
std::string_view fmt_timestamp_error(TimestampError e);

Timestamp now_micros();
Timestamp system_time_to_micros(const SystemTime& t);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
Rfc3339Text format_rfc3339(Timestamp t);
std::string_view rfc3339_text_as_str(const Rfc3339Text& text);
void push_rfc3339(Timestamp t, std::string& out);
std::string to_string(Timestamp t);
Expected<Timestamp, Rfc3339Error> parse_rfc3339(std::string_view text);

// parse_rfc3339 with its error turned into the reader error of that text.
Expected<Timestamp, TimestampError> timestamp_from_rfc3339_text(std::string_view text);
Expected<Timestamp, TimestampError> timestamp_from_u64(std::uint64_t v);
// A signed integer read as microseconds: in range or OutsideYears.
Expected<Timestamp, TimestampError> timestamp_from_i64(std::int64_t v);

namespace detail {
Timestamp now_micros(const Clock& clock);
}

}  // namespace talvenor::common
