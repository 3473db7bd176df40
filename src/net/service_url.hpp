#pragma once
// A service base URL that passed the one rule set (https only, plain http for loopback hosts,
// no query, fragment, credentials or spaces, a fixed host and port grammar) and was brought into
// one text form, so that two URLs of the same endpoint compare equal as text.
//
//   auto u = validate_service_url("  HTTPS://Example.COM:443/Api/V1/  ");
//   u->url == "https://example.com/Api/V1", u->host == "example.com", u->port == 443
//
// Endpoint URLs are the base text followed by a path that begins with "/" (concat_strs).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/account_error.hpp"

namespace talvenor::net {

struct ServiceUrl {
  std::string url;             // scheme, "://", host, ":port" when not the default, path
  std::string host;            // lower case; an IPv6 literal keeps its brackets
  std::size_t path_start = 0;  // where the path begins in url (url.size() for none)
  std::uint16_t port = 443;
  bool https = true;

  friend bool operator==(const ServiceUrl& a, const ServiceUrl& b) { return a.url == b.url; }
};

inline constexpr std::string_view kUrlMustBeHttps = "URL must start with https://";
inline constexpr std::string_view kUrlForbiddenParts =
    "URL must not contain a query, fragment, credentials or spaces";
inline constexpr std::string_view kUrlBadHostOrPort = "invalid host or port in URL";
inline constexpr std::string_view kUrlPlainHttp =
    "plain http is only allowed for loopback addresses";

Result<ServiceUrl> validate_service_url(std::string_view text);
// The text unchanged when the part before its first "?" is a valid service URL.
Result<std::string> check_service_url(std::string_view text);
// Empty, or beginning with "/".
std::string_view url_path(const ServiceUrl& url);
std::string concat_strs(std::string_view a, std::string_view b);
std::string_view trim_end_char(std::string_view text, char c);
std::string_view strip_ipv6_brackets(std::string_view host);
// True for a host strictly under the maker's hosted work domain.
bool is_hosted_work_host(std::string_view host);
bool is_hosted_work_host(std::string_view host, std::string_view work_domain);

// The build settings the service URL rules refer to.
std::string_view hosted_work_domain();
std::string_view hosted_meet_url();

}  // namespace talvenor::net
