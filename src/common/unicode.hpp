#pragma once
// Unicode character classes and UTF-8 handling, over ICU. Classes answer from a table for ASCII.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t cp = 0;
  bool valid = true;  // false: cp is U+FFFD standing for one ill-formed byte sequence
};

// Decodes the character at pos and advances pos past it (past at least one byte).
Utf8Char utf8_decode(std::string_view s, std::size_t& pos);
// The character that ends right before pos, moving pos back to its start.
Utf8Char utf8_decode_before(std::string_view s, std::size_t& pos);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
std::size_t count_code_points(std::string_view s);

// The White_Space property.
bool is_white_space(char32_t cp);
// The Alphabetic property.
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
// Below U+0020, or U+007F to U+009F.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Removes White_Space at both ends.
std::string_view trim_white_space(std::string_view s);
// Full lower-casing with the root locale, never the process locale.
std::string to_lower(std::string_view s);

}  // namespace talvenor::common
