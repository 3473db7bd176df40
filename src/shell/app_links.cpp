/*
 * Sorts a link text into a guest invitation, a sign-in redirect or nothing. classify_link tries
 * the guest form first: guest_test parses the outer link, takes a second link out of its fragment,
 * and checks that one's address and tokens before rebuilding it. Both levels read their fragments
 * through form_pairs, so the inner link is decoded once on the way out and its own values once
 * more.
 */
#include "shell/app_links.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <glib.h>

#include "shell/config.hpp"

namespace talvenor::shell {
namespace {

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse_absolute(std::string_view text) {
  std::string s(text);
  // Encoded components: the fragments are form data, decoded pair by pair.
  GUri* u = g_uri_parse(s.c_str(),
                        static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                        nullptr);
  return UriPtr(u);
}

// GLib's getters return null for an absent part, read here as empty. The view borrows from the
// GUri and must not outlive it.
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool has_userinfo(GUri* u) { return !view(g_uri_get_userinfo(u)).empty(); }

// An empty string passes, so callers check the length themselves.
bool token_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The single value of key among pairs, if it occurs exactly once.
std::optional<std::string> single(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    // A repeated key counts as no value at all, even when both values agree: link=a&link=b gives
    // nothing.
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

enum class GuestTest { NotGuest, Failure, Invitation };

GuestTest guest_test(std::string_view text, const ServiceCheck& service_ok, std::string& out) {
  if (text.size() > 8192) return GuestTest::Failure;
  UriPtr outer = parse_absolute(text);
  if (!outer) return GuestTest::Failure;
  if (view(g_uri_get_scheme(outer.get())) != kAppId ||
      view(g_uri_get_path(outer.get())) != "/guest")
    return GuestTest::NotGuest;
  if (g_uri_get_host(outer.get()) || has_userinfo(outer.get()) || g_uri_get_query(outer.get()))
    return GuestTest::Failure;
  auto link = single(form_pairs(view(g_uri_get_fragment(outer.get()))), "link");
  if (!link) return GuestTest::Failure;

  UriPtr inner = parse_absolute(*link);
  if (!inner) return GuestTest::Failure;
  std::string scheme(view(g_uri_get_scheme(inner.get())));
  std::string host(view(g_uri_get_host(inner.get())));
  std::string_view path = view(g_uri_get_path(inner.get()));
  if ((scheme != "http" && scheme != "https") || host.empty() || has_userinfo(inner.get()) ||
      g_uri_get_query(inner.get()) || path.size() < 6 || !path.ends_with("/guest"))
    return GuestTest::Failure;
  // GLib lowercases the scheme but not the host, so the host is folded here to give service_ok and
  // the result one spelling.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // GLib returns an IPv6 host without its brackets; they go back on so that the port's colon stays
  // distinct.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  int port = g_uri_get_port(inner.get());
  // The scheme's default port is dropped: 443 under https adds nothing, 8443 adds ":8443".
  if (port > 0 && port != (scheme == "https" ? 443 : 80)) origin += ":" + std::to_string(port);
  // "/guest" is 6 characters, so "/chat/guest" (11) leaves the base path "/chat" and a bare
  // "/guest" leaves an empty one.
  std::string_view base_path = path.substr(0, path.size() - 6);
  if (!service_ok(origin + std::string(base_path))) return GuestTest::Failure;

  std::string_view fragment = view(g_uri_get_fragment(inner.get()));
  auto pairs = form_pairs(fragment);
  auto company = single(pairs, "company");
  auto invitation = single(pairs, "invitation");
  if (!company || !invitation) return GuestTest::Failure;
  if (company->empty() || company->size() > 80 || !token_chars(*company)) return GuestTest::Failure;
  // With the prefix fixed at 6 characters the whole invitation must be exactly 49, and the token
  // alphabet applies to the part after the prefix.
  if (!invitation->starts_with(kInvitationPrefix) ||
      invitation->size() != kInvitationPrefix.size() + 43 ||
      !token_chars(std::string_view(*invitation).substr(kInvitationPrefix.size())))
    return GuestTest::Failure;
  out = origin + std::string(path);
  if (g_uri_get_fragment(inner.get())) out += "#" + std::string(fragment);
  return GuestTest::Invitation;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      // A percent sign without two hex digits after it, as in "50%" or "%zz", is kept as it
      // stands.
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // For the last part find returns npos, which min turns into the end of the text; pos then
    // becomes size + 1 and ends the loop.
    std::size_t end = std::min(text.find('&', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(part), std::string());
      } else {
        pairs.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
  return pairs;
}

LinkVerdict classify_link(std::string_view text, bool core_started,
                          const ServiceCheck& service_ok) {
  std::string invitation;
  if (guest_test(text, service_ok, invitation) == GuestTest::Invitation)
    return {LinkKind::GuestInvitation, std::move(invitation)};
  // Until the core has started, a redirect yields None. The colon must follow at once, so a longer
  // scheme that merely begins with this one does not match.
  if (core_started && text.size() > kSigninScheme.size() && text.starts_with(kSigninScheme) &&
      text[kSigninScheme.size()] == ':')
    return {LinkKind::SigninRedirect, std::string(text)};
  return {};
}

std::vector<std::string> links_to_route(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const std::string& a : arguments) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace talvenor::shell
