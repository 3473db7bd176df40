/*
 * Runs literal addresses through validate_service_url and check_service_url and pins the exact
 * text that comes back. The table test flattens accepted and refused results into one string per
 * row, and the next test opens up the parsed fields of three accepted inputs. check_service_url is
 * held to a different contract: a query passes, and the caller's own spelling is returned instead
 * of the normalised one. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/service_url.hpp"

namespace talvenor::net {
namespace {

TEST(ServiceUrl, NormalisesAndRefusesByTheFirstFailingRule) {
  struct Case {
    std::string in;
    std::string want;  // the url, or the error text
  };
  // Owned copies, so a row can name a refusal in the same type as an accepted url.
  const std::string forbidden(kUrlForbiddenParts);
  const std::string bad(kUrlBadHostOrPort);
  const std::string plain(kUrlPlainHttp);
  const std::string scheme(kUrlMustBeHttps);
  // Rows in pairs mark the limits: a host of 253 characters passes and 254 is refused, and a url
  // of 2056 characters passes while 2057 is refused with the forbidden-parts text. Ports are read
  // as numbers and written back, so +8443 and 008443 both become 8443.
  const Case cases[] = {
      {"  HTTPS://Example.COM:443/Api/V1/  ", "https://example.com/Api/V1"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:+8443/", "https://example.com:8443"},
      {"https://example.com:008443", "https://example.com:8443"},
      {"https://example.com///", "https://example.com"},
      {"https://a_b-c.example/x%2Fy", "https://a_b-c.example/x%2Fy"},
      {"https://[2001:DB8::1]:8443/p", "https://[2001:db8::1]:8443/p"},
      {"https://[::1]:0", "https://[::1]:0"},
      {"http://LOCALHOST:8080/", "http://localhost:8080"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://[::1]", "http://[::1]"},
      {"http://10.0.0.1", plain},
      {"http://example.com", plain},
      {"http://[::2]", plain},
      {"ftp://example.com", scheme},
      {"example.com", scheme},
      {"https://user@example.com", forbidden},
      {"https://example.com/a b", forbidden},
      {"https://example.com/?q", forbidden},
      {"https://example.com#f", forbidden},
      {"https://example.com\\x", forbidden},
      {"https://example.com:", bad},
      {"https://example.com:+", bad},
      {"https://example.com:-1", bad},
      {"https://example.com:80a", bad},
      {"https://example.com:65536", bad},
      {"https://example.com:0", bad},
      {"https://", bad},
      {"https:///path", bad},
      {"https://exa$mple.com", bad},
      {"https://[::1", bad},
      {"https://[::1]x", bad},
      {"https://[not-v6]", bad},
      {"https://" + std::string(254, 'a'), bad},
      {"https://" + std::string(253, 'a'), "https://" + std::string(253, 'a')},
      {"https://a/" + std::string(2046, 'p'), "https://a/" + std::string(2046, 'p')},
      {"https://a/" + std::string(2047, 'p'), forbidden},
  };
  for (const auto& c : cases) {
    auto got = validate_service_url(c.in);
    // Folding both outcomes into one text makes a wrongly accepted row fail with the url it
    // produced.
    std::string text = got ? got->url : got.error().text;
    EXPECT_EQ(text, c.want) << c.in;
    if (!got) {
      EXPECT_EQ(got.error().kind, AccountError::Kind::Invalid);
    }
  }
}

TEST(ServiceUrl, KeepsHostPortAndPathStart) {
  auto u = validate_service_url("  HTTPS://Example.COM:443/Api/V1/  ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_TRUE(u->https);
  // path_start indexes the normalised url, not the input: the spaces and the dropped :443 don't
  // count, which leaves 19.
  EXPECT_EQ(u->path_start, std::string("https://example.com").size());
  EXPECT_EQ(url_path(*u), "/Api/V1");

  auto bare = validate_service_url("https://example.com:8443");
  ASSERT_TRUE(bare);
  // Without a path the index equals the url's length, so url_path has an empty tail to return.
  EXPECT_EQ(bare->path_start, bare->url.size());
  EXPECT_EQ(url_path(*bare), "");

  auto v6 = validate_service_url("http://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  // The port is filled in from the scheme even when the url doesn't spell it out.
  EXPECT_EQ(v6->port, 80);
  EXPECT_FALSE(v6->https);
}

TEST(ServiceUrl, CheckKeepsTheQueryAndTheCallersText) {
  auto ok = check_service_url("https://Example.com/cb?x=1&y=2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://Example.com/cb?x=1&y=2");
  // Letting a query through doesn't let a fragment through, even when a question mark follows the
  // hash.
  auto hash = check_service_url("https://example.com/#a?b");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text, kUrlForbiddenParts);
}

TEST(ServiceUrl, SmallTextHelpers) {
  EXPECT_EQ(concat_strs("https://h/p", "/locate"), "https://h/p/locate");
  EXPECT_EQ(trim_end_char("a///", '/'), "a");
  EXPECT_EQ(strip_ipv6_brackets("[[::1]]"), "::1");
  // A match needs a non-empty label and a dot before the suffix. Letter case and one trailing dot
  // are ignored.
  EXPECT_TRUE(is_hosted_work_host("acme.work.example.", "work.example"));
  EXPECT_TRUE(is_hosted_work_host("A.B.WORK.example", "work.example"));
  EXPECT_FALSE(is_hosted_work_host("work.example", "work.example"));
  EXPECT_FALSE(is_hosted_work_host(".work.example", "work.example"));
  EXPECT_FALSE(is_hosted_work_host("evilwork.example", "work.example"));
}

}  // namespace
}  // namespace talvenor::net
