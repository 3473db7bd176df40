#pragma once
// An immutable text shared by every copy: large texts that many snapshots hold (avatars as data
// URLs) are copied as a reference, not byte by byte. It reads as the std::string it holds. Whether
// it holds a byte that quoting must escape (a quote, a backslash, a control byte) is found once
// when it is made, so that writers that put it out again and again copy it whole.
//
//   SharedText avatar = data_url(mime, bytes);  // one allocation
//   SharedText copy = avatar;                   // the same bytes
//   if (copy == "data:image/png;base64,…") …
//
// Thread rules: the text never changes once made, so copies may be read on any threads at once;
// one SharedText object is assigned like any value (not while another thread reads it).

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvenor::common {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : body_(std::make_shared<const Body>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return body_ ? body_->text : empty(); }
  operator const std::string&() const { return str(); }
  std::string_view view() const { return str(); }
  // No quote, backslash or byte below 0x20: the text goes between quotes as it is.
  bool plain() const { return !body_ || body_->plain; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  // Exactly SharedText on the right, so that a text or a literal picks the overloads above.
  template <std::same_as<SharedText> T>
  friend bool operator==(const SharedText& a, const T& b) {
    return a.view() == b.view();
  }

 private:
  struct Body {
    explicit Body(std::string t) : text(std::move(t)), plain(is_plain(text)) {}
    std::string text;
    bool plain;
  };
  static bool is_plain(std::string_view s) {
    for (char c : s) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
  }
  static const std::string& empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const Body> body_;
};

}  // namespace talvenor::common
