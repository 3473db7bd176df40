/*
 * Turns XML text into a tree of XmlElement values in one forward pass and searches such trees.
 * Parser::run alternates between character data and markup: a start tag appends an element to the
 * innermost open one, an end tag closes it, and text goes to the element open at that point.
 * Broken structure ends the parse with an XmlError, while a malformed attribute or an unknown
 * reference does not. The search functions return pointers into the caller's tree, so that tree
 * must outlive them.
 */
#include "features/integrations/xml/xml.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace talvenor::features::integrations {
namespace {

using common::trim_white_space;

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

constexpr bool is_ascii_white_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// Position of the first White_Space character, or npos.
std::size_t find_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (is_ascii_white_space(b)) return pos;
      ++pos;
      continue;
    }
    // utf8_decode moves pos past the character, so its start is saved to be returned.
    std::size_t at = pos;
    if (common::is_white_space(common::utf8_decode(s, pos).cp)) return at;
  }
  return std::string_view::npos;
}

// trim_white_space, answering at once for the usual name that starts and ends in visible ASCII.
std::string_view trim(std::string_view s) {
  if (!s.empty()) {
    auto front = static_cast<unsigned char>(s.front());
    auto back = static_cast<unsigned char>(s.back());
    if (front < 0x80 && back < 0x80 && !is_ascii_white_space(front) && !is_ascii_white_space(back))
      return s;
  }
  return trim_white_space(s);
}

std::string_view skip_leading_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!common::is_white_space(common::utf8_decode(s, next).cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

// Digits of a character reference, read as an unsigned 32-bit number with one optional leading
// "+"; none on no digits, a stray character or overflow.
std::optional<std::uint32_t> reference_number(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // v is at most 0xFFFFFFFF before this step, so v * 16 + 15 fits in 64 bits and the check after
    // each digit catches overflow before it can wrap.
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Appends the replacement of one reference name (between "&" and ";"); false when unknown.
bool append_reference(std::string& out, std::string_view name) {
  // Names match exactly, so "LT" is unknown. Nothing is appended before false is returned, which
  // append_decoded counts on when it writes the "&" itself.
  if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "amp") {
    out += '&';
  } else if (name == "quot") {
    out += '"';
  } else if (name == "apos") {
    out += '\'';
  } else if (name.size() >= 1 && name[0] == '#') {
    std::optional<std::uint32_t> cp;
    if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X')) {
      cp = reference_number(name.substr(2), 16);
    } else {
      cp = reference_number(name.substr(1), 10);
    }
    // Surrogates and values past U+10FFFF have no valid UTF-8 form, so "&#xD800;" stays as literal
    // text.
    if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
    common::append_utf8(out, static_cast<char32_t>(*cp));
  } else {
    return false;
  }
  return true;
}

// Decodes in one pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
// "<".
void append_decoded(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, amp - pos));
    // The ";" must come within the 12 bytes that begin with the "&".
    auto window = text.substr(amp, 12);
    auto semi = window.find(';');
    // In "&b &lt;" the first ";" gives the name "b &lt", which is unknown, so just the "&" is
    // copied and the scan resumes at "b"; the real reference is then found on its own.
    if (semi != std::string_view::npos && append_reference(out, window.substr(1, semi - 1))) {
      pos = amp + semi + 1;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
}

// Attributes of a start tag's trimmed remainder; stops quietly at the first malformed one.
void read_attributes(std::string_view rest, std::vector<XmlAttribute>& out) {
  // Each round takes one pair off the front of rest. In a="1" b=2 c="3" the unquoted 2 ends the
  // loop, so a is kept and c is not reached.
  while (true) {
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return;
    auto name = local_name(trim(rest.substr(0, eq)));
    auto after = skip_leading_white_space(rest.substr(eq + 1));
    if (after.empty() || (after[0] != '"' && after[0] != '\'')) return;
    auto close = after.find(after[0], 1);
    if (close == std::string_view::npos) return;
    XmlAttribute attr;
    attr.name = std::string(name);
    append_decoded(attr.value, after.substr(1, close - 1));
    out.push_back(std::move(attr));
    rest = skip_leading_white_space(after.substr(close + 1));
  }
}

