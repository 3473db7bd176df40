#pragma once
// One coloured piece of a code block as the page receives it: its kind and its text. The tokens of
// a block, joined in order, give the code text back (see views/highlight.hpp).
//
//   CodeToken{TokenKind::Keyword, "fn"}  // {"kind":"keyword","text":"fn"}
//
// Plain values: build and write them on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "codec/codec.hpp"

namespace talvenor::views {

enum class TokenKind : std::uint8_t {
  Plain,
  Keyword,
  Type,
  Function,
  String,
  Number,
  Comment,
  Meta,
  Tag,
  Attribute,
  Property,
  Variable,
  Inserted,
  Deleted,
};
BOOST_DESCRIBE_ENUM(TokenKind, Plain, Keyword, Type, Function, String, Number, Comment, Meta, Tag,
                    Attribute, Property, Variable, Inserted, Deleted)

struct CodeToken {
  TokenKind kind = TokenKind::Plain;
  std::string text;
  friend bool operator==(const CodeToken&, const CodeToken&) = default;
};
BOOST_DESCRIBE_STRUCT(CodeToken, (), (kind, text))

}  // namespace talvenor::views

namespace talvenor::codec {

template <>
struct EnumTraits<views::TokenKind> {
  static constexpr std::string_view name = "TokenKind";
  static constexpr std::array<std::string_view, 14> names = {
      "plain", "keyword", "type",      "function", "string",   "number",   "comment",
      "meta",  "tag",     "attribute", "property", "variable", "inserted", "deleted"};
};

template <>
struct RecordTraits<views::CodeToken> {
  static constexpr auto spec = record_spec("CodeToken", camel_case_keys);
};

}  // namespace talvenor::codec
