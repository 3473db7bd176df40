#include "shell/external_url.hpp"

#include <array>

#include "common/unicode.hpp"
#include "net/encoding.hpp"

namespace talvenor::shell {
namespace {

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The message fields a mail client may take from a link; the names are case-insensitive.
bool is_message_field(std::string_view raw_name) {
  static constexpr std::array<std::string_view, 5> kKept = {"to", "cc", "bcc", "subject", "body"};
  std::string name = net::form_decode_component(raw_name);
  ascii_lower(name);
  for (std::string_view kept : kKept)
    if (name == kept) return true;
  return false;
}

// "mailto:" with the address, then "?" and the kept "name=value" fields as written; the
// fragment, which no mail field lives in, goes too. Nothing when no address and no field stay.
std::optional<std::string> mail_link(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  std::size_t q = rest.find('?');
  std::string out = "mailto:";
  out += rest.substr(0, q);
  std::string_view fields = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  char sep = '?';
  while (!fields.empty()) {
    std::size_t amp = fields.find('&');
    std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || !is_message_field(field.substr(0, eq))) continue;
    out += sep;
    out += field;
    sep = '&';
  }
  if (out.size() == std::string_view("mailto:").size()) return std::nullopt;
  return out;
}

// The authority of a web link: a host, then ":" and a port when given; no user information,
// no white space (control characters are refused in the whole link before).
bool sound_authority(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < authority.size();) {
    if (common::is_white_space(common::utf8_decode(authority, pos).cp)) return false;
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

}  // namespace

std::optional<std::string> external_url_to_open(std::string_view text) {
  std::string_view t = common::trim_white_space(text);
  if (t.size() > 8192) return std::nullopt;
  for (std::size_t pos = 0; pos < t.size();) {
    common::Utf8Char c = common::utf8_decode(t, pos);
    if (common::is_control(c.cp)) return std::nullopt;
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(t.substr(0, colon));
  ascii_lower(scheme);
  std::string_view rest = t.substr(colon + 1);
  if (scheme == "mailto") return mail_link(rest);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (!sound_authority(authority)) return std::nullopt;
  return scheme + "://" + std::string(authority) +
         std::string(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
}

bool external_url_allowed(std::string_view text) { return external_url_to_open(text).has_value(); }

}  // namespace talvenor::shell
