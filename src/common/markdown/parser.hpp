#pragma once
// The message markdown dialect of the service (not CommonMark). Parsing never fails: text that
// matches no rule stays text. Runs in time linear in the input.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/markdown/model.hpp"

namespace talvenor::common {

MarkdownBlocks parse_markdown(std::string_view text);

// Blocks of a list of lines; inside_quote is true for the lines of a quote, where ">" is text.
MarkdownBlocks parse_blocks(std::span<const std::string_view> lines, bool inside_quote);

struct FenceLine {
  std::optional<std::string_view> info;  // a view into the line
};
// On a trimmed line: nullopt when it is not an opening fence.
std::optional<FenceLine> parse_fence_line(std::string_view trimmed);

struct ListMarker {
  bool ordered = false;
  std::uint32_t number = 0;  // ordered items only
  std::string_view text;     // the item's text, a view into the line
};
// On a trimmed line: nullopt when it is not a list item.
std::optional<ListMarker> parse_list_marker(std::string_view trimmed);

// The inline parser for one trimmed paragraph line or list item text.
MarkdownInlines parse_inline_line(std::string_view text);

// Exactly the hyphenated 36-character form, hex digits of either case.
std::optional<Uuid> parse_mention_uuid(std::string_view text);

}  // namespace talvenor::common
