/*
 * Resolves names over HTTPS through a local dnsdist backed by dnsmasq, once with a client that
 * trusts the test authority and once with one that does not. Trust comes from an environment
 * variable set only while the first client is made. A failed query and a name without records both
 * give an empty result, so the log is used to tell them apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/doh_transport.hpp"
#include "common/log.hpp"
#include "idp_peer.hpp"
#include "support/test_ca.hpp"

namespace talvenor::account {
namespace {

// DNS-over-HTTPS through the account component's own HTTP client, against dnsdist over verified
// TLS, with no name server configured.
TEST(DnsOverHttps, AgainstDnsdistWithTheTestCa) {
  testing::TempDir dir;
  testing::TestCa ca;
  auto leaf = ca.issue("IP:127.0.0.1,DNS:localhost");
  auto cert = dir.write("server.pem", leaf.cert_pem);
  auto key = dir.write("server.key", leaf.key_pem);
  ca.write_pem(dir.path() / "ca.pem");
  testing::Dnsmasq dnsmasq(
      "srv-host=_talvenor._tcp.example.test,chat.example.test,443,1,1\n"
      "address=/nx.test/\n");
  testing::Dnsdist dnsdist(dnsmasq.port(), "", cert.string(), key.string());
  // Must be set before the factory call and cleared after it, or the second client would trust the
  // authority too.
  setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  auto made =
      doh_factory()("https://127.0.0.1:" + std::to_string(dnsdist.doh_port()) + "/dns-query");
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(made);

  net::DnsSettings settings;
  // With no servers in this file, a result can only have come over HTTPS.
  settings.resolv_conf_path = dir.write("resolv.conf", "# no servers\n").string();
  auto resolver = net::make_dns_resolver(settings, [&](std::string_view) { return made; });
  ASSERT_TRUE(resolver.servers.empty());
  auto srv = testing::run_task(net::srv_lookup(resolver, "_talvenor._tcp.example.test"));
  // dnsmasq's option lists port, priority and weight, while the record ends with the port.
  EXPECT_EQ(srv, (std::vector<net::SrvRecord>{{"chat.example.test", 1, 1, 443}}));
  common::LogCapture log;
  // At a higher level a debug message could be dropped, and its absence would prove nothing.
  common::set_log_level(common::LogLevel::Debug);
  EXPECT_TRUE(testing::run_task(net::dns_lookup(resolver, "nx.test", net::kDnsTypeTxt)).empty());
  common::set_log_level(common::LogLevel::Info);
  EXPECT_FALSE(log.contains("DNS-over-HTTPS query failed"));  // a name error is an answer

  // An endpoint whose certificate the client does not trust gives nothing, and says why.
  auto untrusted =
      doh_factory()("https://127.0.0.1:" + std::to_string(dnsdist.doh_port()) + "/dns-query");
  auto plain = net::make_dns_resolver(settings, [&](std::string_view) { return untrusted; });
  common::set_log_level(common::LogLevel::Debug);
  EXPECT_TRUE(testing::run_task(net::srv_lookup(plain, "_talvenor._tcp.example.test")).empty());
  common::set_log_level(common::LogLevel::Info);
  // The same capture lacked this text before, so it comes from the second client's look-up.
  EXPECT_TRUE(log.contains("DNS-over-HTTPS query failed"));
}

}  // namespace
}  // namespace talvenor::account
