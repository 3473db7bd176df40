#pragma once
// An immutable text shared by every copy: large texts that many snapshots hold (avatars as data
// URLs) are copied as a reference, not byte by byte. It reads as the std::string it holds.
//
//   SharedText avatar = data_url(mime, bytes);  // one allocation
//   SharedText copy = avatar;                   // the same bytes
//   if (copy == "data:image/png;base64,…") …
//
// Thread rules: the text never changes once made, so copies may be read on any threads at once;
// one SharedText object is assigned like any value (not while another thread reads it).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvenor::common {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator const std::string&() const { return str(); }
  std::string_view view() const { return str(); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  static const std::string& empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace talvenor::common
