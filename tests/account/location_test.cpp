/*
 * Checks how a mail address leads to the URLs of its services. The parsers for the address's
 * domain and for TXT record data are tested on literals alone. The lookup itself runs against a
 * local dnsmasq and a reference service: its answer can come from SRV records, a TXT record or a
 * locate request, and the table test has domains for each route. The fixture's members build on
 * one another from top to bottom, and a scripted answer has to be set before the request it is
 * meant for.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/location.hpp"
#include "common/log.hpp"
#include "idp_peer.hpp"
#include "support/reference_service.hpp"

namespace talvenor::account {
namespace {

using testing::run_task;
using K = net::AccountError::Kind;

// Character-strings of one TXT RDATA.
std::string txt(std::initializer_list<std::string_view> strings) {
  // Each string goes out as one length byte and then its bytes, so "x=1" becomes 03 'x' '=' '1'.
  // The single length byte limits a string to 255 bytes.
  std::string out;
  for (auto s : strings) {
    out.push_back(static_cast<char>(s.size()));
    out.append(s);
  }
  return out;
}

TEST(Location, MailAddresses) {
  // The domain starts after the last '@', so the local part here is "a@b".
  EXPECT_EQ(*mail_domain("a@b@example.com"), "example.com");
  EXPECT_EQ(*mail_domain("x@my-co.example"), "my-co.example");
  // In order: no '@', an empty local part, a single label, a trailing dot, an empty label, an
  // underscore and bytes outside ASCII. They all get the same message, which doesn't tell the rule
  // that was broken.
  for (auto bad : {"example.com", "@example.com", "a@localhost", "a@example.com.", "a@ex..com",
                   "a@ex_ample.com", "a@b\xc3\xa4r.com"}) {
    auto e = mail_domain(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(net::fmt_account_error(e.error()), "invalid: not a mail address");
  }
  EXPECT_FALSE(mail_domain("a@" + std::string(250, 'a') + ".com"));  // 254 bytes
}

TEST(Location, TxtRecords) {
  // Fields may be parted by ';', a space or a tab, and the doubled ';' adds no field that would
  // spoil the record. Keys match in either case (V, Drive), while the unknown x=1 and the bare y
  // are passed over.
  auto env = read_txt_environment(
      txt({"V=MORQUEL1;issuer=https://id.example.test", " talvenor=https://chat.example.test;;",
           "\tDrive=https://drive.example.test meet=https://m1.test meet=https://m2.test x=1 y"}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->issuer.url, "https://id.example.test");
  EXPECT_EQ(env->talvenor->url, "https://chat.example.test");
  EXPECT_EQ(env->drive->url, "https://drive.example.test");
  EXPECT_EQ(env->meet->url, "https://m2.test");  // the last one given
  EXPECT_FALSE(env->webmail);

  // A field is split at its first '=', so the later one stays in the URL.
  EXPECT_EQ(read_txt_environment(txt({"v=morquel1 issuer=https://a.test/x=y"}))->issuer.url,
            "https://a.test/x=y");
  // One bad part rejects the whole record, even a bad optional URL beside a good issuer. In order:
  // the version not in front, a URL with a query, no issuer, another version, plain http, a stray
  // 0xff byte, a cut-off string and no data. The cut-off one has a length byte of 0x20, which
  // promises 32 bytes, but only 29 follow in the 30 taken.
  for (auto bad :
       {txt({"issuer=https://id.test v=morquel1"}),
        txt({"v=morquel1 issuer=https://id.test talvenor=https://chat.test/?x"}),
        txt({"v=morquel1 talvenor=https://chat.test"}), txt({"v=morquel2 issuer=https://id.test"}),
        txt({"v=morquel1 issuer=http://id.test"}), txt({"v=morquel1 issuer=https://id.test \xff"}),
        std::string("\x20v=morquel1 issuer=https://id.test", 30), std::string()})
    EXPECT_FALSE(read_txt_environment(bad)) << bad;
}

// The reference service with locate answers for some domains, trusted through its CA.
class LocateService {
 public:
  // The argument is pasted in as text after "locate":, so it must be one complete JSON value.
  explicit LocateService(const std::string& locate_json)
      : svc_({"--seed", "none", "--settings", R"({"locate":)" + locate_json + "}"}) {
    // ASSERT_* needs a function returning void and can't be used in a constructor, so a service
    // that didn't start is reported by throwing.
    if (!svc_.ok()) throw std::runtime_error(svc_.failure());
    setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);  // for clients built after this
  }
  ~LocateService() { unsetenv("SSL_CERT_FILE"); }  // its CA goes with it
  const std::string& base_url() const { return svc_.base_url(); }
  // Answers the next locate request as the script says ({"status":503}, {"body":"…"}).
  void script(const std::string& json, std::shared_ptr<net::HttpClient> http) {
    run_task([&]() -> asio::awaitable<void> {
      net::HttpRequest req{net::http::verb::post, svc_.admin_url() + "/script"};
      req.set_header("Content-Type", "application/json");
      // substr(1) drops the opening brace to join the script's members to the route:
      // {"status":503} ends up as {"route":"GET /.well-known/morquel/locate","status":503}. The
      // script must therefore begin with '{' and have at least one member.
      req.body = R"({"route":"GET /.well-known/morquel/locate",)" + json.substr(1);
      auto resp = co_await http->send(req);
      (void)co_await net::read_body_limited(*resp, 65536);
    }());
  }

 private:
  testing::ReferenceService svc_;
};

// Answers by domain. The null stands for an environment without chat, "extra" must be ignored, and
// the entry without an issuer must fail as a protocol error.
const char* kLocate = R"({"default.test":{"issuer":"https://id.default.test","talvenor":null},
  "self.test":{"issuer":"https://id.self.test","talvenor":"https://chat.self.test","extra":1},
  "noissuer.test":{"talvenor":"https://chat.x.test"}})";

class LocationAgainstPeers : public ::testing::Test {
 protected:
  // Stays the first member: its constructor sets the CA file before http is built, and the port,
  // the DNS records and ctx are derived from its URL. Members are destroyed in reverse, so the
  // service outlives its clients.
  LocateService service{kLocate};
  std::string port = service.base_url().substr(service.base_url().rfind(':') + 1);
  // Fields after the name are target, port and priority, which defaults to 0. For self.test the
  // closed port has priority 0 and the real service 5, so the lookup has to fail on the first
  // before it reaches the second. Domains without a record here, such as default.test, depend on
  // the locate request to the default service.
  testing::Dnsmasq dnsmasq{
      "srv-host=_talvenor._tcp.hosted.test,chat.acme.talvenor.work,443\n"
      "srv-host=_talvenor._tcp.hosted.test,chat.other.test,443,0\n"
      "srv-host=_imaps._tcp.hosted.test,mail.acme.talvenor.work,993\n"
      "srv-host=_morquel-drive._tcp.hosted.test,drive.acme.talvenor.work,443\n"
      "srv-host=_talvenor._tcp.port.test,chat.acme.talvenor.work,8443\n"
      "srv-host=_imaps._tcp.port.test,mail.acme.talvenor.work,993\n"
      "srv-host=_talvenor._tcp.elsewhere.test,chat.acme.talvenor.work,443\n"
      "srv-host=_imaps._tcp.elsewhere.test,mail.elsewhere.test,993\n"
      "srv-host=_morquel._tcp.self.test,localhost," +
      std::to_string(testing::free_port(SOCK_STREAM)) +
      ",0\n"
      "srv-host=_morquel._tcp.self.test,127.0.0.1," +
      port +
      ",5\n"
      "txt-record=_morquel.txt.test,\"V=MORQUEL1;issuer=https://id.txt.test "
      "talvenor=https://chat.txt.test\"\n"
      "txt-record=_morquel.query.test,\"v=morquel1 issuer=https://id.q.test "
      "talvenor=https://chat.q.test/?x\"\n"};
  std::shared_ptr<net::HttpClient> http =
      net::build_http_client(net::default_http_options()).value();
  // The resolver asks this dnsmasq alone. The service URL beside it is the default one, used when
  // DNS gives no environment.
  LocateContext ctx{[&] {
                      net::DnsSettings s;
                      s.servers = {dnsmasq.endpoint()};
                      return net::make_dns_resolver(s, {});
                    }(),
                    *net::validate_service_url(service.base_url()), http};

  net::Result<state::Environment> locate(const std::string& address) {
    return run_task(locate_service(ctx, address));
  }
};

TEST_F(LocationAgainstPeers, Table) {
  common::LogCapture log;
  struct Case {
    std::string address;
    std::string issuer;  // empty: an error
    // The chat URL, "" for an environment without chat, or the start of the error text when issuer
    // is empty.
    std::string talvenor_or_error;
  } cases[] = {
      {"Ada@Hosted.Test", "https://mail.acme.talvenor.work", "https://chat.acme.talvenor.work"},
      {"ada@self.test", "https://id.self.test", "https://chat.self.test"},
      {"ada@txt.test", "https://id.txt.test", "https://chat.txt.test"},
      {"ada@default.test", "https://id.default.test", ""},
      {"ada@query.test", "", "no morquel environment found"},      // its TXT record is dropped
      {"ada@elsewhere.test", "", "no morquel environment found"},  // mail not hosted: notFound
      {"ada@port.test", "", "talvenor DNS record missing"},        // chat on 8443 is ignored
      {"ada@noissuer.test", "", "protocol: locate: "},
      {"not-an-address", "", "invalid: not a mail address"},
  };
  for (const auto& c : cases) {
    auto got = locate(c.address);
    if (c.issuer.empty()) {
      ASSERT_FALSE(got) << c.address;
      // rfind with position 0 can match at the start only, which makes this a prefix test. It
      // leaves the parser's own wording after "protocol: locate: " open.
      EXPECT_EQ(net::fmt_account_error(got.error()).rfind(c.talvenor_or_error, 0), 0u)
          << c.address << ": " << net::fmt_account_error(got.error());
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << net::fmt_account_error(got.error());
    EXPECT_EQ(got->issuer.url, c.issuer) << c.address;
    EXPECT_EQ(got->talvenor ? got->talvenor->url : "", c.talvenor_or_error) << c.address;
  }
  // No SRV record names a meet host, yet meet is set for a hosted domain; drive comes from its own
  // record.
  auto hosted = *locate("ada@hosted.test");
  EXPECT_EQ(hosted.drive->url, "https://drive.acme.talvenor.work");
  EXPECT_TRUE(hosted.meet);
  // The self-hosted candidate on a closed port was tried, logged and skipped.
  EXPECT_TRUE(log.contains("locate via SRV failed"));
}

// Calls the locate request directly, without the DNS steps that would log a failure and move on to
// another candidate. Each script serves one request, so it is set again before each call; without
// it default.test would get its normal answer.
TEST_F(LocationAgainstPeers, LocateRequestFailures) {
  auto base = *net::validate_service_url(service.base_url());
  service.script(R"({"status":503})", http);
  auto e = run_task(locate_environment(http, base, "ada@default.test"));
  EXPECT_EQ(e.error().kind, K::Network);
  EXPECT_EQ(net::fmt_account_error(e.error()), "network: locate: HTTP 503");
  // A 5xx answer counts as a network error, a 4xx one as a protocol error.
  service.script(R"({"status":418})", http);
  e = run_task(locate_environment(http, base, "ada@default.test"));
  EXPECT_EQ(net::fmt_account_error(e.error()), "protocol: locate: HTTP 418");
  // The limit is 16384 bytes: 16385 fail on size, while exactly 16384 get through to the JSON
  // parser and fail there.
  service.script(R"({"body":")" + std::string(16385, 'x') + R"("})", http);  // sent as it is
  e = run_task(locate_environment(http, base, "ada@default.test"));
  EXPECT_EQ(net::fmt_account_error(e.error()), "protocol: response body too large");
  service.script(R"({"body":")" + std::string(16384, 'x') + R"("})", http);
  e = run_task(locate_environment(http, base, "ada@default.test"));  // read, but not a record
  EXPECT_EQ(net::fmt_account_error(e.error()).rfind("protocol: locate: ", 0), 0u);

  // Nothing listens on a port just found free, so the connection itself fails.
  auto closed = *net::validate_service_url("https://127.0.0.1:" +
                                           std::to_string(testing::free_port(SOCK_STREAM)));
  EXPECT_EQ(run_task(locate_environment(http, closed, "a@b.test")).error().kind, K::Network);
}

}  // namespace
}  // namespace talvenor::account
