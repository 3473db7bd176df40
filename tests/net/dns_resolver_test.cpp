/*
 * Runs DNS lookups against real and scripted servers on the local machine. Each test starts its
 * peers, has Fixture build a resolver over their endpoints, and drives the lookup to its end with
 * run. The results show which server decided the lookup, while the captured log and the count of
 * DNS-over-HTTPS clients show how it got there. Servers are tried in order: an answer, even an
 * empty one, ends the lookup, whereas a failure is logged and moves on, finally to DNS over HTTPS.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "net/dns_resolver.hpp"
#include "support/dns_doh_http.hpp"
#include "support/dns_peers.hpp"
#include "support/fakes.hpp"

namespace talvenor::net {
namespace {

using testing::Dnsdist;
using testing::Dnsmasq;
using testing::PlainHttpDoh;
using testing::ScriptedDns;
using testing::TempDir;

// Gives the task an event loop of its own and blocks until it is done, so tests can use coroutine
// lookups like plain calls. An exception from the task is thrown again by get().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // Returns once no work is left, so the future is ready by the next line. Calling get() first
  // would wait forever, as nothing else runs the loop.
  io.run();
  return f.get();
}

// The text of each TXT answer (one character-string each, as the peers send them).
std::vector<std::string> txt_texts(const std::vector<DnsAnswer>& answers) {
  std::vector<std::string> out;
  // The first byte of a character-string is its length, so the text starts at 1.
  for (const auto& a : answers) out.emplace_back(a.bytes().substr(1));
  return out;
}

// A resolver over the given servers whose DoH fallback, when asked for, is the returned client.
struct Fixture {
  TempDir dir;
  std::shared_ptr<PlainHttpDoh> doh;
  // Counts calls of the client factory, which tells a fallback prepared at set-up from one made
  // during a lookup, or from none.
  int doh_made = 0;
  common::LogCapture log;

  Fixture() { common::set_log_level(common::LogLevel::Debug); }
  // Sets Info outright instead of restoring the level found at the start.
  ~Fixture() { common::set_log_level(common::LogLevel::Info); }

  // The client factory captures this, so the fixture must outlive the resolvers it hands out.
  DnsResolver resolver(std::vector<asio::ip::udp::endpoint> servers, unsigned short doh_port = 9,
                       std::string doh_path = "/dns-query") {
    DnsSettings s;
    s.servers = std::move(servers);
    // A file without a nameserver line keeps an empty server list empty; otherwise the machine's
    // own servers could slip into the test.
    s.resolv_conf_path = dir.write("resolv.conf", "search test\n").string();
    s.doh_endpoint = "http://127.0.0.1:" + std::to_string(doh_port) + doh_path;
    return make_dns_resolver(s, [this, doh_port, doh_path](std::string_view) {
      // The client replaces the previous one in doh, so after several resolvers that field shows
      // the latest.
      ++doh_made;
      doh = std::make_shared<PlainHttpDoh>(doh_port, doh_path);
      return doh;
    });
  }
  // Collects the error field of each log entry with this message, in log order, so a test can
  // check which attempts failed and in what sequence.
  std::vector<std::string> failures(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
      if (e.message == message) out.push_back(e.field("error"));
    return out;
  }
};

// In srv-host lines the numbers are port, priority and weight, so light has priority 5 and weight
// 20.
const std::string kRecords =
    "srv-host=_talvenor._tcp.example.test,ten.example.test,443,10,0\n"
    "srv-host=_talvenor._tcp.example.test,light.example.test,443,5,20\n"
    "srv-host=_talvenor._tcp.example.test,heavy.example.test,443,5,60\n"
    "srv-host=_root._tcp.example.test,.,443,5,60\n"
    "cname=_talvenor._tcp.alias.test,_talvenor._tcp.example.test\n"
    "txt-record=txt.example.test,\"from dnsmasq\"\n" +
    [] {  // six TXT records of 250 bytes do not fit the 1,232-byte answer
      std::string lines;
      // The letters a to f give six different texts, 1500 bytes together before any record
      // overhead.
      for (char c = 'a'; c < 'g'; ++c)
        lines += "txt-record=big.example.test,\"" + std::string(250, c) + "\"\n";
      return lines;
    }() +
    "address=/nx.test/\n";

TEST(DnsResolver, AnswersFromDnsmasq) {
  Dnsmasq dnsmasq(kRecords);
  Fixture f;
  auto r = f.resolver({dnsmasq.endpoint()});
  // Mixed case and the final dot must not matter. The result is sorted by priority, then by
  // falling weight, and not in the order of the configuration.
  auto srv = run(srv_lookup(r, "_talvenor._tcp.Example.Test."));
  EXPECT_EQ(srv, (std::vector<SrvRecord>{{"heavy.example.test", 5, 60, 443},
                                         {"light.example.test", 5, 20, 443},
                                         {"ten.example.test", 10, 0, 443}}));
  EXPECT_EQ(run(srv_lookup(r, "_talvenor._tcp.alias.test")), srv);  // CNAME, then its SRV records
  // The one record under this name has the root as its target, so nothing usable is left.
  EXPECT_TRUE(run(srv_lookup(r, "_root._tcp.example.test")).empty());
  EXPECT_EQ(txt_texts(run(dns_lookup(r, "txt.example.test", kDnsTypeTxt))),
            std::vector<std::string>{"from dnsmasq"});
  EXPECT_EQ(f.doh_made, 0);
}

TEST(DnsResolver, NameErrorEndsTheLookupAtTheFirstServer) {
  Dnsmasq dnsmasq(kRecords);
  ScriptedDns many("udp", "many-txt");
  Fixture f;
  auto r = f.resolver({dnsmasq.endpoint(), many.endpoint()});
  // The second server would answer with records, so an empty result proves that it was not used. A
  // name that does not exist is an answer, not a failure, hence the empty failure log as well.
  EXPECT_TRUE(run(dns_lookup(r, "nx.test", kDnsTypeTxt)).empty());
  EXPECT_EQ(f.doh_made, 0);
  EXPECT_TRUE(f.failures("dns query failed").empty());
}

TEST(DnsResolver, ServerFailureAndTruncationMoveToTheNextServer) {
  Dnsmasq dnsmasq(kRecords);
  Dnsdist failing(dnsmasq.port(), "addAction(AllRule(), RCodeAction(DNSRCode.SERVFAIL))");
  Fixture f;
  auto r = f.resolver({failing.endpoint(), dnsmasq.endpoint()});
  EXPECT_EQ(txt_texts(run(dns_lookup(r, "txt.example.test", kDnsTypeTxt))),
            std::vector<std::string>{"from dnsmasq"});

  ScriptedDns many("udp", "many-txt");
  auto r2 = f.resolver({dnsmasq.endpoint(), many.endpoint()});
  // dnsmasq holds just six records for this name, so 64, the limit on answers, can come from the
  // second server alone.
  EXPECT_EQ(run(dns_lookup(r2, "big.example.test", kDnsTypeTxt)).size(), 64u);
  // The log belongs to the fixture and covers both resolvers: rcode 2 is the SERVFAIL of the first
  // lookup, the truncation comes from the second.
  EXPECT_EQ(f.failures("dns query failed"),
            (std::vector<std::string>{"network: dns rcode 2", "network: dns answer truncated"}));
  EXPECT_EQ(f.doh_made, 0);
}

TEST(DnsResolver, ScriptedAnswers) {
  ScriptedDns wrong_first("udp", "wrong-id-first");
  ScriptedDns loop("udp", "pointer-loop");
  ScriptedDns other("udp", "other-question");
  Fixture f;
  // The temporary resolver lives until the end of the full expression, and run blocks until the
  // lookup is done, so the coroutine cannot outlast it.
  EXPECT_EQ(txt_texts(run(dns_lookup(f.resolver({wrong_first.endpoint()}), "a.test", kDnsTypeTxt))),
            std::vector<std::string>{"right"});
  EXPECT_TRUE(run(dns_lookup(f.resolver({loop.endpoint()}), "a.test", kDnsTypeTxt)).empty());
  EXPECT_TRUE(run(dns_lookup(f.resolver({other.endpoint()}), "a.test", kDnsTypeTxt)).empty());
  // A malformed or unrelated answer still decides: no fallback.
  EXPECT_EQ(f.doh_made, 0);
}

TEST(DnsResolver, FailedServersFallBackToDnsOverHttps) {
  Dnsmasq dnsmasq(kRecords);
  Dnsdist doh(dnsmasq.port(), "");
  ScriptedDns silent("udp", "silent");
  Fixture f;
  // Two different failures in a row: a server that never replies, and a port picked because it was
  // free, where nobody listens.
  auto r = f.resolver({silent.endpoint(), testing::loopback_udp(testing::free_port(SOCK_DGRAM))},
                      doh.doh_port());
  r.timeout = std::chrono::seconds(0);  // the silent server's deadline passes at once
  EXPECT_EQ(txt_texts(run(dns_lookup(r, "txt.example.test", kDnsTypeTxt))),
            std::vector<std::string>{"from dnsmasq"});
  auto udp = f.failures("dns query failed");
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0], "network: dns time-out");
  // Just the prefix is compared, because the rest is the system's own error text.
  EXPECT_EQ(udp[1].rfind("network: dns: ", 0), 0u) << udp[1];  // refused by the closed port
  EXPECT_EQ(f.doh_made, 1);                                    // made for this lookup alone
  EXPECT_EQ(f.doh->posts, 1);
  // The first two bytes of a DNS message are its ID. Over HTTPS the request and response are
  // already paired, and a constant ID keeps equal queries identical for caches.
  EXPECT_EQ(f.doh->last_query.substr(0, 2), std::string(2, '\0'));  // ID 0
}

TEST(DnsResolver, NoServersGoStraightToDnsOverHttps) {
  Dnsmasq dnsmasq(kRecords);
  Dnsdist doh(dnsmasq.port(), "");
  Fixture f;
  auto r = f.resolver({}, doh.doh_port());
  EXPECT_TRUE(r.servers.empty());
  // With no server to try first, the client is needed for certain and is made along with the
  // resolver, not during a lookup.
  EXPECT_EQ(f.doh_made, 1);  // made at set-up
  EXPECT_EQ(run(srv_lookup(r, "_talvenor._tcp.example.test")).size(), 3u);
  EXPECT_TRUE(run(dns_lookup(r, "nx.test", kDnsTypeTxt)).empty());
  // Both lookups went through the client from set-up. The missing name in the second one is again
  // an answer and leaves no failure in the log.
  EXPECT_EQ(f.doh_made, 1);
  EXPECT_TRUE(f.failures("DNS-over-HTTPS query failed").empty());
}

TEST(DnsResolver, ResolvConfGivesTheServers) {
  Dnsmasq dnsmasq(kRecords);
  Fixture f;
  DnsSettings s;
  s.resolv_conf_path = f.dir.write("resolv.conf", "nameserver 127.0.0.1\n").string();
  // No lookup is run here, so the test needs no client factory.
  auto r = make_dns_resolver(s, {});
  ASSERT_EQ(r.servers.size(), 1u);
  EXPECT_EQ(r.servers[0].port(), 53);  // the file names no port
  s.resolv_conf_path = (f.dir.path() / "missing").string();
  // A missing file gives an empty server list, not an error.
  EXPECT_TRUE(make_dns_resolver(s, {}).servers.empty());
}

TEST(DnsResolver, DnsOverHttpsFailuresAreLogged) {
  ScriptedDns unavailable("doh", "status-503");
  ScriptedDns oversized("doh", "oversized");
  ScriptedDns wrong_id("doh", "wrong-id");
  Fixture f;
  // Each peer gets a fresh resolver without servers, but the log is shared, so the expected errors
  // follow the order of this list. The lookups end in an empty result, not in an exception.
  for (auto* peer : {&unavailable, &oversized, &wrong_id})
    EXPECT_TRUE(run(dns_lookup(f.resolver({}, peer->port()), "a.test", kDnsTypeTxt)).empty());
  EXPECT_EQ(f.failures("DNS-over-HTTPS query failed"),
            (std::vector<std::string>{"network: dns-over-https: HTTP 503",
                                      "protocol: response body too large",
                                      "protocol: dns-over-https: invalid response id"}));
}

TEST(DnsResolver, NoQueryWithoutARandomId) {
  ScriptedDns txt("doh", "txt");
  ScriptedDns many("udp", "many-txt");
  Fixture f;
  testing::FixedRandom random;
  // The first draw of random bytes fails, which is the one the UDP query needs for its ID.
  random.failures_left = 1;
  auto r = f.resolver({many.endpoint()}, txt.port());
  // The resolver keeps a plain pointer, so random must live until the lookup is over.
  r.random = &random;
  // The text comes from the HTTPS peer although the UDP server was ready to answer: without an
  // unpredictable ID no UDP query goes out, while the HTTPS query uses ID 0 and needs no random
  // bytes.
  EXPECT_EQ(txt_texts(run(dns_lookup(r, "a.test", kDnsTypeTxt))), std::vector<std::string>{"doh"});
  EXPECT_EQ(f.failures("dns query failed"),
            std::vector<std::string>{"network: dns: no random query id"});
}

TEST(DnsResolver, InvalidNamesSendNothing) {
  Fixture f;
  auto r = f.resolver({testing::loopback_udp(9)});
  // A label of 64 letters is one over the limit, so encoding fails before any server is chosen.
  // That is why neither a failed query nor an HTTPS client shows up below.
  EXPECT_TRUE(run(dns_lookup(r, std::string(64, 'a') + ".test", kDnsTypeTxt)).empty());
  EXPECT_TRUE(f.failures("dns query failed").empty());
  EXPECT_EQ(f.doh_made, 0);
}

}  // namespace
}  // namespace talvenor::net
