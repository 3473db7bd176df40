/*
 * Turns a markdown tree back into dialect text, appending to one output string. write_markdown
 * separates the blocks and write_block lays out each kind, calling write_markdown again for the
 * inside of a quote. Inline content goes through write_markdown_inline, which tracks whether the
 * next node begins a line and passes that on to write_text, where plain text is escaped. Code
 * contents and URLs are written as they are, without escapes.
 */
#include "common/markdown/writer.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace talvenor::common {
namespace {

constexpr std::uint32_t kMaxListNumber = 999999999;

// Compares the end of out with word, lowering only the letters of out, so word must be given in
// lower case: "see HTTP" ends with "http".
bool ends_with_ascii_ci(const std::string& out, std::string_view word) {
  if (out.size() < word.size()) return false;
  const std::size_t base = out.size() - word.size();
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = out[base + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void write_text(std::string_view text, std::string& out, bool at_line_start) {
  // The "." that would turn a line starting with a number into an ordered list item.
  std::size_t number_dot = std::string_view::npos;
  // Only a dot right behind the leading digits matters: "12. x" becomes "12\. x", while in "v1. x"
  // the dot stays bare. If there is none, number_dot keeps a value that no index reaches.
  if (at_line_start) {
    std::size_t d = 0;
    while (d < text.size() && is_digit(text[d])) ++d;
    if (d > 0 && d < text.size() && text[d] == '.') number_dot = d;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool escape = false;
    switch (c) {
      case '*':
      case '~':
      case '<':
      case '>':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '`':
        escape = true;
        break;
      case '-':
        // A hyphen can start a list item only as the first character of a line, so "-a-b" becomes
        // "\-a-b".
        escape = i == 0 && at_line_start;
        break;
      case '.':
        escape = i == number_dot;
        break;
      case ':':
        escape = ends_with_ascii_ci(out, "https") || ends_with_ascii_ci(out, "http") ||
                 ends_with_ascii_ci(out, "mailto");
        break;
      default:
        break;
    }
    if (escape) out.push_back('\\');
    out.push_back(c);
  }
}

void write_delimited(std::string_view delim, const MarkdownInlines& children, std::string& out) {
  out.append(delim);
  // The delimiter already stands before the children, so their first node doesn't begin a line.
  write_markdown_inline(children, out, false);
  out.append(delim);
}

// The prefix brings the opening "<", and the closing ">" is added here.
void write_id(std::string_view prefix, const Uuid& id, std::string& out) {
  out.append(prefix);
  push_uuid(id, out);
  out.push_back('>');
}

void write_block(const MarkdownBlock& block, std::string& out) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, MarkdownBlock::Paragraph>) {
          write_markdown_inline(b.children, out, true);
        } else if constexpr (std::is_same_v<T, MarkdownBlock::Code>) {
          out.append("```");
          if (b.info) out.append(*b.info);
          out.push_back('\n');
          // The text is stored without a final line feed, so one is added before the closing
          // fence. Empty text therefore leaves one empty line between the fences.
          out.append(b.text);
          out.append("\n```");
        } else if constexpr (std::is_same_v<T, MarkdownBlock::Quote>) {
          // The inner blocks are written to a string of their own first, because the prefix has to
          // go before each finished line, including the blank ones between blocks. Paragraphs a
          // and b come out as the lines "> a", ">" and "> b".
          std::string scratch;
          write_markdown(b.blocks, scratch);
          std::size_t begin = 0;
          for (;;) {
            const std::size_t nl = scratch.find('\n', begin);
            const std::string_view line =
                std::string_view(scratch).substr(begin, nl == std::string::npos ? nl : nl - begin);
            // begin is zero only for the first line, so the line feeds fall between lines and none
            // follows the last.
            if (begin > 0) out.push_back('\n');
            if (line.empty()) {
              out.push_back('>');
            } else {
              out.append("> ");
              out.append(line);
            }
            // Tested after the line is written, so an empty quote still yields a single ">".
            if (nl == std::string::npos) break;
            begin = nl + 1;
          }
        } else {
          for (std::size_t i = 0; i < b.items.size(); ++i) {
            if (i > 0) out.push_back('\n');
            if (b.ordered) {
              // Added in 64 bits so that a large start can't wrap around. Numbers stop at the
              // maximum: a start of 999999998 with three items gives 999999998, 999999999,
              // 999999999.
              const std::uint64_t number = std::uint64_t{b.start} + i;
              fmt::format_to(std::back_inserter(out), "{}. ",
                             number > kMaxListNumber ? std::uint64_t{kMaxListNumber} : number);
            } else {
              out.append("- ");
            }
            // The item's text counts as the start of a line although the marker precedes it, so an
            // item reading "- x" is written as "- \- x" and not as a marker within a marker.
            write_markdown_inline(b.items[i], out, true);
          }
        }
      },
      block.value);
}

}  // namespace

void write_markdown(const MarkdownBlocks& blocks, std::string& out) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Consecutive text lines belong to one paragraph, so a blank line is needed to keep
    // neighbouring paragraphs apart.
    if (i > 0) out.append("\n\n");
    write_block(blocks[i], out);
  }
}

std::string write_markdown(const MarkdownBlocks& blocks) {
  std::string out;
  write_markdown(blocks, out);
  return out;
}

void write_markdown_inline(const MarkdownInlines& nodes, std::string& out, bool at_line_start) {
  bool line_start = at_line_start;
  for (const MarkdownInline& node : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using I = MarkdownInline;
          if constexpr (std::is_same_v<T, I::Text>) {
            write_text(v.text, out, line_start);
          } else if constexpr (std::is_same_v<T, I::LineBreak>) {
            out.push_back('\n');
          } else if constexpr (std::is_same_v<T, I::Bold>) {
            write_delimited("**", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Italic>) {
            write_delimited("_", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Strike>) {
            write_delimited("~~", v.children, out);
          } else if constexpr (std::is_same_v<T, I::Code>) {
            out.push_back('`');
            out.append(v.text);
            out.push_back('`');
          } else if constexpr (std::is_same_v<T, I::Link>) {
            // An empty label is written as [](url) and a missing one as <url>, which keeps the two
            // kinds of link distinct.
            if (v.label) {
              out.push_back('[');
              write_markdown_inline(*v.label, out, false);
              out.append("](");
              out.append(v.url);
              out.push_back(')');
            } else {
              out.push_back('<');
              out.append(v.url);
              out.push_back('>');
            }
          } else if constexpr (std::is_same_v<T, I::UserMention>) {
            write_id("<@", v.id, out);
          } else if constexpr (std::is_same_v<T, I::ChannelMention>) {
            write_id("<#", v.id, out);
          } else if constexpr (std::is_same_v<T, I::GroupMention>) {
            write_id("<!group:", v.id, out);
          } else if constexpr (std::is_same_v<T, I::Here>) {
            out.append("<!here>");
          } else {
            out.append("<!channel>");
          }
          // After the first node, only a line break puts the next one at a line start: the text
          // "a", a break and the text "- b" give "a" and then "\- b" on the next line.
          line_start = std::is_same_v<T, I::LineBreak>;
        },
        node.value);
  }
}

}  // namespace talvenor::common
