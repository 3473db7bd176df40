#pragma once
// Writes a markdown tree back as text of the dialect, escaping plain text so that it reads back as
// the same text.

#include <string>

#include "common/markdown/model.hpp"

namespace talvenor::common {

// Appends to out.
void write_markdown(const MarkdownBlocks& blocks, std::string& out);
// Appends to out; at_line_start says whether the first node begins a line.
void write_markdown_inline(const MarkdownInlines& nodes, std::string& out, bool at_line_start);

std::string write_markdown(const MarkdownBlocks& blocks);

}  // namespace talvenor::common
