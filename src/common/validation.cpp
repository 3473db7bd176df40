/*
 * Checks user-supplied text against length and character rules and reports the first rule broken
 * as a kind with an optional limit. The validators decode with utf8_decode, so an ill-formed
 * sequence counts as one U+FFFD and is not refused by these rules. Display text is measured in
 * characters after trimming, whereas bodies and emoji are measured in bytes.
 */
#include "common/expected.hpp"
#include "common/validation.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace talvenor::common {
namespace {

// The limit stays 0 for kinds whose message does not print one.
std::unexpected<ValidationError> fail(ValidationError::Kind kind, std::uint64_t limit = 0) {
  return std::unexpected(ValidationError{kind, limit});
}

}  // namespace

std::string fmt_validation_error(const ValidationError& e) {
  using K = ValidationError::Kind;
  switch (e.kind) {
    case K::Empty:
      return "must not be empty";
    case K::TooLong:
      return fmt::format("longer than {}", e.limit);
    case K::NotAllowed:
      return "contains a character that is not allowed";
    case K::InvalidFormat:
      return "has an invalid format";
    case K::BodyTooLarge:
      return fmt::format("message body larger than {} bytes", e.limit);
    case K::TooMany:
      return fmt::format("more than {} items", e.limit);
  }
  return {};
}

// The result is a trimmed view into the caller's text, so it is valid no longer than that text.
Expected<std::string_view, ValidationError> validate_display_text(std::string_view text,
                                                                       std::uint64_t min_chars,
                                                                       std::uint64_t max_chars) {
  std::string_view trimmed = trim_white_space(text);
  std::uint64_t chars = 0;
  // Trimming has already run, so a newline at either end is dropped while one in the middle is
  // refused.
  for (std::size_t pos = 0; pos < trimmed.size(); ++chars)
    if (is_control(utf8_decode(trimmed, pos).cp)) return fail(ValidationError::Kind::NotAllowed);
  // Text that is too short is reported as Empty even when it has characters; a min_chars of 0 lets
  // empty text pass.
  if (chars < min_chars) return fail(ValidationError::Kind::Empty);
  if (chars > max_chars) return fail(ValidationError::Kind::TooLong, max_chars);
  return trimmed;
}

Expected<void, ValidationError> validate_body(std::string_view body,
                                                   std::size_t attachment_count) {
  // The size test comes first and bounds the scan below.
  if (body.size() > kMaxBodyBytes) return fail(ValidationError::Kind::BodyTooLarge, kMaxBodyBytes);
  if (attachment_count > kMaxAttachments)
    return fail(ValidationError::Kind::TooMany, kMaxAttachments);
  for (std::size_t pos = 0; pos < body.size();) {
    char32_t cp = utf8_decode(body, pos).cp;
    if (is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r')
      return fail(ValidationError::Kind::NotAllowed);
  }
  // An attachment makes up for a blank body; without one, white space alone counts as empty.
  if (attachment_count == 0 && trim_white_space(body).empty())
    return fail(ValidationError::Kind::Empty);
  return {};
}

Expected<void, ValidationError> validate_emoji(std::string_view text) {
  if (text.empty()) return fail(ValidationError::Kind::Empty);
  if (text.size() > kMaxEmojiBytes) return fail(ValidationError::Kind::TooLong, kMaxEmojiBytes);
  bool ascii_only = true;
  for (std::size_t pos = 0; pos < text.size();) {
    // Must read the byte before utf8_decode moves pos on to the next character.
    ascii_only = ascii_only && static_cast<unsigned char>(text[pos]) < 0x80;
    char32_t cp = utf8_decode(text, pos).cp;
    if (is_white_space(cp) || is_control(cp)) return fail(ValidationError::Kind::NotAllowed);
  }
  // One character outside ASCII is enough to pass, so "ok" is refused here while a single accented
  // letter is accepted.
  if (ascii_only) return fail(ValidationError::Kind::InvalidFormat);
  return {};
}

}  // namespace talvenor::common
