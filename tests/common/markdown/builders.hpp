/*
 * Lets a test write an expected markdown tree as nested calls, such as para({text("b "),
 * bold({text("2")})}). Each function wraps its arguments in one alternative of MarkdownInline or
 * MarkdownBlock, and inline nodes go into blocks as Nodes. Nothing is parsed or checked, so a test
 * can also build trees that no text would produce.
 */
#pragma once
// Short constructors for markdown trees in test tables.

#include <optional>
#include <string>
#include <vector>

#include "common/markdown/model.hpp"

namespace talvenor::common::markdown_builders {

using I = MarkdownInline;
using Nodes = std::vector<MarkdownInline>;

inline I text(std::string t) { return I::Text{std::move(t)}; }
inline I br() { return I::LineBreak{}; }
inline I bold(Nodes c) { return I::Bold{std::move(c)}; }
inline I italic(Nodes c) { return I::Italic{std::move(c)}; }
inline I strike(Nodes c) { return I::Strike{std::move(c)}; }
inline I code(std::string t) { return I::Code{std::move(t)}; }
// No label at all, which differs from the overload below called with empty Nodes: that one stores
// a label that is present but empty.
inline I link(std::string url) { return I::Link{std::move(url), std::nullopt}; }
inline I link(std::string url, Nodes label) { return I::Link{std::move(url), std::move(label)}; }
inline I user(Uuid id) { return I::UserMention{id}; }
inline I channel(Uuid id) { return I::ChannelMention{id}; }
inline I group(Uuid id) { return I::GroupMention{id}; }
inline I here() { return I::Here{}; }
inline I everyone() { return I::Everyone{}; }

inline MarkdownBlock para(Nodes c) { return MarkdownBlock::Paragraph{std::move(c)}; }
inline MarkdownBlock code_block(std::string t, std::optional<std::string> info) {
  return MarkdownBlock::Code{std::move(t), std::move(info)};
}
inline MarkdownBlock quote(std::vector<MarkdownBlock> b) {
  return MarkdownBlock::Quote{std::move(b)};
}
// The arguments are reordered for List, which takes items, start, ordered. A start must be given
// for unordered lists as well.
inline MarkdownBlock list(bool ordered, std::uint32_t start, std::vector<Nodes> items) {
  return MarkdownBlock::List{std::move(items), start, ordered};
}

}  // namespace talvenor::common::markdown_builders