// One parse of one document. open_ is the path from document_ down to the innermost open element
// and is never empty: the constructor pushes document_ and end_tag refuses to pop it. Since open_
// points into the object itself, a Parser must not be copied or moved, and run, which moves the
// root out, is for a single call.
class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) { open_.push_back(&document_); }

  common::Expected<XmlElement, XmlError> run() {
    while (pos_ < doc_.size()) {
      // Markup mostly follows markup at once.
      auto lt = doc_[pos_] == '<' ? pos_ : doc_.find('<', pos_);
      if (lt == std::string_view::npos) {
        character_data(doc_.substr(pos_));
        break;
      }
      if (lt > pos_) character_data(doc_.substr(pos_, lt - pos_));
      pos_ = lt;
      if (auto failed = markup()) return std::unexpected(std::move(*failed));
    }
    // An empty document passes this test and fails the next one; "<a><b></b>" fails here because a
    // is still open.
    if (open_.size() > 1) return fail(XmlErrorKind::UnclosedElement);
    if (document_.children.size() != 1) return fail(XmlErrorKind::ExpectedOneRoot);
    return std::move(document_.children.front());
  }

 private:
  static std::unexpected<XmlError> fail(XmlErrorKind kind) {
    return std::unexpected(XmlError{kind, {}, {}});
  }

  void character_data(std::string_view text) {
    auto& top = *open_.back();
    // Text outside the root, such as the line break after a declaration, lands on the nameless
    // document element and is dropped.
    if (top.name.empty()) return;
    append_decoded(top.text, text);
  }

  bool at(std::string_view prefix) const { return doc_.substr(pos_).starts_with(prefix); }

  // Reads the construct at the "<" under pos_ and moves past it.
  std::optional<XmlError> markup() {
    // Comments and CDATA are tested before "<!", which they also start with: a declaration ends at
    // the first ">", so "<!-- a > b -->" would otherwise be cut at the inner one.
    std::size_t left = doc_.size() - pos_;
    if (left >= 4 && at("<!--")) {
      auto end = doc_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return XmlError{XmlErrorKind::UnclosedComment, {}, {}};
      pos_ = end + 3;
      return std::nullopt;
    }
    if (left >= 9 && at("<![CDATA[")) {
      auto end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return XmlError{XmlErrorKind::UnclosedCdata, {}, {}};
      // Not decoded: "&amp;" inside CDATA stays five characters.
      open_.back()->text.append(doc_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return std::nullopt;
    }
    if (left < 2) return start_tag();
    // Skipped unread, so a DOCTYPE cannot add entity names to those append_reference knows.
    if (at("<?") || at("<!")) {
      auto end = doc_.find('>', pos_ + 2);
      if (end == std::string_view::npos) return XmlError{XmlErrorKind::UnclosedDeclaration, {}, {}};
      pos_ = end + 1;
      return std::nullopt;
    }
    if (at("</")) return end_tag();
    return start_tag();
  }

  std::optional<XmlError> end_tag() {
    auto end = doc_.find('>', pos_ + 2);
    if (end == std::string_view::npos) return XmlError{XmlErrorKind::UnclosedEndTag, {}, {}};
    // Prefixes are dropped and white space is trimmed, so "</x:a >" closes "<y:a>".
    auto name = local_name(trim(doc_.substr(pos_ + 2, end - pos_ - 2)));
    pos_ = end + 1;
    if (open_.size() == 1) return XmlError{XmlErrorKind::EndTagWithoutStart, {}, {}};
    // Popping drops just the pointer; the element itself lives in its parent's list, so done stays
    // valid.
    const XmlElement* done = open_.back();
    open_.pop_back();
    if (done->name != name) {
      return XmlError{XmlErrorKind::MismatchedEndTag, done->name, std::string(name)};
    }
    return std::nullopt;
  }

  // The ">" that ends the start tag at pos_, skipping quoted stretches; npos when the input ends.
  // Tags are short: a plain loop beats a search call.
  std::size_t start_tag_end() const {
    char quote = 0;
    for (std::size_t i = pos_ + 1; i < doc_.size(); ++i) {
      char c = doc_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '>') {
        return i;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
    }
    return std::string_view::npos;
  }

  std::optional<XmlError> start_tag() {
    auto gt = start_tag_end();
    if (gt == std::string_view::npos) return XmlError{XmlErrorKind::UnclosedStartTag, {}, {}};
    auto content = doc_.substr(pos_ + 1, gt - pos_ - 1);
    pos_ = gt + 1;
    // "<a/>" leaves "a/", and the slash is removed before the name is read. Such an element joins
    // the tree but is not opened, so it takes no end tag.
    bool empty = content.ends_with('/');
    if (empty) content.remove_suffix(1);
    // open_ also counts document_: with 64 elements open its size is 65, and a further non-empty
    // element is refused. The limit also bounds the recursion of find_element and collect on
    // parsed trees.
    if (!empty && open_.size() > kXmlMaxDepth)
      return XmlError{XmlErrorKind::TooDeeplyNested, {}, {}};

    // Children go straight into their parent: while an element is open only its own list grows,
    // so the open elements above it stay where they are.
    auto& siblings = open_.back()->children;
    if (siblings.empty()) siblings.reserve(4);
    auto& element = siblings.emplace_back();
    // The name runs to the first white space; its local part follows its last ":". Plain ASCII
    // is read in one pass; past it, White_Space is looked up character by character.
    std::size_t space = 0;
    std::size_t name_start = 0;
    for (; space < content.size(); ++space) {
      auto b = static_cast<unsigned char>(content[space]);
      if (b >= 0x80 || is_ascii_white_space(b)) break;
      if (b == ':') name_start = space + 1;
    }
    // The loop stopped at a non-ASCII byte, so the rest of the name is still unread: the search
    // result is relative to space and must be added to it, and a later ":" may move name_start.
    if (space < content.size() && static_cast<unsigned char>(content[space]) >= 0x80) {
      auto rest = find_white_space(content.substr(space));
      space = rest == std::string_view::npos ? content.size() : space + rest;
      auto colon = content.substr(0, space).rfind(':');
      name_start = colon == std::string_view::npos ? 0 : colon + 1;
    }
    element.name.assign(content.substr(name_start, space - name_start));
    if (space < content.size()) {
      read_attributes(trim(content.substr(space)), element.attributes);
    }
    if (!empty) open_.push_back(&element);
    return std::nullopt;
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
  // The nameless document element collects the top-level elements.
  XmlElement document_;
  std::vector<XmlElement*> open_;
};

void collect(const XmlElement& e, std::string_view name, std::vector<const XmlElement*>& out) {
  if (e.name == name) out.push_back(&e);
  for (const auto& child : e.children) collect(child, name, out);
}

}  // namespace

