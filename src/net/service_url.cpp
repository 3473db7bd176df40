/*
 * Checks and rebuilds service URLs. Text goes through trimming, the scheme, the forbidden
 * characters, the split into authority and path, and then the host and port, and the first broken
 * rule ends it with that rule's message. The accepted URL is assembled from the parsed parts, so
 * scheme case, default ports and trailing slashes leave no trace in it. The smaller text helpers
 * return views into their argument, which must outlive them.
 */
#include "net/service_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/unicode.hpp"

namespace talvenor::net {
namespace {

// Only s is folded to lower case, so prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An unsigned 16-bit number: an optional "+", then one or more decimal digits.
bool parse_port(std::string_view s, std::uint16_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // overflow: "65536" fails on its last digit, however many more follow.
    if (v > 65535) return false;
  }
  // Written only on success, which lets the caller's default port survive a failed parse.
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool host_byte_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool is_loopback(std::string_view host) {
  // An exact comparison: the host has to be in lower case by now.
  if (host == "localhost") return true;
  std::string bare(strip_ipv6_brackets(host));
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

AccountError bad_host() { return invalid_error(kUrlBadHostOrPort); }

}  // namespace

Result<ServiceUrl> validate_service_url(std::string_view text) {
  std::string_view s = common::trim_white_space(text);
  bool https;
  if (starts_with_nocase(s, "https://")) {
    https = true;
    s.remove_prefix(8);
  } else if (starts_with_nocase(s, "http://")) {
    https = false;
    s.remove_prefix(7);
  } else {
    return std::unexpected(invalid_error(kUrlMustBeHttps));
  }
  if (s.find_first_of("?#@ \\") != std::string_view::npos || s.size() > 2048) {
    return std::unexpected(invalid_error(kUrlForbiddenParts));
  }
  std::string_view authority = s;
  std::string_view path;
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    authority = s.substr(0, slash);
    // The slash stays in the path and trailing ones go: "/api//" becomes "/api" and a lone "/"
    // becomes empty, so the path is empty or begins with "/".
    path = trim_end_char(s.substr(slash), '/');
  }
  std::uint16_t port = https ? 443 : 80;
  std::string host;
  // Bracketed addresses go first because their own colons would mislead the search for the port
  // below.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_host());
    std::string inner(authority.substr(1, close - 1));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::unexpected(bad_host());
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !parse_port(after.substr(1), port)) {
        return std::unexpected(bad_host());
      }
    }
    host = std::string(authority.substr(0, close + 1));
  } else {
    std::string_view h = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // Splitting at the last colon leaves any earlier one in h, where host_byte_ok refuses it, so
      // an IPv6 address without brackets fails.
      h = authority.substr(0, colon);
      if (!parse_port(authority.substr(colon + 1), port) || port == 0) {
        return std::unexpected(bad_host());
      }
    }
    if (h.empty() || h.size() > 253) return std::unexpected(bad_host());
    for (char c : h)
      if (!host_byte_ok(c)) return std::unexpected(bad_host());
    host = std::string(h);
  }
  // Must come before is_loopback and before the URL is assembled, as both use the lowered host.
  lower_ascii(host);
  if (!https && !is_loopback(host)) return std::unexpected(invalid_error(kUrlPlainHttp));

  ServiceUrl out;
  out.https = https;
  out.port = port;
  out.url = https ? "https://" : "http://";
  out.url += host;
  if (port != (https ? 443 : 80)) {
    out.url += ':';
    out.url += std::to_string(port);
  }
  out.path_start = out.url.size();
  out.url += path;
  out.host = std::move(host);
  return out;
}

Result<std::string> check_service_url(std::string_view text) {
  // Without a "?" find gives npos and substr takes the whole text.
  auto base = validate_service_url(text.substr(0, text.find('?')));
  if (!base) return std::unexpected(std::move(base).error());
  return std::string(text);
}

std::string_view url_path(const ServiceUrl& url) {
  // The clamp keeps substr from throwing when path_start lies past the end of a ServiceUrl filled
  // in by hand.
  return std::string_view(url.url).substr(std::min(url.path_start, url.url.size()));
}

std::string concat_strs(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

std::string_view trim_end_char(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view strip_ipv6_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

bool is_hosted_work_host(std::string_view host, std::string_view work_domain) {
  std::string h(trim_end_char(host, '.'));
  lower_ascii(h);
  // The 2 stands for a dot and at least one character before it. With "w.test", "a.w.test" passes
  // and "w.test" itself fails here, while "bxw.test" is long enough but fails the dot check below.
  if (h.size() < work_domain.size() + 2) return false;
  std::string_view tail = std::string_view(h).substr(h.size() - work_domain.size());
  return tail == work_domain && h[h.size() - work_domain.size() - 1] == '.';
}

bool is_hosted_work_host(std::string_view host) {
  return is_hosted_work_host(host, hosted_work_domain());
}

std::string_view hosted_work_domain() { return TALVENOR_HOSTED_WORK_DOMAIN; }
std::string_view hosted_meet_url() { return TALVENOR_HOSTED_MEET_URL; }

}  // namespace talvenor::net
