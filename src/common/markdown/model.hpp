#pragma once
// The parsed form of a message body: blocks holding inline nodes. A tree owns all its texts.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/uuid.hpp"

namespace talvenor::common {

struct MarkdownInline {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct LineBreak {
    friend bool operator==(const LineBreak&, const LineBreak&) = default;
  };
  struct Bold {
    std::vector<MarkdownInline> children;
    friend bool operator==(const Bold&, const Bold&) = default;
  };
  struct Italic {
    std::vector<MarkdownInline> children;
    friend bool operator==(const Italic&, const Italic&) = default;
  };
  struct Strike {
    std::vector<MarkdownInline> children;
    friend bool operator==(const Strike&, const Strike&) = default;
  };
  struct Code {
    std::string text;
    friend bool operator==(const Code&, const Code&) = default;
  };
  // Bracket links always have a label (possibly empty); autolinks never do.
  struct Link {
    std::string url;
    std::optional<std::vector<MarkdownInline>> label;
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct UserMention {
    Uuid id;
    friend bool operator==(const UserMention&, const UserMention&) = default;
  };
  struct ChannelMention {
    Uuid id;
    friend bool operator==(const ChannelMention&, const ChannelMention&) = default;
  };
  struct GroupMention {
    Uuid id;
    friend bool operator==(const GroupMention&, const GroupMention&) = default;
  };
  struct Here {
    friend bool operator==(const Here&, const Here&) = default;
  };
  struct Everyone {
    friend bool operator==(const Everyone&, const Everyone&) = default;
  };

  using Value = std::variant<Text, LineBreak, Bold, Italic, Strike, Code, Link, UserMention,
                             ChannelMention, GroupMention, Here, Everyone>;
  Value value;

  template <class T>
  MarkdownInline(T v) : value(std::move(v)) {}
  friend bool operator==(const MarkdownInline&, const MarkdownInline&) = default;
};

struct MarkdownBlock {
  // Consecutive text lines, joined by LineBreak nodes.
  struct Paragraph {
    std::vector<MarkdownInline> children;
    friend bool operator==(const Paragraph&, const Paragraph&) = default;
  };
  // A fenced block; text is the lines between the fences joined by line feeds, as written.
  struct Code {
    std::string text;
    std::optional<std::string> info;
    friend bool operator==(const Code&, const Code&) = default;
  };
  // One level only: its blocks never hold another Quote.
  struct Quote {
    std::vector<MarkdownBlock> blocks;
    friend bool operator==(const Quote&, const Quote&) = default;
  };
  struct List {
    std::vector<std::vector<MarkdownInline>> items;
    std::uint32_t start = 1;  // the first number of an ordered list, 1 for an unordered one
    bool ordered = false;
    friend bool operator==(const List&, const List&) = default;
  };

  using Value = std::variant<Paragraph, Code, Quote, List>;
  Value value;

  template <class T>
  MarkdownBlock(T v) : value(std::move(v)) {}
  friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

using MarkdownInlines = std::vector<MarkdownInline>;
using MarkdownBlocks = std::vector<MarkdownBlock>;

// A compact one-line form for tests and diagnostics, for example
//   P("see " L<https://x>("docs") BR B("now")) Q(P("quoted")) UL(["a"] ["b"]) OL3(["c"])
//   CODE:sh("ls -l") with inline code as C"x", mentions as @id, #id, !group:id, !here, !channel.
// Texts are quoted with \" \\ \n \r \t and \xHH for other control and ill-formed bytes.
std::string to_debug_text(const MarkdownBlocks& blocks);
std::string to_debug_text(const MarkdownInlines& nodes);

}  // namespace talvenor::common
