/*
 * Rewrites broadcast words in a single pass from left to right. At each position the loop tries a
 * fenced stretch, then a broadcast form, then inline code, and otherwise copies one character.
 * What it remembers between steps is the read position and the character before it, which decides
 * whether an "@" may start a mention.
 */
#include "common/markdown/outgoing.hpp"

#include "common/unicode.hpp"

namespace talvenor::common {

namespace {

struct BroadcastForm {
  std::string_view written;
  std::string_view token;
};

// Tried in this order at each candidate position.
constexpr BroadcastForm kForms[] = {
    {"@here", "<!here>"},
    {"@hier", "<!here>"},
    {"@channel", "<!channel>"},
    {"@kanaal", "<!channel>"},
};

constexpr std::string_view kFence = "```";

// Markup that may wrap a mention ("(@here)", "*@here*", "> @here") besides white space.
bool may_precede(char32_t c) {
  switch (c) {
    case '(':
    case '[':
    case '{':
    case '"':
    case '\'':
    case '>':
    case '*':
    case '_':
    case '~':
      return true;
    default:
      return is_white_space(c);
  }
}

// A form followed by one of these is part of a longer word ("@heres", "@here-team", "@here²").
bool continues_word(std::string_view text, std::size_t at) {
  // A form at the very end of the text is complete.
  if (at >= text.size()) return false;
  const char32_t c = utf8_decode(text, at).cp;
  return c == '_' || c == '-' || is_alphanumeric(c);
}

char32_t last_char(std::string_view text, std::size_t end) {
  return utf8_decode_before(text, end).cp;
}

}  // namespace

std::optional<std::string> transform_outgoing_mentions(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  // Empty only at the start of the text, where a mention may stand without anything before it.
  std::optional<char32_t> previous;
  std::size_t pos = 0;
  // Copies [pos, end) unchanged and moves on behind it.
  const auto copy_to = [&](std::size_t end) {
    out.append(text.substr(pos, end - pos));
    previous = last_char(text, end);
    pos = end;
  };
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // Must come before the single backtick rule, which would take the first two backticks of a
    // fence as an empty code span.
    if (rest.starts_with(kFence)) {
      // The search starts behind the opening fence so that it can't close itself. Without a
      // closing fence the rest of the text is copied unchanged.
      const std::size_t close = text.find(kFence, pos + kFence.size());
      copy_to(close == std::string_view::npos ? text.size() : close + kFence.size());
      continue;
    }
    if (rest[0] == '@' && (!previous || may_precede(*previous))) {
      const BroadcastForm* applied = nullptr;
      for (const BroadcastForm& form : kForms) {
        if (rest.starts_with(form.written) && !continues_word(text, pos + form.written.size())) {
          applied = &form;
          break;
        }
      }
      if (applied) {
        out.append(applied->token);
        changed = true;
        // Stands for the end of the token just written, and ">" may precede a mention, so
        // "@here@here" becomes "<!here><!here>".
        previous = U'>';
        pos += applied->written.size();
        continue;
      }
    }
    if (rest[0] == '`') {
      // A line feed ends the span as well, so a stray backtick protects no more than its own line.
      const std::size_t close = text.find_first_of("`\n", pos + 1);
      copy_to(close == std::string_view::npos ? text.size() : close + 1);
      continue;
    }
    const std::size_t start = pos;
    // Decoding moves pos behind the character, and the bytes passed over are copied as they were.
    previous = utf8_decode(text, pos).cp;
    out.append(text.substr(start, pos - start));
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace talvenor::common
