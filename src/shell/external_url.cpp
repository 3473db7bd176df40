#include "shell/external_url.hpp"

#include <string>

#include "common/unicode.hpp"

namespace talvenor::shell {

bool external_url_allowed(std::string_view text) {
  std::string_view t = common::trim_white_space(text);
  if (t.size() > 8192) return false;
  for (std::size_t pos = 0; pos < t.size();) {
    common::Utf8Char c = common::utf8_decode(t, pos);
    if (common::is_control(c.cp)) return false;
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(t.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = t.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (!rest.starts_with("//")) return false;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

}  // namespace talvenor::shell
