#pragma once
// The account component's own DNS resolver: asks the name servers over UDP one after the other and
// falls back to DNS-over-HTTPS when none answers. Lookups never fail; every problem is logged at
// debug level and the next source is tried.
//
//   DnsResolver r = make_dns_resolver(settings, doh_factory);
//   auto srv = co_await srv_lookup(r, "_talvenor._tcp.example.com");
//
// Thread rules: a resolver is read-only once made and may be shared. A lookup runs inside the
// calling coroutine, whose executor must be a strand or a single-threaded context (the deadline
// of a UDP query cancels its socket from a handler on that executor).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/clock.hpp"
#include "net/dns_message.hpp"

namespace talvenor::net {

namespace asio = boost::asio;

// One DNS-over-HTTPS exchange: a POST of the query as "application/dns-message". The body is read
// (with a 16,384-byte limit) only for a 2xx status.
class DohTransport {
 public:
  struct Reply {
    unsigned status = 0;
    Result<std::string> body{std::string{}};
  };
  virtual ~DohTransport() = default;
  virtual asio::awaitable<Result<Reply>> post_dns_message(std::string query) = 0;
};

// Makes the DoH client for an endpoint, or none (the factory logs why).
using DohFactory = std::function<std::shared_ptr<DohTransport>(std::string_view endpoint)>;

inline constexpr std::size_t kDohBodyLimit = 16384;

// Where the resolver's servers come from. The defaults are the system's; tests point both at
// local servers.
struct DnsSettings {
  std::vector<asio::ip::udp::endpoint> servers;  // when empty, read from resolv_conf_path
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string doh_endpoint = TALVENOR_DOH_ENDPOINT;
};

struct DnsResolver {
  std::vector<asio::ip::udp::endpoint> servers;
  std::shared_ptr<DohTransport> doh;  // made at set-up only when there are no servers
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(2);
  std::string doh_endpoint;
  DohFactory make_doh;  // for a lookup alone when doh is absent
  common::RandomSource* random = &common::system_random();
};

[[nodiscard]] DnsResolver make_dns_resolver(const DnsSettings& settings, DohFactory make_doh);

struct DnsAnswer {
  std::string message;  // the whole response, for names compressed into any part of it
  RdataRange rdata;
  std::string_view bytes() const {
    return std::string_view(message).substr(rdata.start, rdata.end - rdata.start);
  }
};

asio::awaitable<std::vector<DnsAnswer>> dns_lookup(const DnsResolver& resolver, std::string name,
                                                   std::uint16_t type);
// In srv_record_order, answer order kept among equals.
asio::awaitable<std::vector<SrvRecord>> srv_lookup(const DnsResolver& resolver, std::string name);

}  // namespace talvenor::net
