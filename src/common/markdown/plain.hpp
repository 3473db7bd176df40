#pragma once
// Plain text without markup, and the mentions a message makes.

#include <string>
#include <vector>

#include "common/markdown/model.hpp"

namespace talvenor::common {

std::string markdown_to_plain(const MarkdownBlocks& blocks);

struct MentionSet {
  std::vector<Uuid> users;     // in order of first appearance, each once
  std::vector<Uuid> channels;  // same
  std::vector<Uuid> groups;    // same
  bool here = false;
  bool everyone = false;
  friend bool operator==(const MentionSet&, const MentionSet&) = default;
};

MentionSet collect_mentions(const MarkdownBlocks& blocks);

}  // namespace talvenor::common
