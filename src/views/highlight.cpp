/*
 * Turns the info text and the body of a code block into a label and a list of coloured tokens. The
 * info text is looked up in a table of tags to pick a language, the language picks a scanner, and
 * the scanner appends spans to a list. That list is closed with a plain tail and then cut into
 * tokens. Spans hold byte offsets only, so the code text is not copied until the tokens are built.
 * The tables are constant and the rest is local to the call.
 */
#include "views/highlight.hpp"

#include <array>
#include <utility>

#include "common/unicode.hpp"
#include "views/detail/code_formats.hpp"
#include "views/detail/code_rules.hpp"
#include "views/detail/code_scan.hpp"

namespace talvenor::views {

namespace {

// Indexed by the numeric value of CodeLanguage, so the order must follow the enum exactly: Rust is
// 0 and reads "Rust", None is 23 and reads the empty last entry. A language inserted into the enum
// needs its label at the same place here, or the labels behind it shift by one.
constexpr std::array<std::string_view, 24> kLabels = {
    "Rust", "TypeScript", "JavaScript", "Python", "Go",   "Java", "Kotlin",     "Swift",
    "C",    "C++",        "C#",         "PHP",    "Ruby", "SQL",  "Shell",      "JSON",
    "YAML", "TOML",       "HTML",       "XML",    "CSS",  "Diff", "Dockerfile", ""};

struct TagEntry {
  // Compared with a lower-cased key, so it must be written in small letters; a capital would keep
  // the entry from ever matching.
  std::string_view tag;
  CodeLanguage language;
};

// Searched from the top, the first equal tag winning, so the order matters only if a tag is listed
// twice. A tag longer than kLongestTag needs that constant raised too, since longer input is
// turned away before the search.
constexpr TagEntry kTags[] = {
    {"rs", CodeLanguage::Rust},
    {"rust", CodeLanguage::Rust},
    {"ts", CodeLanguage::TypeScript},
    {"tsx", CodeLanguage::TypeScript},
    {"mts", CodeLanguage::TypeScript},
    {"cts", CodeLanguage::TypeScript},
    {"typescript", CodeLanguage::TypeScript},
    {"js", CodeLanguage::JavaScript},
    {"jsx", CodeLanguage::JavaScript},
    {"mjs", CodeLanguage::JavaScript},
    {"cjs", CodeLanguage::JavaScript},
    {"node", CodeLanguage::JavaScript},
    {"javascript", CodeLanguage::JavaScript},
    {"py", CodeLanguage::Python},
    {"py3", CodeLanguage::Python},
    {"python", CodeLanguage::Python},
    {"python3", CodeLanguage::Python},
    {"go", CodeLanguage::Go},
    {"golang", CodeLanguage::Go},
    {"java", CodeLanguage::Java},
    {"kt", CodeLanguage::Kotlin},
    {"kts", CodeLanguage::Kotlin},
    {"kotlin", CodeLanguage::Kotlin},
    {"swift", CodeLanguage::Swift},
    {"c", CodeLanguage::C},
    {"h", CodeLanguage::C},
    {"cc", CodeLanguage::Cpp},
    {"hh", CodeLanguage::Cpp},
    {"c++", CodeLanguage::Cpp},
    {"cpp", CodeLanguage::Cpp},
    {"cxx", CodeLanguage::Cpp},
    {"hpp", CodeLanguage::Cpp},
    {"hxx", CodeLanguage::Cpp},
    {"cs", CodeLanguage::CSharp},
    {"c#", CodeLanguage::CSharp},
    {"csharp", CodeLanguage::CSharp},
    {"php", CodeLanguage::Php},
    {"rb", CodeLanguage::Ruby},
    {"ruby", CodeLanguage::Ruby},
    {"sql", CodeLanguage::Sql},
    {"psql", CodeLanguage::Sql},
    {"mysql", CodeLanguage::Sql},
    {"pgsql", CodeLanguage::Sql},
    {"sqlite", CodeLanguage::Sql},
    {"postgres", CodeLanguage::Sql},
    {"postgresql", CodeLanguage::Sql},
    {"sh", CodeLanguage::Shell},
    {"ksh", CodeLanguage::Shell},
    {"zsh", CodeLanguage::Shell},
    {"bash", CodeLanguage::Shell},
    {"shell", CodeLanguage::Shell},
    {"console", CodeLanguage::Shell},
    {"shellsession", CodeLanguage::Shell},
    {"json", CodeLanguage::Json},
    {"json5", CodeLanguage::Json},
    {"jsonc", CodeLanguage::Json},
    {"geojson", CodeLanguage::Json},
    {"yml", CodeLanguage::Yaml},
    {"yaml", CodeLanguage::Yaml},
    {"toml", CodeLanguage::Toml},
    {"ini", CodeLanguage::Toml},
    {"cfg", CodeLanguage::Toml},
    {"conf", CodeLanguage::Toml},
    {"htm", CodeLanguage::Html},
    {"html", CodeLanguage::Html},
    {"xhtml", CodeLanguage::Html},
    {"vue", CodeLanguage::Html},
    {"svelte", CodeLanguage::Html},
    {"xml", CodeLanguage::Xml},
    {"svg", CodeLanguage::Xml},
    {"xsd", CodeLanguage::Xml},
    {"xsl", CodeLanguage::Xml},
    {"plist", CodeLanguage::Xml},
    {"css", CodeLanguage::Css},
    {"scss", CodeLanguage::Css},
    {"sass", CodeLanguage::Css},
    {"less", CodeLanguage::Css},
    {"diff", CodeLanguage::Diff},
    {"patch", CodeLanguage::Diff},
    {"docker", CodeLanguage::Dockerfile},
    {"dockerfile", CodeLanguage::Dockerfile},
    {"containerfile", CodeLanguage::Dockerfile},
};

// The longest tag has 13 bytes; anything longer cannot match.
constexpr std::size_t kLongestTag = 13;

using detail::CodeSpans;

// Formats with a scanner of their own are named here, and the rest share the rule-driven one. That
// scanner takes a range and gets the whole text.
void scan_code(CodeLanguage language, std::string_view code, CodeSpans& spans) {
  switch (language) {
    case CodeLanguage::Json:
      detail::scan_json(code, spans);
      return;
    case CodeLanguage::Yaml:
      detail::scan_yaml(code, spans);
      return;
    case CodeLanguage::Html:
    case CodeLanguage::Xml:
      detail::scan_markup(code, spans);
      return;
    case CodeLanguage::Css:
      detail::scan_css(code, spans);
      return;
    case CodeLanguage::Diff:
      detail::scan_diff(code, spans);
      return;
    case CodeLanguage::Dockerfile:
      detail::scan_dockerfile(code, spans);
      return;
    // None lands here as well, which is how an unknown language still gets generic colours. The
    // table pointer is dereferenced directly, so code_rules_for must have a table for each
    // language without a case above.
    default:
      detail::scan_with_rules(*detail::code_rules_for(language), code, 0, code.size(), spans);
      return;
  }
}

// Whether a token may end at `pos`: not inside a character as the UTF-8 decoder reads the text
// (an ill-formed byte is a character of its own).
bool is_char_boundary(std::string_view code, std::size_t pos) {
  // The end of the text is a boundary, and so is a byte that doesn't have the continuation form
  // 10xxxxxx.
  if (pos >= code.size() || (static_cast<unsigned char>(code[pos]) & 0xC0) != 0x80) return true;
  // A continuation byte: find the lead byte behind it, at most three bytes back.
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    const auto b = static_cast<unsigned char>(code[pos - back]);
    if ((b & 0xC0) == 0x80) continue;
    // Decoding from the lead byte tells whether its character reaches past pos. For the bytes C3
    // A9 and pos 1, next becomes 2, so pos is inside. For a plain "a" followed by a stray A9, next
    // becomes 1, so pos is a boundary.
    std::size_t next = pos - back;
    (void)common::utf8_decode(code, next);
    return next <= pos;
  }
  // No lead byte is near enough to own this one, so it counts as a character of its own.
  return true;
}

// The scanners move by whole characters, so a span end inside a character would be a fault of
// theirs; should one occur, the end moves forward to the next character rather than losing text.
std::vector<CodeToken> to_tokens(const CodeSpans& spans, std::string_view code) {
  std::vector<CodeToken> tokens;
  tokens.reserve(spans.size());
  // Where the next token begins. Span starts are not read: each token runs from the end of the one
  // before, which relies on the spans being ordered and gap-free.
  std::size_t start = 0;
  for (const detail::CodeSpan& span : spans) {
    std::size_t end = span.end;
    while (!is_char_boundary(code, end)) ++end;
    // Drops empty spans and those swallowed when the end before them moved forward; a negative
    // length would otherwise reach substr.
    if (end <= start) continue;
    // Dropping a span can bring two of the same kind together, so they are joined here again.
    if (!tokens.empty() && tokens.back().kind == span.kind) {
      tokens.back().text.append(code.substr(start, end - start));
    } else {
      tokens.push_back(CodeToken{span.kind, std::string(code.substr(start, end - start))});
    }
    start = end;
  }
  return tokens;
}

}  // namespace

