#pragma once
// What an app link that reaches the program asks for: a guest invitation for the web UI, a
// browser sign-in redirect for the core, or nothing. The shell acts on the verdict (app.cpp).
//
//   LinkVerdict v = classify_link(text, core_started, [](auto u) {
//     return net::validate_service_url(u).has_value(); });
//   if (v.kind == LinkKind::GuestInvitation) keep(v.text);   // the normalised inner link
//
// Pure apart from the service check it is given; callable from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::shell {

enum class LinkKind { None, GuestInvitation, SigninRedirect };

struct LinkVerdict {
  LinkKind kind = LinkKind::None;
  std::string text;  // the inner guest link, or the redirect exactly as received
};

using ServiceCheck = std::function<bool(std::string_view base_url)>;

LinkVerdict classify_link(std::string_view text, bool core_started, const ServiceCheck& service_ok);

// "a=1&b" as pairs: "+" is a space, percent escapes decoded, empty parts skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// The links of one command line, each once, in order. A second launch hands its whole argument
// list (the program path first); each text is routed a single time so one sign-in redirect
// never starts two code exchanges.
std::vector<std::string> links_to_route(const std::vector<std::string>& arguments);

}  // namespace talvenor::shell
