// The DNS answer parser on arbitrary bytes: it never crashes, every range it gives lies inside the
// message, at most 64 come back, and names read anywhere stay within their limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::net;
  if (size < 1) return 0;
  // The first byte picks the question type; the message follows.
  std::uint16_t type = data[0] & 1 ? kDnsTypeSrv : kDnsTypeTxt;
  std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const auto name = *encode_dns_name("_talvenor._tcp.example.com");
  if (auto ranges = parse_dns_answers(message, name, type)) {
    if (ranges->size() > kDnsMaxAnswers) std::abort();
    for (auto r : *ranges) {
      if (r.start > r.end || r.end > message.size()) std::abort();
      if (auto srv = read_srv_record(message, r); srv && srv->target.empty()) std::abort();
    }
  }
  for (std::size_t at = 0; at < message.size() && at < 64; ++at) {
    auto n = read_dns_name(message, at);
    if (n && (n->encoded.size() > 255 || n->next > message.size())) std::abort();
  }
  (void)read_dns_header(message);
  return 0;
}
