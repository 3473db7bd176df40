// The readers of service location on arbitrary bytes: the TXT record reader and the locate
// answer's Environment reader never crash, and what they accept has an issuer that is a valid
// service URL in its normal form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto check = [](const state::Environment& env) {
    auto again = net::validate_service_url(env.issuer.url);
    if (!again || again->url != env.issuer.url) std::abort();
  };
  if (auto env = account::read_txt_environment(bytes)) check(*env);
  if (auto env = state::parse_environment(bytes)) check(*env);
  return 0;
}
