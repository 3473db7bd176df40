/*
 * Checks the XML reader by turning its results into short strings and comparing those. A document
 * goes through parse_xml, and the outcome becomes one line: either the compact tree or "!" with
 * the error text. Tables of input and expected text can therefore cover well-formed and broken
 * documents alike. Entity decoding is also called directly, and the lookup functions run over a
 * small DAV answer whose nested elements repeat the same names.
 */
#include <gtest/gtest.h>

#include <string>

#include "features/integrations/xml/xml.hpp"

namespace talvenor::features::integrations {
namespace {

// Compact tree: name, [attr=value ...], "text" when not empty, (children).
std::string tree(const XmlElement& e) {
  std::string out = e.name;
  if (!e.attributes.empty()) {
    out += '[';
    for (std::size_t i = 0; i < e.attributes.size(); ++i) {
      if (i) out += ' ';
      out += e.attributes[i].name + "=" + e.attributes[i].value;
    }
    out += ']';
  }
  // Text comes before the children wherever it stood in the document, because an element holds one
  // joined string: <a>x<b>y</b>z</a> prints as a"xz"(b"y").
  if (!e.text.empty()) out += '"' + e.text + '"';
  if (!e.children.empty()) {
    out += '(';
    for (std::size_t i = 0; i < e.children.size(); ++i) {
      if (i) out += ' ';
      out += tree(e.children[i]);
    }
    out += ')';
  }
  return out;
}

// The tree, or "!" and the error text.
std::string parsed(std::string_view doc) {
  auto root = parse_xml(doc);
  return root ? tree(*root) : "!" + xml_error_text(root.error());
}

struct Case {
  std::string doc;
  std::string want;
};

void expect_cases(std::initializer_list<Case> cases) {
  // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the document is
  // printed to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.doc), c.want) << c.doc;
}

std::string nested(int depth, std::string_view inner = "") {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<e>";
  doc += inner;
  for (int i = 0; i < depth; ++i) doc += "</e>";
  return doc;
}

// The rows also fix how lenient the reader is. A name is what follows the last colon, so end tags
// match without their prefixes; an unquoted attribute value drops that attribute alone; repeated
// attributes stay, in order; text outside the root is ignored.
TEST(XmlReader, Structure) {
  expect_cases({
      {"<a/>", "a"},
      {"<d:multistatus xmlns:d=\"DAV:\"><d:response/></d:multistatus>",
       "multistatus[d=DAV:](response)"},
      {"<a xmlns=\"DAV:\"/>", "a[xmlns=DAV:]"},
      {"<x:a></y:a>", "a"},
      {"<p:q:a/>", "a"},
      {"<p:/>", ""},
      {"<a>\n  <b/>\n</a>", "a\"\n  \n\"(b)"},
      {"pre <a>t</a> post", "a\"t\""},
      {"<?xml version=\"1.0\"?><!DOCTYPE a><!-- c --><a/><!-- after -->", "a"},
      {"<a><!-- <b> --></a>", "a"},
      {"<a x=\"1>2\" y='\"'/>", "a[x=1>2 y=\"]"},
      {"<a x=1 y=\"2\"/>", "a"},
      {"<a y=\"2\" x=1/>", "a[y=2]"},
      {"<a x=\"1\"y=\"2\"/>", "a[x=1 y=2]"},
      {"<a b x=\"1\"/>", "a[b x=1]"},
      {"<a p:x = \"1\" x=\"2\" x=\"3\"/>", "a[x=1 x=2 x=3]"},
      {"<a\tx=\"1\"/>", "a[x=1]"},
      {"<a\u00a0x=\"1\"/>", "a[x=1]"},  // any White_Space ends the name
      {"< a/>", ""},
      {"<a><![CDATA[<b>&amp;]]>&lt;</a>", "a\"<b>&amp;<\""},
      {"<a>x<b>y</b>z</a>", "a\"xz\"(b\"y\")"},
      {"<a>\xc3</a>", "a\"\xc3\""},  // the body was made text by the caller; bytes pass through
  });
}

// Two rows turn on exact delimiters: in <!--> the dashes of the opening cannot also close the
// comment, and a ">" inside a quoted value does not end the start tag.
TEST(XmlReader, Failures) {
  expect_cases({
      {"", "!expected one root element"},
      {"<?xml version=\"1.0\"?><!-- only -->", "!expected one root element"},
      {"<a/><b/>", "!expected one root element"},
      {"<a></b>", "!expected </a>, found </b>"},
      {"<a><b></a></b>", "!expected </b>, found </a>"},
      {"</a>", "!end tag without start"},
      {"<a/></a>", "!end tag without start"},
      {"<a>", "!unclosed element"},
      {"<!-- x", "!unclosed comment"},
      {"<!-->", "!unclosed comment"},
      {"<a><![CDATA[x</a>", "!unclosed CDATA"},
      {"<?xml", "!unclosed declaration"},
      {"<!-", "!unclosed declaration"},
      {"<a></a", "!unclosed end tag"},
      {"<a x=\">\"", "!unclosed start tag"},
      {"<", "!unclosed start tag"},
      {"<a/><", "!unclosed start tag"},
  });
}

TEST(XmlReader, NestingLimit) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(parsed(nested(64)), repeat("e(", 63) + "e" + repeat(")", 63));
  // The limit counts open elements: 64 may be open, and a self-closing one inside them still
  // passes although it is the 65th level. A 65th start tag fails.
  EXPECT_EQ(parsed(nested(64, "<x/>")), repeat("e(", 64) + "x" + repeat(")", 64));
  EXPECT_EQ(parsed(nested(65)), "!too deeply nested");
}

TEST(XmlReader, Entities) {
  struct E {
    std::string in, out;
  };
  // Whatever is not decoded must come back byte for byte. Decoding is a single pass, so &amp;lt;
  // stops at &lt;, and 4294967296, which is 2^32, must not wrap round to character 0. In the last
  // row the 12-byte window ends in the middle of a two-byte character.
  for (const auto& c : std::initializer_list<E>{
           {"a&lt;b&gt;&amp;&quot;&apos;", "a<b>&\"'"},
           {"&LT; &nbsp; &amp", "&LT; &nbsp; &amp"},
           {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
           {"&#x1F600;", "\U0001F600"},
           {"&#99999999;", "&#99999999;"},
           {"&#xD800;&#x110000;&#4294967296;&#;&#x;&#-1;&#6a;",
            "&#xD800;&#x110000;&#4294967296;&#;&#x;&#-1;&#6a;"},
           {std::string("&#0;"), std::string("\0", 1)},
           {"&amp;lt;", "&lt;"},
           {"&#000000065;", "A"},               // ";" is the 12th byte: inside the window
           {"&#0000000065;", "&#0000000065;"},  // the 13th: outside
           {"&\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9;", "&\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9;"},
       }) {
    EXPECT_EQ(decode_xml_entities(c.in), c.out) << c.in;
  }
  // Entities are decoded after the tag has been split up, so &quot; inside a quoted value does not
  // end it.
  EXPECT_EQ(parsed("<a x=\"&quot;&#65;\">&#x1F600;</a>"), "a[x=\"A]\"\U0001F600\"");
}

TEST(XmlReader, Lookups) {
  auto root = parse_xml(
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href> /dav/a/ </d:href>"
      "<d:propstat><d:prop><d:current-user-principal><d:href>/p/</d:href></"
      "d:current-user-principal>"
      "<d:calendar-home-set><d:href>  </d:href></d:calendar-home-set><d:getetag>\"1\"</d:getetag>"
      "</d:prop></d:propstat></d:response><d:response><d:href>/dav/b/</d:href></d:response>"
      "</d:multistatus>");
  ASSERT_TRUE(root);
  EXPECT_EQ(find_element(*root, "multistatus"), &*root);
  auto responses = find_elements(*root, "response");
  ASSERT_EQ(responses.size(), 2u);
  // The first match in document order, with its text as written; the spaces go away in
  // element_href below.
  EXPECT_EQ(find_element(*root, "href")->text, " /dav/a/ ");
  EXPECT_EQ(find_element(*responses[1], "href")->text, "/dav/b/");
  // Four because the blank href under calendar-home-set counts as an element too.
  EXPECT_EQ(find_elements(*root, "href").size(), 4u);
  EXPECT_EQ(find_element(*root, "getetag")->text, "\"1\"");
  EXPECT_EQ(find_element(*root, "missing"), nullptr);
  EXPECT_TRUE(find_elements(*root, "missing").empty());
  EXPECT_EQ(element_href(*root, "response"), "/dav/a/");
  EXPECT_EQ(element_href(*root, "current-user-principal"), "/p/");
  // A blank href, an element without one and a missing element all give nullopt.
  EXPECT_EQ(element_href(*root, "calendar-home-set"), std::nullopt);
  EXPECT_EQ(element_href(*root, "getetag"), std::nullopt);
  EXPECT_EQ(element_href(*root, "schedule-outbox-URL"), std::nullopt);
}

}  // namespace
}  // namespace talvenor::features::integrations
