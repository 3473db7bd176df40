#pragma once
// The 16-byte identifier of accounts, channels, users, messages and every client-made key.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/expected.hpp"
#include "common/clock.hpp"

namespace talvenor::common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  constexpr bool is_nil() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
};

// Why a text is not a UUID; the reason text comes from fmt_uuid_parse_error.
struct UuidParseError {
  enum class Kind { Char, SimpleLength, ByteLength, GroupCount, GroupLength } kind;
  std::size_t a = 0;  // Char: the character (a code point); lengths and counts: the number found
  std::size_t b = 0;  // Char: the position; GroupLength: the group
};
std::string fmt_uuid_parse_error(const UuidParseError& e);

// The hyphenated lower-case form, 36 bytes.
std::array<char, 36> format_uuid(const Uuid& u);
void push_uuid(const Uuid& u, std::string& out);
std::string to_string(const Uuid& u);

// The four text forms: 32 hex digits, hyphenated 8-4-4-4-12, that form in braces, and behind
// "urn:uuid:"; hex digits in either case.
Expected<Uuid, UuidParseError> parse_uuid(std::string_view text);
// Exactly 16 bytes, in order.
Expected<Uuid, UuidParseError> uuid_from_bytes(std::string_view bytes);

// A fresh version 7 identifier; strictly increasing within the process.
Uuid new_uuid_v7();

namespace detail {
// new_uuid_v7 over an injected clock, random source and stamp. A random source that keeps failing
// stops the process: a predictable identifier would collide across installations.
Uuid new_uuid_v7(const Clock& clock, RandomSource& random, std::atomic<std::uint64_t>& last_stamp);
}  // namespace detail

}  // namespace talvenor::common

template <>
struct std::hash<talvenor::common::Uuid> {
  std::size_t operator()(const talvenor::common::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

template <>
struct fmt::formatter<talvenor::common::Uuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const talvenor::common::Uuid& u, Ctx& ctx) const {
    auto text = talvenor::common::format_uuid(u);
    return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
  }
};
