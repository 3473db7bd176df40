#pragma once
// The small encoders of the account component and its users: Base64 in both alphabets of
// RFC 4648, percent-encoding of URL components, the form-urlencoded body and query, its decoder
// for redirect callbacks, and the sanitiser that makes secret-key labels. Pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::net {

inline constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `alphabet` holds 64 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad);
std::string base64_encode(std::string_view bytes, std::string_view alphabet, bool pad);
// A-Z, a-z, 0-9, "-", ".", "_" and "~" kept; every other byte as "%" and two upper-case digits.
std::string percent_encode(std::string_view text);
// "name=value" pairs, each side percent-encoded, joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// One name or value of a form-encoded string: "+" is a space, "%XX" a byte, a broken escape
// stays as written; invalid UTF-8 in the result becomes U+FFFD.
std::string form_decode_component(std::string_view text);
// ASCII letters, digits and "-" stay; every other character becomes one "_".
std::string sanitize_label(std::string_view text);

}  // namespace talvenor::net