std::string xml_error_text(const XmlError& e) {
  switch (e.kind) {
    case XmlErrorKind::UnclosedComment:
      return "unclosed comment";
    case XmlErrorKind::UnclosedCdata:
      return "unclosed CDATA";
    case XmlErrorKind::UnclosedDeclaration:
      return "unclosed declaration";
    case XmlErrorKind::UnclosedEndTag:
      return "unclosed end tag";
    case XmlErrorKind::UnclosedStartTag:
      return "unclosed start tag";
    case XmlErrorKind::EndTagWithoutStart:
      return "end tag without start";
    case XmlErrorKind::MismatchedEndTag:
      return fmt::format("expected </{}>, found </{}>", e.open, e.found);
    case XmlErrorKind::TooDeeplyNested:
      return "too deeply nested";
    case XmlErrorKind::UnclosedElement:
      return "unclosed element";
    case XmlErrorKind::ExpectedOneRoot:
      return "expected one root element";
  }
  return "unclosed element";
}

common::Expected<XmlElement, XmlError> parse_xml(std::string_view document) {
  return Parser(document).run();
}

// Depth first, comparing bytes exactly; null when nothing matches. The pointer is good as long as
// the tree is neither changed nor destroyed.
const XmlElement* find_element(const XmlElement& element, std::string_view local_name) {
  if (element.name == local_name) return &element;
  for (const auto& child : element.children) {
    if (const auto* found = find_element(child, local_name)) return found;
  }
  return nullptr;
}

std::vector<const XmlElement*> find_elements(const XmlElement& element,
                                             std::string_view local_name) {
  std::vector<const XmlElement*> out;
  collect(element, local_name, out);
  return out;
}

// Since find_element tests the element itself first, passing a response element with "response"
// searches that very element. If the first href is blank the answer is none, even if another
// follows.
std::optional<std::string> element_href(const XmlElement& element, std::string_view local_name) {
  const auto* holder = find_element(element, local_name);
  if (!holder) return std::nullopt;
  const auto* href = find_element(*holder, "href");
  if (!href) return std::nullopt;
  auto text = common::trim_white_space(href->text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string decode_xml_entities(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text: a reference takes at least four bytes and a UTF-8 character
  // at most four, so this one reservation is enough.
  out.reserve(text.size());
  append_decoded(out, text);
  return out;
}

}  // namespace talvenor::features::integrations
