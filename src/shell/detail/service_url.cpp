/*
 * Works through the text from left to right: it trims white space, takes the scheme, then splits
 * the authority from the path at the first slash. The authority goes down one of two branches, a
 * bracketed IPv6 literal or a plain name, and both leave a host that is lower-cased before the
 * last test. Only plain http depends on is_loopback; https passes with any well-formed host. GLib
 * parses address literals here and no name is looked up.
 */
#include "shell/detail/service_url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include <gio/gio.h>

#include "common/unicode.hpp"

namespace talvenor::shell::detail {
namespace {

// Only s is folded, so prefix must already be in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Writes port only on success. One leading '+' is dropped, so "+8080" gives 8080; "70000" fails
// the range test and a longer run of digits fails in from_chars.
bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool is_loopback(std::string host) {
  if (host == "localhost") return true;
  host.erase(std::remove_if(host.begin(), host.end(), [](char c) { return c == '[' || c == ']'; }),
             host.end());
  GInetAddress* addr = g_inet_address_new_from_string(host.c_str());
  if (!addr) return false;
  // The text test is enough for IPv4 because the address has already parsed: "127.example" never
  // gets here.
  bool loopback = g_inet_address_get_family(addr) == G_SOCKET_FAMILY_IPV4
                      ? host.starts_with("127.")
                      : host == "::1" || g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  return loopback;
}

}  // namespace

bool is_valid_service_url(std::string_view text) {
  std::string_view t = common::trim_white_space(text);
  bool https = starts_with_nocase(t, "https://");
  if (!https && !starts_with_nocase(t, "http://")) return false;
  std::string_view rest = t.substr(https ? 8 : 7);
  if (rest.find_first_of("?#@ \\") != std::string_view::npos || rest.size() > 2048) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::uint16_t port = 0;
  std::string host;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(authority.substr(1, close - 1));
    GInetAddress* addr = g_inet_address_new_from_string(literal.c_str());
    bool v6 = addr && g_inet_address_get_family(addr) == G_SOCKET_FAMILY_IPV6 &&
              literal.find('%') == std::string::npos;
    if (addr) g_object_unref(addr);
    if (!v6) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !(after.starts_with(':') && parse_port(after.substr(1), port)))
      return false;
    host = std::string(authority.substr(0, close + 1));
  } else {
    // With the last colon taken, "a:b:80" leaves the name "a:b", which the character test refuses,
    // so an IPv6 address needs its brackets.
    std::size_t colon = authority.rfind(':');
    std::string_view name = authority.substr(0, colon);
    if (colon != std::string_view::npos &&
        (!parse_port(authority.substr(colon + 1), port) || port == 0))
      return false;
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
      if (!g_ascii_isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    host = std::string(name);
  }
  for (char& c : host) c = g_ascii_tolower(c);
  return https || is_loopback(host);
}

}  // namespace talvenor::shell::detail
