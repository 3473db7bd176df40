/*
 * Parses, prints and generates 16-byte identifiers. parse_uuid recognizes the wrapping of a text
 * and hands the inner part to parse_body together with its offset, so error positions count from
 * the start of the full text. Printing goes through format_uuid, which places the digits around
 * four fixed hyphens. Generation joins clock time and random bits into a stamp, then advances a
 * shared atomic so that no two calls on it get the same stamp.
 */
#include "common/expected.hpp"
#include "common/uuid.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

namespace talvenor::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the whole character at index, so the error names a code point and not a lone byte of it;
// the index itself stays a byte offset. index must lie inside full.
std::unexpected<UuidParseError> char_error(std::string_view full, std::size_t index) {
  std::size_t pos = index;
  Utf8Char c = utf8_decode(full, pos);
  return std::unexpected(UuidParseError{UuidParseError::Kind::Char, c.cp, index});
}

// Reads hex digits from the hyphenated or simple body; offset is where body starts in full.
Expected<Uuid, UuidParseError> parse_body(std::string_view full, std::size_t offset,
                                               std::string_view body) {
  Uuid u;
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      // A stray character is reported before the length.
      for (std::size_t i = 0; i < body.size(); ++i)
        if (hex_value(body[i]) < 0) return char_error(full, offset + i);
      return std::unexpected(UuidParseError{UuidParseError::Kind::SimpleLength, body.size()});
    }
    for (std::size_t i = 0; i < 32; ++i) {
      int v = hex_value(body[i]);
      if (v < 0) return char_error(full, offset + i);
      // The first digit of a pair is shifted up by the second: "a7" makes the byte 0x0a and then
      // 0xa7.
      u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] << 4 | v);
    }
    return u;
  }
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 0, group_start = 0, nibble = 0;
  // Runs one step past the last character so that the end of the body closes the final group just
  // as a hyphen does. The size test comes first and keeps body[i] from being read there.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      // Lengths are checked for the first five groups; later ones are merely counted for the error
      // after the loop.
      if (groups < 5 && i - group_start != kGroupLen[groups]) {
        // Counting the groups first gives the more useful reason when there are too many.
        std::size_t count = 1;
        for (char c : body) count += c == '-';
        // A wrong number of groups outranks a wrong length: "1234-5678" fails at its first group
        // but is reported as 2 groups, not as a group of 4.
        if (count != 5) return std::unexpected(UuidParseError{UuidParseError::Kind::GroupCount, count});
        return std::unexpected(
            UuidParseError{UuidParseError::Kind::GroupLength, i - group_start, groups});
      }
      ++groups;
      group_start = i + 1;
      continue;
    }
    int v = hex_value(body[i]);
    if (v < 0) return char_error(full, offset + i);
    // A group longer than its length is reported at its end; its extra digits go nowhere.
    if (groups >= 5 || nibble >= 32) continue;
    u.bytes[nibble / 2] = static_cast<std::uint8_t>(u.bytes[nibble / 2] << 4 | v);
    ++nibble;
  }
  // Reached with a wrong count when the groups seen had the right lengths, as in "12345678-1234",
  // which gives 2.
  if (groups != 5) return std::unexpected(UuidParseError{UuidParseError::Kind::GroupCount, groups});
  return u;
}

// The last stamp issued in this process: milliseconds above the low 12 bits. It is what keeps
// identifiers increasing across threads.
std::atomic<std::uint64_t> g_last_stamp{0};

}  // namespace

std::string fmt_uuid_parse_error(const UuidParseError& e) {
  switch (e.kind) {
    case UuidParseError::Kind::Char: {
      // The error stores a code point, so it is encoded back to UTF-8 for the message.
      std::string c;
      append_utf8(c, static_cast<char32_t>(e.a));
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          c, e.b);
    }
    case UuidParseError::Kind::SimpleLength:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", e.a);
    case UuidParseError::Kind::ByteLength:
      return fmt::format("invalid length: expected 16 bytes, found {}", e.a);
    case UuidParseError::Kind::GroupCount:
      return fmt::format("invalid group count: expected 5, found {}", e.a);
    case UuidParseError::Kind::GroupLength: {
      static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
      // The group number is the zero-based index into kGroupLen and is printed as it is, so the
      // first group appears as group 0.
      return fmt::format("invalid group length in group {}: expected {}, found {}", e.b,
                         kGroupLen[e.b], e.a);
    }
  }
  return "invalid UUID";
}

// Each byte's two digits, so that formatting is one copy of two bytes per byte where the digits
// cannot be made sixteen bytes at a time: every view record carries several identifiers.
[[maybe_unused]] constexpr auto kHexPairs = [] {
  std::array<char, 512> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t[2 * i] = kHex[i >> 4];
    t[2 * i + 1] = kHex[i & 0xF];
  }
  return t;
}();

