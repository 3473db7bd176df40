/*
 * Looks up DNS records by asking the configured servers in turn over UDP, then a DNS-over-HTTPS
 * transport if none of them gave a usable outcome. A server failure moves on to the next one,
 * while a name error or an accepted reply ends the lookup, even with no records. Failures are
 * logged at debug level and reach the caller as an empty list. srv_lookup builds on dns_lookup,
 * then decodes and sorts the answers.
 */
#include "net/dns_resolver.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace talvenor::net {
namespace {

constexpr std::string_view kLogTarget = "account";
// Completions hand back the error code as a value instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

AccountError network(std::string_view text) { return network_text_error(text); }
AccountError protocol(std::string_view text) { return protocol_error(text); }
AccountError dns_failure(const boost::system::error_code& ec) {
  return dns_io_error(static_cast<std::error_code>(ec));
}

std::vector<RdataRange> answers_or_empty(std::string_view message, std::string_view name,
                                         std::uint16_t type) {
  // A reply that cannot be parsed, or that repeats another question, counts as an answer without
  // records, so no further server is asked.
  return parse_dns_answers(message, name, type).value_or(std::vector<RdataRange>{});
}

struct UdpOutcome {
  // The records are offsets into this string, so the two must travel together; offsets stay valid
  // when the string is moved.
  std::string message;  // the deciding datagram
  std::vector<RdataRange> records;
};

// One server: none at all is a name error, which ends the lookup with nothing.
asio::awaitable<Result<std::optional<UdpOutcome>>> ask_server(const DnsResolver& resolver,
                                                              asio::ip::udp::endpoint server,
                                                              std::string_view name,
                                                              std::uint16_t type) {
  std::array<std::uint8_t, 2> id_bytes{};
  // A predictable ID would make spoofed answers easy: without randomness this query is not sent.
  if (!resolver.random->fill(id_bytes))
    co_return std::unexpected(network("dns: no random query id"));
  auto id = static_cast<std::uint16_t>((id_bytes[0] << 8) | id_bytes[1]);

  auto executor = co_await asio::this_coro::executor;
  // Held by shared_ptr because the timer handler can still run after the coroutine has finished
  // and its frame is gone.
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    asio::ip::udp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto shared = std::make_shared<Shared>(executor);
  auto& socket = shared->socket;
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  // Port 0 lets the system pick the local port.
  if (!ec) socket.bind(asio::ip::udp::endpoint(server.protocol(), 0), ec);
  // A connected UDP socket receives only datagrams from this server and can report a refused port
  // as an error.
  if (!ec) socket.connect(server, ec);
  if (ec) co_return std::unexpected(dns_failure(ec));
  auto query = build_dns_query(id, name, type);
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(query), kAwait);
  if (send_ec) co_return std::unexpected(dns_failure(send_ec));

  // One deadline for the whole wait: datagrams ignored in the loop do not extend it.
  shared->timer.expires_after(resolver.timeout);
  shared->timer.async_wait([shared](const boost::system::error_code& wait_ec) {
    // Set when the timer was cancelled, in which case the socket must be left alone.
    if (wait_ec) return;
    shared->timed_out = true;
    boost::system::error_code ignored;
    shared->socket.cancel(ignored);
  });
  // Cancels the timer on each way out after this point. Otherwise the pending handler would keep
  // the socket open until the time-out.
  struct CancelTimer {
    Shared& s;
    ~CancelTimer() { s.timer.cancel(); }
  } cancel_timer{*shared};

  std::string buffer(kDnsUdpPayload, '\0');
  while (true) {
    auto [recv_ec, n] = co_await socket.async_receive(asio::buffer(buffer), kAwait);
    // Tested before recv_ec, because the handler's cancel makes the receive fail with an abort
    // error that would hide the real cause.
    if (shared->timed_out) co_return std::unexpected(network("dns time-out"));
    if (recv_ec) co_return std::unexpected(dns_failure(recv_ec));
    std::string_view datagram(buffer.data(), n);
    auto header = read_dns_header(datagram);
    // Stray or late datagrams are dropped and the wait goes on; failing here would let one of them
    // end the query.
    if (!header || header->id != id || !header->response) continue;
    // There is no retry over TCP; the error sends dns_lookup to the next server.
    if (header->truncated) co_return std::unexpected(network("dns answer truncated"));
    // The name does not exist: a success holding nothing, which dns_lookup tells apart from a
    // failure.
    if (header->rcode == 3) co_return std::optional<UdpOutcome>{};
    if (header->rcode != 0)
      co_return std::unexpected(network(fmt::format("dns rcode {}", header->rcode)));
    UdpOutcome out{std::string(datagram), {}};
    out.records = answers_or_empty(out.message, name, type);
    co_return std::optional<UdpOutcome>{std::move(out)};
  }
}

