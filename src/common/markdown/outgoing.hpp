#pragma once
// Broadcast mentions typed as plain words become the dialect's tokens before a body is sent:
// "@here" and "@hier" become "<!here>", "@channel" and "@kanaal" become "<!channel>". The text is
// not parsed as markdown; code is protected by a simpler rule of its own (any "```" up to the next
// one, and a single backtick up to the next backtick or line end), so a body's other markup,
// mentions and code stay byte for byte as typed.
//
//   transform_outgoing_mentions("hoi @hier!")  // "hoi <!here>!"
//   transform_outgoing_mentions("x@channel")   // nullopt: keep the text as it is
//
// A pure function: call it from any thread at once.

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::common {

// The new text when at least one form was replaced; otherwise nullopt, and nothing was allocated
// (a body without "@", the common case, costs one byte scan).
std::optional<std::string> transform_outgoing_mentions(std::string_view text);

}  // namespace talvenor::common
