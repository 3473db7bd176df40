#include "codec/uuid_text.hpp"

#include <optional>

#include "codec/detail/fast.hpp"

#include "common/unicode.hpp"

namespace talvenor::codec {

namespace {

// common::parse_uuid writes past its 16 bytes when the groups of a hyphenated text hold more
// than 32 digits before a group length is checked. Such a text gets its error here, found the way
// the parser finds it (first bad character, else group count, else group length).
std::optional<common::UuidParseError> overlong_groups(std::string_view text) {
  std::size_t offset = 0;
  std::string_view body = text;
  if (text.starts_with("urn:uuid:")) {
    offset = 9;
    body = text.substr(9);
  } else if (text.size() >= 2 && text.front() == '{') {
    if (text.back() != '}') return std::nullopt;
    offset = 1;
    body = text.substr(1, text.size() - 2);
  }
  if (body.find('-') == std::string_view::npos) return std::nullopt;
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 0, group_start = 0, nibble = 0;
  bool overflow = false;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (groups < 5 && i - group_start != kGroupLen[groups]) {
        if (!overflow) return std::nullopt;
        std::size_t count = 1;
        for (char c : body) count += c == '-';
        if (count != 5)
          return common::UuidParseError{common::UuidParseError::Kind::GroupCount, count};
        return common::UuidParseError{common::UuidParseError::Kind::GroupLength, i - group_start,
                                      groups};
      }
      ++groups;
      group_start = i + 1;
      continue;
    }
    if (detail::hex_value(static_cast<unsigned char>(body[i])) < 0) {
      if (!overflow) return std::nullopt;
      std::size_t pos = offset + i;
      const auto c = common::utf8_decode(text, pos);
      return common::UuidParseError{common::UuidParseError::Kind::Char, c.cp, offset + i};
    }
    if (groups >= 5) continue;
    if (++nibble > 32) overflow = true;
  }
  return std::nullopt;
}

}  // namespace

Result<common::Uuid> parse_uuid_text(std::string_view text) {
  common::Uuid fast;
  if (detail::fast_uuid(text, fast)) return fast;
  if (auto e = overlong_groups(text)) return std::unexpected(uuid_parse_failed(*e));
  auto u = common::parse_uuid(text);
  if (!u) return std::unexpected(uuid_parse_failed(u.error()));
  return *u;
}

namespace detail {
Result<common::Uuid> uuid_from_byte_view(std::string_view bytes) {
  auto u = common::uuid_from_bytes(bytes);
  if (!u) return std::unexpected(uuid_parse_failed(u.error()));
  return *u;
}
}  // namespace detail

}  // namespace talvenor::codec
