// Highlighting never fails or crashes, and its tokens always give the code text back: the first
// byte picks the fence tag (one of every language's, an unknown one, or none), the rest is code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "code_highlight/token_check.hpp"
#include "views/highlight.hpp"

using namespace talvenor::views;

namespace {

constexpr std::string_view kTags[] = {
    "rust", "ts",   "js",   "python", "go",   "java", "kotlin",     "swift",
    "c",    "cpp",  "cs",   "php",    "ruby", "sql",  "bash",       "json",
    "yaml", "toml", "html", "xml",    "css",  "diff", "dockerfile", "foo",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pick = data[0] % (std::size(kTags) + 1);
  const std::optional<std::string_view> info =
      pick < std::size(kTags) ? std::optional<std::string_view>(kTags[pick]) : std::nullopt;
  const std::string_view code(reinterpret_cast<const char*>(data + 1), size - 1);
  const CodeHighlight h = render_code_highlight(info, code);
  if (code.size() > kMaxHighlightBytes && !h.tokens.empty()) {
    std::fprintf(stderr, "a text over the limit got tokens\n");
    std::abort();
  }
  if (!code.empty() && code.size() <= kMaxHighlightBytes) {
    const std::string fault = check_code_tokens(code, h.tokens);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s (info %s)\n", fault.c_str(),
                   info ? std::string(*info).c_str() : "none");
      std::abort();
    }
  }
  return 0;
}
