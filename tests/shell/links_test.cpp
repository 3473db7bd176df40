// App links, the outside-link gate and the service check they rely on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/service_url.hpp"
#include "shell/app_links.hpp"
#include "shell/config.hpp"
#include "shell/external_url.hpp"

namespace talvenor::shell {
namespace {

// A well-formed invitation: the prefix and 43 more characters. The cases below cut it to 48
// characters, add one or swap the prefix, and each of these must be dropped.
const std::string kToken = std::string(kInvitationPrefix) + std::string(43, 'A');

// Builds the outer app link, which carries a whole web link as the value of "link" in its
// fragment. The inner link must arrive already escaped; nothing is escaped here.
std::string guest_link(std::string inner_escaped, std::string outer_scheme = std::string(kAppId)) {
  return outer_scheme + ":/guest#link=" + inner_escaped;
}
// Writes the inner link's "#", "=" and "&" as %23, %3D and %26, so that the outer fragment still
// reads as one "link" pair. A plain "&" would end the value early and cut off the invitation. The
// base goes in as given, since ":" and "/" do not split pairs.
std::string inner(std::string base, std::string company = "acme", std::string token = kToken) {
  return base + "/guest%23company%3D" + company + "%26invitation%3D" + token;
}

// Hands the classifier the real service check, so the guest cases also depend on
// net::validate_service_url. The core flag matters to the sign-in test, where false turns a
// redirect into no link.
LinkVerdict classify(const std::string& text, bool core = true) {
  return classify_link(text, core,
                       [](std::string_view u) { return net::validate_service_url(u).has_value(); });
}

TEST(AppLinks, GuestInvitations) {
  std::string upper_scheme(kAppId);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper_scheme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string link;
    std::string invitation;  // empty: not an invitation
  };
  const Case cases[] = {
      {guest_link(inner("https://Chat.Example.com:443")),
       "https://chat.example.com/guest#company=acme&invitation=" + kToken},
      {guest_link(inner("https://chat.example.com/base")),
       "https://chat.example.com/base/guest#company=acme&invitation=" + kToken},
      {guest_link(inner("http://127.0.0.1:8080")),
       "http://127.0.0.1:8080/guest#company=acme&invitation=" + kToken},
      {guest_link(inner("https://h.example", std::string(80, 'c'))),
       "https://h.example/guest#company=" + std::string(80, 'c') + "&invitation=" + kToken},
      {guest_link(inner("https://h.example"), upper_scheme),
       "https://h.example/guest#company=acme&invitation=" + kToken},
      {std::string(kAppId) + ":/guest#x=1&link=" + inner("https://h.example"),
       "https://h.example/guest#company=acme&invitation=" + kToken},
      // Dropped:
      {std::string(kAppId) + ":/guest/#link=" + inner("https://h.example"), ""},
      {std::string(kAppId) + ":///guest#link=" + inner("https://h.example"), ""},
      {std::string(kAppId) + ":/guest?q#link=" + inner("https://h.example"), ""},
      {std::string(kAppId) + ":/guest#link=" + inner("https://h.example") + "&link=x", ""},
      {guest_link(inner("http://chat.example.com")), ""},
      {guest_link(inner("https://user@h.example")), ""},
      {guest_link(inner("https://h.example", std::string(81, 'c'))), ""},
      {guest_link(inner("https://h.example", "")), ""},
      {guest_link(inner("https://h.example", "ac me")), ""},
      {guest_link(inner("https://h.example", "acme", kToken.substr(0, 48))), ""},
      {guest_link(inner("https://h.example", "acme", kToken + "A")), ""},
      {guest_link(inner("https://h.example", "acme", "xxxxxx" + std::string(43, 'A'))), ""},
      {guest_link(inner("https://h.example") + "%26company%3Dother"), ""},
      {guest_link("ftp%3A%2F%2Fh.example%2Fguest%23company%3Dacme%26invitation%3D" + kToken), ""},
      {guest_link(inner("https://h.example")) + std::string(8192, 'x'), ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    LinkVerdict v = classify(c.link);
    if (c.invitation.empty()) {
      // A dropped link has only to be something other than an invitation; which other kind it gets
      // is left open.
      EXPECT_NE(v.kind, LinkKind::GuestInvitation) << c.link;
    } else {
      EXPECT_EQ(v.kind, LinkKind::GuestInvitation) << c.link;
      EXPECT_EQ(v.text, c.invitation) << c.link;
    }
  }
}

// A redirect is passed on unchanged, because its code and state must reach the sign-in exactly as
// received. Unlike the guest link's scheme, this one is matched with regard to case, and the bare
// scheme without a colon is no link.
TEST(AppLinks, SigninRedirects) {
  std::string redirect = std::string(kSigninScheme) + ":/oauth?code=abc&state=xyz";
  EXPECT_EQ(classify(redirect).kind, LinkKind::SigninRedirect);
  EXPECT_EQ(classify(redirect).text, redirect);
  EXPECT_EQ(classify(redirect, false).kind, LinkKind::None);
  std::string upper = redirect;
  // One capital letter is enough to show that the scheme is compared exactly.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  EXPECT_EQ(classify(upper).kind, LinkKind::None);
  EXPECT_EQ(classify(std::string(kSigninScheme)).kind, LinkKind::None);
  // A launch's argument list also holds the program's own path, which must not be taken for a
  // link.
  EXPECT_EQ(classify("/usr/bin/" + std::string(kProgramName)).kind, LinkKind::None);
}

// The first occurrence keeps its place and later copies are dropped. Arguments that are not links
// stay in the list, so sorting them out is left to a later step.
TEST(AppLinks, EachLinkOfALaunchOnce) {
  std::string redirect = std::string(kSigninScheme) + ":/oauth?code=abc&state=xyz";
  EXPECT_EQ(links_to_route({"/usr/bin/x", redirect, redirect}),
            (std::vector<std::string>{"/usr/bin/x", redirect}));
}

TEST(AppLinks, FormPairs) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between "&&" is skipped, while "b" without "=" gets an empty value and "=e"
  // keeps its empty name. Escapes are decoded after splitting, so "x%3Dy+z" gives "x=y z"; the
  // malformed "%zz" stays as it is.
  EXPECT_EQ(form_pairs("a=1&&b&c=x%3Dy+z&d=%zz&=e"),
            (P{{"a", "1"}, {"b", ""}, {"c", "x=y z"}, {"d", "%zz"}, {"", "e"}}));
  EXPECT_EQ(form_pairs(""), P{});
}

TEST(ExternalUrls, Gate) {
  const std::string long_path = "https://e.com/" + std::string(8192 - 14, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // what the desktop is handed; nothing: refused
  };
  // The gate returns what may be opened, not just yes or no: white space at the ends is trimmed
  // and the scheme is put in lower case, but the host keeps its capitals. An "@" is refused in the
  // authority and harmless in the path. Of the mail fields, to, cc, bcc, subject and body stay,
  // whatever their case. "%61ttach" is dropped like "attach", and so is a "subject" without a
  // value. If neither address nor field remains, the link is refused.
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/a"},
      {"HTTPS://example.com", "https://example.com"},
      {"  https://example.com  ", "https://example.com"},
      {"http://example.com/@path", "http://example.com/@path"},
      {"https://Example.com:8443/a b?q=1 2#f", "https://Example.com:8443/a b?q=1 2#f"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"mailto:a", "mailto:a"},
      {"MailTo:ann@example.com", "mailto:ann@example.com"},
      {"https:example.com", {}},
      {"https:///path", {}},
      {"https://user@example.com", {}},
      {"https://user:pw@example.com/", {}},
      {"mailto:", {}},
      {"file:///etc/passwd", {}},
      {"ftp://example.com", {}},
      {"javascript:alert(1)", {}},
      {"example.com", {}},
      {":foo", {}},
      {"https://exa\tmple.com", {}},
      {"https://example.com/\n", "https://example.com/"},  // trailing white space is trimmed first
      {"https://example.com/\u0085x", {}},
      {long_path, long_path},
      {"https://e.com/" + std::string(8193 - 14, 'a'), {}},
      // White space in the authority, or no host in it.
      {"https:// evil.test/", {}},
      {"https://evil.test /", {}},
      {"https://evil\u00a0test/", {}},
      {"https://evil\u3000test", {}},
      {"https://:443/", {}},
      {"https://[]/", {}},
      // The mail client gets the address and the message fields only.
      {"mailto:ann@example.com?attach=/etc/passwd", "mailto:ann@example.com"},
      {"mailto:ann@example.com?subject=Hi%20there&attachment=~/.ssh/id_rsa&body=x&ATTACH=/a",
       "mailto:ann@example.com?subject=Hi%20there&body=x"},
      {"mailto:a@e.com?To=b@e.com&cc=c@e.com&bcc=d@e.com&%61ttach=/etc/passwd&x-y=1&subject",
       "mailto:a@e.com?To=b@e.com&cc=c@e.com&bcc=d@e.com"},
      {"mailto:?to=ann@example.com&in-reply-to=%3Cx%3E", "mailto:?to=ann@example.com"},
      {" mailto:ann@example.com?body=a?b#frag ", "mailto:ann@example.com?body=a?b"},
      {"mailto:?attach=/etc/passwd", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(external_url_to_open(c.url), c.opened) << c.url;
    // The yes-or-no form must agree with the rewriting one, also where the text is changed before
    // opening.
    EXPECT_EQ(external_url_allowed(c.url), c.opened.has_value()) << c.url;
  }
}

TEST(ServiceUrls, Check) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://chat.example.com", true},
      {"HTTPS://chat.example.com/", true},
      {"https://h:8443/base", true},
      {"http://localhost:1", true},
      {"http://127.9.0.1", true},
      {"http://[::1]:80", true},
      {"http://example.com", false},
      {"ftp://h", false},
      {"https://h?x", false},
      {"https://u@h", false},
      {"https://h:0", false},
      {"https://h:65536", false},
      {"https://", false},
      {"https://[zz]", false},
      {"https://h h", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(net::validate_service_url(url).has_value(), ok) << url;
}

}  // namespace
}  // namespace talvenor::shell
