// parse_xml on arbitrary bytes, then the look-ups the CalDAV code makes on a multi-status answer:
// nothing crashes, no accepted tree is deeper than the nesting limit allows, and local names never
// keep a prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/integrations/xml/xml.hpp"

namespace {

using talvenor::features::integrations::XmlElement;

// Open elements nest at most kXmlMaxDepth deep; an empty element may sit one level below.
void check(const XmlElement& e, std::size_t depth) {
  if (depth > talvenor::features::integrations::kXmlMaxDepth + 1) std::abort();
  if (e.name.find(':') != std::string::npos) std::abort();
  for (const auto& a : e.attributes) {
    if (a.name.find(':') != std::string::npos) std::abort();
  }
  for (const auto& child : e.children) check(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::features::integrations;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_xml_entities(text);
  auto root = parse_xml(text);
  if (!root) {
    if (xml_error_text(root.error()).empty()) std::abort();
    return 0;
  }
  check(*root, 1);
  for (const auto* response : find_elements(*root, "response")) {
    auto href = element_href(*response, "response");
    if (href && href->empty()) std::abort();
    if (const auto* etag = find_element(*response, "getetag")) (void)etag->text.size();
    if (const auto* data_el = find_element(*response, "calendar-data")) (void)data_el->text.size();
  }
  for (auto name : {"current-user-principal", "calendar-home-set", "schedule-outbox-URL"}) {
    auto href = element_href(*root, name);
    if (href && href->empty()) std::abort();
  }
  if (find_element(*root, root->name) != &*root) std::abort();
  return 0;
}
