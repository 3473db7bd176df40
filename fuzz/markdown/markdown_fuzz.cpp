// Parsing never fails or crashes, and writing any parsed tree gives text that parses back to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/markdown/markdown.hpp"

using namespace talvenor::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const MarkdownBlocks tree = parse_markdown(input);
  (void)markdown_to_plain(tree);
  (void)collect_mentions(tree);
  const std::string written = write_markdown(tree);
  const MarkdownBlocks again = parse_markdown(written);
  if (again != tree) {
    std::fprintf(stderr, "round trip changed the tree\nwritten: %s\nbefore: %s\nafter:  %s\n",
                 written.c_str(), to_debug_text(tree).c_str(), to_debug_text(again).c_str());
    std::abort();
  }
  return 0;
}
