/*
 * Renders a parsed markdown tree as a single line that shows its structure. Both to_debug_text
 * overloads start with an empty string and hand it down by reference, and the helpers append to
 * it. debug_blocks walks the blocks, calling itself for a quote and going to debug_inlines for
 * inline content, while debug_inlines and debug_group call each other for nested nodes. Text and
 * code contents pass through quoted, so a line feed inside them comes out as an escape and not as
 * a new line.
 */
#include "common/markdown/model.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace talvenor::common {
namespace {

void quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const Utf8Char c = utf8_decode(text, pos);
    // An ill-formed sequence is consumed one byte at a time, wherever the decoder stopped, so that
    // the byte after it can still start a character of its own.
    if (!c.valid) pos = begin + 1;
    if (!c.valid || is_control(c.cp)) {
      // The code point of a failed decode is not looked at: the substitute matches no case and
      // leads to the byte escapes.
      switch (c.valid ? c.cp : 0xFFFFFFFF) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Escapes bytes, not code points: byte 0x01 gives \x01, and a control character encoded
          // in two bytes gives two such groups.
          for (std::size_t i = begin; i < pos; ++i)
            fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                           static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      }
    } else if (c.cp == '"' || c.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.cp));
    } else {
      out.append(text.substr(begin, pos - begin));
    }
  }
  out.push_back('"');
}

// Declared ahead because debug_group and debug_inlines call each other.
void debug_inlines(const MarkdownInlines& nodes, std::string& out);

void debug_group(std::string_view name, const MarkdownInlines& children, std::string& out) {
  out.append(name);
  out.push_back('(');
  debug_inlines(children, out);
  out.push_back(')');
}

void debug_inlines(const MarkdownInlines& nodes, std::string& out) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using I = MarkdownInline;
          if constexpr (std::is_same_v<T, I::Text>) {
            quoted(v.text, out);
          } else if constexpr (std::is_same_v<T, I::LineBreak>) {
            out.append("BR");
          } else if constexpr (std::is_same_v<T, I::Bold>) {
            debug_group("B", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Italic>) {
            debug_group("I", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Strike>) {
            debug_group("S", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Code>) {
            out.push_back('C');
            quoted(v.text, out);
          } else if constexpr (std::is_same_v<T, I::Link>) {
            out.append("L<");
            out.append(v.url);
            out.push_back('>');
            // An empty label still prints its parentheses, so L<u>() is a bracket link without
            // label text and L<u> is an autolink.
            if (v.label) debug_group("", *v.label, out);
          } else if constexpr (std::is_same_v<T, I::UserMention>) {
            out.push_back('@');
            push_uuid(v.id, out);
          } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
            out.push_back('#');
            push_uuid(v.id, out);
          } else if constexpr (std::is_same_v<T, I::GroupMention>) {
            out.append("!group:");
            push_uuid(v.id, out);
          } else if constexpr (std::is_same_v<T, I::Here>) {
            out.append("!here");
          } else {
            // Everyone is the one alternative left here. A new alternative needs a branch above,
            // or it would print as this one.
            out.append("!channel");
          }
        },
        nodes[i].value);
  }
}

void debug_blocks(const MarkdownBlocks& blocks, std::string& out) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(' ');
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) {
            debug_group("P", b.children, out);
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Code>) {
            out.append("CODE");
            // The info string shows only when present, so a fence with info "sh" starts CODE:sh(
            // and one without starts CODE(.
            if (b.info) {
              out.push_back(':');
              out.append(*b.info);
            }
            out.push_back('(');
            quoted(b.text, out);
            out.push_back(')');
          } else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) {
            out.append("Q(");
            debug_blocks(b.blocks, out);
            out.push_back(')');
          } else {
            // Only ordered lists show their start number: a start of 3 gives OL3(, while the start
            // of an unordered list is not printed.
            if (b.ordered)
              fmt::format_to(std::back_inserter(out), "OL{}(", b.start);
            else
              out.append("UL(");
            for (std::size_t k = 0; k < b.items.size(); ++k) {
              if (k > 0) out.push_back(' ');
              out.push_back('[');
              debug_inlines(b.items[k], out);
              out.push_back(']');
            }
            out.push_back(')');
          }
        },
        blocks[i].value);
  }
}

}  // namespace

std::string to_debug_text(const MarkdownBlocks& blocks) {
  std::string out;
  debug_blocks(blocks, out);
  return out;
}

std::string to_debug_text(const MarkdownInlines& nodes) {
  std::string out;
  debug_inlines(nodes, out);
  return out;
}

}  // namespace talvenor::common