asio::awaitable<Result<UdpOutcome>> ask_doh(DohTransport& doh, std::string_view name,
                                            std::uint16_t type) {
  // HTTP already pairs reply and request, so the ID can be 0, and equal questions give identical
  // bytes.
  auto reply = co_await doh.post_dns_message(build_dns_query(0, name, type));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // The status is judged before the body, which is a Result of its own and can fail separately.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(network(fmt::format("dns-over-https: HTTP {}", reply->status)));
  if (!reply->body) co_return std::unexpected(std::move(reply->body).error());
  std::string body = std::move(*reply->body);
  auto header = read_dns_header(body);
  if (!header || header->id != 0)
    co_return std::unexpected(protocol("dns-over-https: invalid response id"));
  if (!header->response || header->truncated)
    co_return std::unexpected(protocol("dns-over-https: invalid response flags"));
  // A name error becomes an outcome without records, since no further source follows this one.
  if (header->rcode == 3) co_return UdpOutcome{};
  if (header->rcode != 0)
    co_return std::unexpected(network(fmt::format("dns-over-https: rcode {}", header->rcode)));
  UdpOutcome out{std::move(body), {}};
  out.records = answers_or_empty(out.message, name, type);
  co_return out;
}

std::vector<DnsAnswer> to_answers(UdpOutcome&& outcome) {
  std::vector<DnsAnswer> out;
  out.reserve(outcome.records.size());
  for (auto r : outcome.records) out.push_back({outcome.message, r});
  return out;
}

}  // namespace

DnsResolver make_dns_resolver(const DnsSettings& settings, DohFactory make_doh) {
  DnsResolver r;
  r.servers = settings.servers;
  // Servers given in the settings win; the file is read only when there are none. An unreadable
  // file leaves the list empty.
  if (r.servers.empty()) {
    std::ifstream in(settings.resolv_conf_path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      r.servers = resolv_conf_nameservers(text.str());
    }
  }
  r.doh_endpoint = settings.doh_endpoint;
  r.make_doh = std::move(make_doh);
  // With no server to ask, DNS-over-HTTPS is sure to be needed, so its transport is made now.
  // Otherwise dns_lookup makes one when the servers have failed.
  if (r.servers.empty() && r.make_doh) r.doh = r.make_doh(r.doh_endpoint);
  return r;
}

// The resolver is held by reference across suspensions and must outlive the lookup; the name is
// taken by value.
asio::awaitable<std::vector<DnsAnswer>> dns_lookup(const DnsResolver& resolver, std::string name,
                                                   std::uint16_t type) {
  auto encoded = encode_dns_name(name);
  // A name that cannot be encoded gives an empty list without any query.
  if (!encoded) co_return std::vector<DnsAnswer>{};
  for (const auto& server : resolver.servers) {
    auto outcome = co_await ask_server(resolver, server, *encoded, type);
    if (outcome) {
      // The outer Result succeeded but the optional is empty: a name error, so the remaining
      // servers are not asked.
      if (!*outcome) co_return std::vector<DnsAnswer>{};
      co_return to_answers(std::move(**outcome));
    }
    common::log_event(common::LogLevel::Debug, kLogTarget, "dns query failed",
                      {{"server", fmt::format("{}", server.address().to_string() + ":" +
                                                        std::to_string(server.port()))},
                       {"error", fmt_account_error(outcome.error())}});
  }
  auto doh = resolver.doh;
  // The resolver is const, so a transport made here serves this lookup and is not stored in it.
  if (!doh && resolver.make_doh) doh = resolver.make_doh(resolver.doh_endpoint);
  if (!doh) co_return std::vector<DnsAnswer>{};
  auto outcome = co_await ask_doh(*doh, *encoded, type);
  if (!outcome) {
    common::log_event(common::LogLevel::Debug, kLogTarget, "DNS-over-HTTPS query failed",
                      {{"error", fmt_account_error(outcome.error())}});
    co_return std::vector<DnsAnswer>{};
  }
  co_return to_answers(std::move(*outcome));
}

asio::awaitable<std::vector<SrvRecord>> srv_lookup(const DnsResolver& resolver, std::string name) {
  auto answers = co_await dns_lookup(resolver, std::move(name), kDnsTypeSrv);
  std::vector<SrvRecord> out;
  for (const auto& a : answers)
    if (auto r = read_srv_record(a.message, a.rdata)) out.push_back(std::move(*r));
  // Stable, so records equal in priority and weight keep their answer order.
  std::stable_sort(out.begin(), out.end(), srv_record_order);
  co_return out;
}

}  // namespace talvenor::net
