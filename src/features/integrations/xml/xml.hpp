#pragma once
// A small XML reader for the answers of a CalDAV server (PROPFIND and REPORT multi-status, the
// schedule answer of a free/busy query). Servers differ in prefixes, comments, CDATA and
// declarations but agree on local names, so the tree keeps local names only and ignores
// namespaces; it is strict about element structure (every element closed by its own local name,
// exactly one root) and forgiving about attributes and entity references.
//
//   auto root = parse_xml(body);           // XmlElement or XmlError
//   if (!root) return wrap(xml_error_text(root.error()));
//   for (const XmlElement* r : find_elements(*root, "response")) {
//     auto href = element_href(*r, "response");   // trimmed text of the first href
//   }
//
// Plain functions without state: safe from any task or thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace talvenor::features::integrations {

struct XmlAttribute {
  std::string name;   // local name
  std::string value;  // entity-decoded
};

struct XmlElement {
  std::string name;  // local name: the tag name after its last ":"
  std::vector<XmlAttribute> attributes;
  std::vector<XmlElement> children;
  // Character data directly inside the element, outside its children: decoded text pieces and
  // verbatim CDATA, concatenated, white space kept.
  std::string text;
};

enum class XmlErrorKind {
  UnclosedComment,
  UnclosedCdata,
  UnclosedDeclaration,
  UnclosedEndTag,
  UnclosedStartTag,
  EndTagWithoutStart,
  MismatchedEndTag,
  TooDeeplyNested,
  UnclosedElement,
  ExpectedOneRoot,
};

struct XmlError {
  XmlErrorKind kind;
  std::string open;   // MismatchedEndTag: the innermost open element's local name
  std::string found;  // MismatchedEndTag: the end tag's local name
};

// "unclosed comment", "expected </a>, found </b>", ...
std::string xml_error_text(const XmlError& e);

// Open elements allowed at once (empty elements do not count).
inline constexpr std::size_t kXmlMaxDepth = 64;

common::Expected<XmlElement, XmlError> parse_xml(std::string_view document);

// Pre-order search, the element itself first.
const XmlElement* find_element(const XmlElement& element, std::string_view local_name);
std::vector<const XmlElement*> find_elements(const XmlElement& element,
                                             std::string_view local_name);
// The trimmed text of the first href inside the first element named local_name; none when
// either is missing or the text is empty.
std::optional<std::string> element_href(const XmlElement& element, std::string_view local_name);

std::string decode_xml_entities(std::string_view text);

}  // namespace talvenor::features::integrations
