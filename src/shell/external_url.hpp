#pragma once
// The one gate for links the program hands to the desktop: only web and mail links pass, and
// the desktop gets the link rebuilt from the parts the gate checked, never the text as given.
//
//   if (auto url = external_url_to_open(text)) open_with_desktop(*url);
//
// A web link is refused when its authority is empty, holds user information, white space or a
// control character, or has no host. A mail link keeps its address and only the fields a mail
// client fills a message from (to, cc, bcc, subject, body); any other (attach, …) is dropped,
// since anyone who can post a link chooses them.
//
// Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::shell {

inline constexpr std::string_view kRefusedUrl = "only http, https and mailto links open";

// What check_external_url hands the opener for the text: the trimmed link with its scheme in
// lower case (a mail link with only its address and message fields); nothing when refused.
std::optional<std::string> external_url_to_open(std::string_view text);

// Whether check_external_url lets the text through to the opener.
bool external_url_allowed(std::string_view text);

}  // namespace talvenor::shell
