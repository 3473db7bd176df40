#pragma once
// The one gate for links the program hands to the desktop: only web and mail links pass.
//
//   if (external_url_allowed(text)) open_with_desktop(text);   // the text as the caller gave it
//
// Pure; callable from any thread.

#include <string_view>

namespace talvenor::shell {

inline constexpr std::string_view kRefusedUrl = "only http, https and mailto links open";

// Whether check_external_url lets the text through to the opener.
bool external_url_allowed(std::string_view text);

}  // namespace talvenor::shell
