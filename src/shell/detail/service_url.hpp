#pragma once
// Whether a text is a usable service base URL: https, or plain http to a loopback host; no
// query, fragment, credentials or spaces; a valid host and port. The shell needs only the
// verdict (the guest-link test and the built-in default service).

#include <string_view>

namespace talvenor::shell::detail {

bool is_valid_service_url(std::string_view text);

}  // namespace talvenor::shell::detail
