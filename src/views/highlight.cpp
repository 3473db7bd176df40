#include "views/highlight.hpp"

#include <array>
#include <utility>

#include "common/unicode.hpp"

namespace talvenor::views {

namespace {

constexpr std::array<std::string_view, 24> kLabels = {
    "Rust", "TypeScript", "JavaScript", "Python", "Go",   "Java", "Kotlin", "Swift",
    "C",    "C++",        "C#",         "PHP",    "Ruby", "SQL",  "Shell",  "JSON",
    "YAML", "TOML",       "HTML",       "XML",    "CSS",  "Diff", "Dockerfile", ""};

struct TagEntry {
  std::string_view tag;
  CodeLanguage language;
};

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

}  // namespace

std::string_view code_language_label(CodeLanguage language) {
  return kLabels[static_cast<std::size_t>(language)];
}

CodeLanguage resolve_code_language(std::string_view tag) {
  const std::string_view trimmed = common::trim_white_space(tag);
  if (trimmed.empty() || trimmed.size() > kLongestTag) return CodeLanguage::None;
  std::array<char, kLongestTag> lower{};
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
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
    language = resolve_code_language(trimmed);
    if (!trimmed.empty()) {
      out.label = std::string(language == CodeLanguage::None ? trimmed
                                                             : code_language_label(language));
    }
  }
  if (code.empty() || code.size() > kMaxHighlightBytes) return out;
  out.tokens.push_back(CodeToken{TokenKind::Plain, std::string(code)});
  return out;
}

}  // namespace talvenor::views
