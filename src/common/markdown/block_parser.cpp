/*
 * Splits text into lines and groups the lines into Markdown blocks: fenced code, quotes, lists and
 * paragraphs. parse_markdown unifies the line breaks and cuts the lines, while parse_blocks takes
 * lines already cut; both go through parse_lines, which runs a BlockParser over the thread's
 * shared inline parser. The block parser looks at each line's start to choose a block, takes as
 * many lines as belong to it and goes on after them. The marker functions expect a line already
 * trimmed of white space.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/markdown/detail/inline_parser.hpp"
#include "common/markdown/parser.hpp"
#include "common/unicode.hpp"

namespace talvenor::common {
namespace {

bool is_fence_info_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
         c == '+' || c == '-' || c == '.' || c == '_';
}

// Stops at the first invalid UTF-8 sequence as well as at the first character that is not white
// space.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    Utf8Char c = utf8_decode(s, next);
    if (!c.valid || !is_white_space(c.cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class BlockParser {
 public:
  explicit BlockParser(detail::InlineParser& inline_parser) : inline_(inline_parser) {}

  MarkdownBlocks parse(std::span<const std::string_view> lines, bool inside_quote) {
    MarkdownBlocks blocks;
    const std::size_t n = lines.size();
    std::size_t i = 0;
    // Each branch takes at least line i before it moves on, which is what ends this loop. The
    // order of the tests decides what a line is; a paragraph is what remains.
    while (i < n) {
      const std::string_view t = trim_white_space(lines[i]);
      if (t.empty()) {
        ++i;
        continue;
      }
      // Only a bare ``` closes the block, so a line such as ```js inside it is kept as code.
      // Without a closing line the code runs to the last line.
      if (auto fence = parse_fence_line(t)) {
        std::size_t close = i + 1;
        while (close < n && trim_white_space(lines[close]) != "```") ++close;
        MarkdownBlock::Code code;
        for (std::size_t k = i + 1; k < close; ++k) {
          if (k > i + 1) code.text.push_back('\n');
          // The raw line is added, not the trimmed one, to keep the code's indentation.
          code.text.append(lines[k]);
        }
        if (fence->info) code.info = std::string(*fence->info);
        blocks.push_back(std::move(code));
        i = close < n ? close + 1 : n;
        continue;
      }
      // Quotes do not nest: the recursive call passes true, so for ">> a" the inner line "> a"
      // becomes paragraph text.
      if (!inside_quote && t.front() == '>') {
        std::vector<std::string_view> inner;
        std::size_t k = i;
        for (; k < n; ++k) {
          std::string_view tk = trim_white_space(lines[k]);
          if (tk.empty() || tk.front() != '>') break;
          tk.remove_prefix(1);
          // One space at most belongs to the marker. A lone ">" leaves an empty line, which
          // separates blocks within the quote.
          if (!tk.empty() && tk.front() == ' ') tk.remove_prefix(1);
          inner.push_back(tk);
        }
        blocks.push_back(MarkdownBlock::Quote{parse(inner, true)});
        i = k;
        continue;
      }
      if (auto marker = parse_list_marker(t)) {
        MarkdownBlock::List list;
        list.ordered = marker->ordered;
        list.start = marker->ordered ? marker->number : 1;
        std::size_t k = i;
        for (; k < n; ++k) {
          // An item is a single line. Only the first number counts: "3. a" then "7. b" is one list
          // that starts at 3, while a change between bullets and numbers begins a new list.
          auto item = k == i ? marker : parse_list_marker(trim_white_space(lines[k]));
          if (!item || item->ordered != list.ordered) break;
          list.items.push_back(inline_.parse_line(item->text));
        }
        blocks.push_back(std::move(list));
        i = k;
        continue;
      }
      MarkdownBlock::Paragraph para;
      inline_.parse_line_into(t, para.children);
      std::size_t k = i + 1;
      for (; k < n; ++k) {
        const std::string_view tk = trim_white_space(lines[k]);
        // These must match the tests that open the other blocks above, or a paragraph would
        // swallow the start of one.
        if (tk.empty() || parse_fence_line(tk) || (!inside_quote && tk.front() == '>') ||
            parse_list_marker(tk))
          break;
        para.children.push_back(MarkdownInline::LineBreak{});
        inline_.parse_line_into(tk, para.children);
      }
      blocks.push_back(std::move(para));
      i = k;
    }
    return blocks;
  }

 private:
  detail::InlineParser& inline_;
};

// The inline parser's buffers serve every message a thread parses, so a window of messages does
// not allocate them again for each one. Parsing never calls back out, so the one parser per thread
// is never used twice at once.
detail::InlineParser& thread_inline_parser() {
  thread_local detail::InlineParser parser;
  return parser;
}

// After a text far longer than a message the buffers are given back rather than kept.
constexpr std::size_t kKeepBuffersUpTo = 64 * 1024;

MarkdownBlocks parse_lines(std::span<const std::string_view> lines, bool inside_quote,
                           std::size_t text_size) {
  detail::InlineParser& parser = thread_inline_parser();
  MarkdownBlocks blocks = BlockParser(parser).parse(lines, inside_quote);
  // Done only after the blocks are built, since the parse uses this same parser by reference.
  if (text_size > kKeepBuffersUpTo) parser = detail::InlineParser();
  return blocks;
}

}  // namespace

MarkdownBlocks parse_markdown(std::string_view text) {
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized.reserve(text.size());
    // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc".
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        normalized.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        normalized.push_back(text[i]);
      }
    }
    text = normalized;
  }
  // Most messages are a few lines: those need no allocation for the list of lines.
  std::array<std::string_view, 16> few;
  std::vector<std::string_view> many;
  // One more than the number of breaks, so even empty text has one line and count - 1 below cannot
  // wrap.
  const std::size_t count =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (count > few.size()) many.resize(count);
  const std::span<std::string_view> lines =
      count > few.size() ? std::span<std::string_view>(many) : std::span(few).first(count);
  std::size_t begin = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t nl = text.find('\n', begin);
    lines[i] = text.substr(begin, nl - begin);
    begin = nl + 1;
  }
  // The rest after the last break, empty when the text ends with one. For "a\nb", count is 2,
  // lines[0] is "a", begin is 2 and this line is "b".
  lines[count - 1] = text.substr(begin);
  return parse_lines(lines, false, text.size());
}

MarkdownBlocks parse_blocks(std::span<const std::string_view> lines, bool inside_quote) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size();
  return parse_lines(lines, inside_quote, size);
}

std::optional<FenceLine> parse_fence_line(std::string_view trimmed) {
  if (!trimmed.starts_with("```")) return std::nullopt;
  const std::string_view info = trim_white_space(trimmed.substr(3));
  if (info.empty()) return FenceLine{};
  // A line with a longer info, or with a character outside the set, is no fence and falls to the
  // later tests. So "````" is refused, its info being a backtick.
  if (info.size() > 20) return std::nullopt;
  for (char c : info)
    if (!is_fence_info_char(c)) return std::nullopt;
  return FenceLine{info};
}

std::optional<ListMarker> parse_list_marker(std::string_view trimmed) {
  auto is_gap = [](char c) { return c == ' ' || c == '\t'; };
  // The gap is required, which keeps "**bold**" and "-5" from being read as list items.
  if (trimmed.size() >= 2 && (trimmed[0] == '-' || trimmed[0] == '*') && is_gap(trimmed[1])) {
    const std::string_view rest = trim_start(trimmed.substr(2));
    if (rest.empty()) return std::nullopt;
    return ListMarker{false, 0, rest};
  }
  std::size_t digits = 0;
  // Counts up to ten digits so that a number of ten or more is noticed and refused below. Nine
  // digits give at most 999999999, which fits the 32-bit number.
  while (digits < trimmed.size() && digits < 10 && trimmed[digits] >= '0' && trimmed[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 9 || digits + 1 >= trimmed.size() || trimmed[digits] != '.' ||
      !is_gap(trimmed[digits + 1]))
    return std::nullopt;
  const std::string_view rest = trim_start(trimmed.substr(digits + 2));
  if (rest.empty()) return std::nullopt;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < digits; ++i)
    number = number * 10 + static_cast<std::uint32_t>(trimmed[i] - '0');
  // For "12. tea", digits is 2, the dot is at 2, the gap at 3, the rest is "tea" and the number is
  // 1 * 10 + 2 = 12.
  return ListMarker{true, number, rest};
}

MarkdownInlines parse_inline_line(std::string_view text) {
  return detail::InlineParser().parse_line(text);
}

std::optional<Uuid> parse_mention_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // The runs between the dashes have 8, 4, 4, 4 and 12 digits, all even, so i + 1 stays inside
    // the run and the last pair is at 34 and 35. The 32 digits fill 16 bytes; "a7" gives 10 << 4 |
    // 7 = 167.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

}  // namespace talvenor::common
