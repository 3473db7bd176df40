// The service URL rules on arbitrary text: no crash; what passes is its own normal form (it
// passes again unchanged), its parts agree with its text, and the check of a URL with a query
// agrees with the rule on the part before it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/service_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::net;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = validate_service_url(text);
  auto checked = check_service_url(text);
  if (checked && *checked != text) std::abort();
  if (!url) return 0;
  auto again = validate_service_url(url->url);
  if (!again || !(again->url == url->url) || again->host != url->host ||
      again->port != url->port || again->https != url->https ||
      again->path_start != url->path_start) {
    std::abort();
  }
  if (url->path_start > url->url.size()) std::abort();
  const std::string_view path = url_path(*url);
  if (!path.empty() && (path.front() != '/' || path.back() == '/')) std::abort();
  if (url->url.find(url->host) == std::string::npos) std::abort();
  if (!url->https && url->host != "localhost" && url->host.find("127.") != 0 &&
      url->host.front() != '[') {
    std::abort();
  }
  if (!check_service_url(url->url + "?q=1")) std::abort();
  return 0;
}