std::array<char, 36> format_uuid(const Uuid& u) {
  std::array<char, 36> out;
  char* p = out.data();
#if defined(__SSE2__)
  // All 32 digits at once: each byte's nibbles side by side, then each nibble its digit.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u.bytes.data()));
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  // SSE2 has no shift for single bytes. Shifting 16-bit lanes lets bits of the neighboring byte
  // slide in, and the mask removes them.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
  const __m128i low = _mm_and_si128(bytes, low_nibbles);
  auto digits = [](__m128i n) {
    const __m128i letter = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
    const __m128i base = _mm_add_epi8(n, _mm_set1_epi8('0'));
    // Letters need 39 more than digits, because 'a' does not follow '9' in ASCII: nibble 11 gives
    // 48 + 11 + 39 = 98, which is 'b'.
    return _mm_add_epi8(base, _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  };
  char text[32];
  // Interleaving puts the high nibble of each byte before its low one, the order in which they are
  // printed. The low half covers bytes 0 to 7 and the high half bytes 8 to 15.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16), digits(_mm_unpackhi_epi8(high, low)));
  std::memcpy(p, text, 8);
  std::memcpy(p + 9, text + 8, 4);
  std::memcpy(p + 14, text + 12, 4);
  std::memcpy(p + 19, text + 16, 4);
  std::memcpy(p + 24, text + 20, 12);
#else
  static constexpr std::array<std::uint8_t, 16> kAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                       19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i)
    std::memcpy(p + kAt[i], kHexPairs.data() + 2 * u.bytes[i], 2);
#endif
  // Both branches above skip these four positions, and out starts uninitialized, so the hyphens
  // must be written here.
  p[8] = p[13] = p[18] = p[23] = '-';
  return out;
}

void push_uuid(const Uuid& u, std::string& out) {
  auto text = format_uuid(u);
  out.append(text.data(), text.size());
}

std::string to_string(const Uuid& u) {
  auto text = format_uuid(u);
  return std::string(text.data(), text.size());
}

Expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix is matched in lower case only; "URN:UUID:" falls through to parse_body and is
  // reported as an invalid character at 0.
  if (text.starts_with(kUrn)) return parse_body(text, kUrn.size(), text.substr(kUrn.size()));
  // A lone "{" is too short to be braced and falls through to parse_body, which reports the brace
  // itself.
  if (text.size() >= 2 && text.front() == '{') {
    if (text.back() != '}') {
      // Report the first character that cannot belong to the body.
      for (std::size_t i = 1; i < text.size(); ++i)
        if (hex_value(text[i]) < 0 && text[i] != '-') return char_error(text, i);
      // With nothing but digits and hyphens after the opening brace, the error points at the last
      // character, where the closing brace was expected.
      return char_error(text, text.size() - 1);
    }
    auto body = text.substr(1, text.size() - 2);
    if (body.find('-') == std::string_view::npos) {
      // Braces hold only the hyphenated form.
      return std::unexpected(UuidParseError{UuidParseError::Kind::GroupCount, 1});
    }
    return parse_body(text, 1, body);
  }
  return parse_body(text, 0, text);
}

Expected<Uuid, UuidParseError> uuid_from_bytes(std::string_view bytes) {
  if (bytes.size() != 16)
    return std::unexpected(UuidParseError{UuidParseError::Kind::ByteLength, bytes.size()});
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(bytes[i]);
  return u;
}

namespace detail {

Uuid new_uuid_v7(const Clock& clock, RandomSource& random, std::atomic<std::uint64_t>& last_stamp) {
  std::array<std::uint8_t, 10> r{};
  bool ok = false;
  // The source gets three attempts, and the loop ends at the first success.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) ok = random.fill(r);
  if (!ok) {
    log_event(LogLevel::Error, "common::uuid", "random source failed; stopping");
    std::abort();
  }
  // The seed has 11 bits, so the top bit of the 12-bit field starts clear. At least 2048 further
  // stamps then fit in the same millisecond before the count carries into the time.
  std::uint64_t seed = (static_cast<std::uint64_t>(r[0] & 7) << 8) | r[1];
  std::int64_t micros = system_time_to_micros(clock.wall()).micros;
  // A clock at or before the epoch counts as millisecond 0, which keeps a negative value out of
  // the unsigned stamp.
  std::uint64_t millis = micros <= 0 ? 0 : static_cast<std::uint64_t>(micros / 1000);
  std::uint64_t candidate = (millis << 12) | seed;

  std::uint64_t prev = last_stamp.load(std::memory_order_seq_cst);
  std::uint64_t next;
  do {
    // When the clock stands still or steps back, the stamp moves one past the previous one, and
    // low bits of 0xFFF carry into the next millisecond. A failed exchange reloads prev, so next
    // has to be computed again on each round.
    next = candidate > prev ? candidate : prev + 1;
  } while (!last_stamp.compare_exchange_weak(prev, next, std::memory_order_seq_cst));

  Uuid u;
  std::uint64_t time = next >> 12;
  // The time is stored with its highest byte first, so comparing identifiers byte by byte follows
  // the order of their stamps.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(time >> (8 * (5 - i)));
  // The high half of this byte is the version, 7, and the low half takes the top four bits of the
  // stamp's 12-bit field.
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | ((next >> 8) & 0x0F));
  u.bytes[7] = static_cast<std::uint8_t>(next & 0xFF);
  // The top two bits are the variant, 10. The six bits below them and the seven bytes after them
  // are random and share nothing with the seed from r[0] and r[1].
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  for (int i = 0; i < 7; ++i) u.bytes[9 + i] = r[3 + i];
  return u;
}

}  // namespace detail

Uuid new_uuid_v7() { return detail::new_uuid_v7(system_clock(), system_random(), g_last_stamp); }

}  // namespace talvenor::common
