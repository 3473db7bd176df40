#pragma once
// Checks of user-typed text, with fixed messages.

#include "common/expected.hpp"
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvenor::common {

struct ValidationError {
  enum class Kind { Empty, TooLong, NotAllowed, InvalidFormat, BodyTooLarge, TooMany } kind;
  std::uint64_t limit = 0;  // TooLong, BodyTooLarge, TooMany: the maximum
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

inline constexpr std::uint64_t kMaxBodyBytes = 40960;
inline constexpr std::uint64_t kMaxAttachments = 10;
inline constexpr std::uint64_t kMaxEmojiBytes = 64;

std::string fmt_validation_error(const ValidationError& e);

// The trimmed text (a view into text), or the first rule it breaks.
Expected<std::string_view, ValidationError> validate_display_text(std::string_view text,
                                                                       std::uint64_t min_chars,
                                                                       std::uint64_t max_chars);
Expected<void, ValidationError> validate_body(std::string_view body,
                                                   std::size_t attachment_count);
Expected<void, ValidationError> validate_emoji(std::string_view text);

}  // namespace talvenor::common