std::string_view code_language_label(CodeLanguage language) {
  return kLabels[static_cast<std::size_t>(language)];
}

CodeLanguage resolve_code_language(std::string_view tag) {
  const std::string_view trimmed = common::trim_white_space(tag);
  // Besides saving the search, the length check keeps the loop below within the fixed buffer.
  if (trimmed.empty() || trimmed.size() > kLongestTag) return CodeLanguage::None;
  std::array<char, kLongestTag> lower{};
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Views the local buffer, so it must not outlive this call; only the language is returned.
  const std::string_view key(lower.data(), trimmed.size());
  for (const TagEntry& e : kTags) {
    if (e.tag == key) return e.language;
  }
  return CodeLanguage::None;
}

CodeHighlight render_code_highlight(std::optional<std::string_view> info, std::string_view code) {
  CodeHighlight out;
  CodeLanguage language = CodeLanguage::None;
  if (info) {
    const std::string_view trimmed = common::trim_white_space(*info);
    // The whole trimmed text is the tag, not its first word: "rust ignore" matches nothing, so it
    // is scanned as None and labelled "rust ignore".
    language = resolve_code_language(trimmed);
    // A blank info text leaves the label unset, just as an absent one does.
    if (!trimmed.empty()) {
      out.label =
          std::string(language == CodeLanguage::None ? trimmed : code_language_label(language));
    }
  }
  // Returns after the label is set, so an empty or oversized block keeps it. A text of exactly
  // kMaxHighlightBytes is still coloured.
  if (code.empty() || code.size() > kMaxHighlightBytes) return out;
  CodeSpans spans;
  // A guess of one span per six bytes to spare regrowth; the list may still grow beyond it.
  spans.reserve(code.size() / 6 + 1);
  scan_code(info ? language : CodeLanguage::None, code, spans);
  // Covers whatever the scanner left at the end, so that the joined tokens give back the whole
  // code. If nothing is left the range is empty, and to_tokens skips empty spans.
  detail::push_span(spans, TokenKind::Plain, spans.empty() ? 0 : spans.back().end, code.size());
  out.tokens = to_tokens(spans, code);
  return out;
}

}  // namespace talvenor::views
