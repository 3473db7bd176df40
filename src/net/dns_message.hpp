#pragma once
// DNS messages as the client's own resolver writes and reads them: names in their wire form, the
// query with its EDNS0 record, and the answer section reduced to the RDATA ranges of the asked
// type. Everything here is a pure function of bytes, safe from any thread.
//
//   auto name = encode_dns_name("_talvenor._tcp.example.com");      // lower-cased wire form
//   auto query = build_dns_query(id, *name, kDnsTypeSrv);          // 27 bytes + the name
//   auto ranges = parse_dns_answers(reply, *name, kDnsTypeSrv);    // none: malformed

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/account_error.hpp"

namespace talvenor::net {

inline constexpr std::uint16_t kDnsTypeCname = 5;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
// The UDP payload size the client announces and the size of its receive buffer.
inline constexpr std::size_t kDnsUdpPayload = 1232;
inline constexpr std::size_t kDnsMaxAnswers = 64;

// Length-prefixed lower-cased labels and the zero byte; trailing dots are ignored.
[[nodiscard]] Result<std::string> encode_dns_name(std::string_view name);

[[nodiscard]] std::string build_dns_query(std::uint16_t id, std::string_view encoded_name,
                                          std::uint16_t type);

struct DnsName {
  std::string encoded;  // lower-cased, uncompressed
  std::size_t next;     // the offset just after the name where it was read
};
// Follows compression pointers anywhere in the message, at most 127 labels and pointers.
[[nodiscard]] std::optional<DnsName> read_dns_name(std::string_view message, std::size_t offset);

struct RdataRange {
  std::size_t start;
  std::size_t end;
  bool operator==(const RdataRange&) const = default;
};
// The RDATA of the answers of the asked type for the asked name or its CNAME targets, in answer
// order, at most 64 records looked at; none when the message is malformed or answers another
// question.
[[nodiscard]] std::optional<std::vector<RdataRange>> parse_dns_answers(
    std::string_view message, std::string_view encoded_name, std::uint16_t type);

struct SrvRecord {
  std::string target;  // lower case, labels joined by ".", no final dot
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  bool operator==(const SrvRecord&) const = default;
};
// Lower priority first; at equal priority, higher weight first.
[[nodiscard]] bool srv_record_order(const SrvRecord& a, const SrvRecord& b);
// One SRV RDATA; none when it is short, unreadable, not UTF-8, or targets the root.
[[nodiscard]] std::optional<SrvRecord> read_srv_record(std::string_view message, RdataRange rdata);

// The name servers of a resolv.conf text: the first three valid "nameserver" addresses, in order,
// zone suffixes dropped, each with port 53.
[[nodiscard]] std::vector<boost::asio::ip::udp::endpoint> resolv_conf_nameservers(
    std::string_view text);

// The fields of a message header the resolver decides on.
struct DnsHeader {
  std::uint16_t id;
  bool response;
  bool truncated;
  unsigned rcode;
};
[[nodiscard]] std::optional<DnsHeader> read_dns_header(std::string_view message);

}  // namespace talvenor::net
