/*
 * Encodes DNS questions and decodes replies with bounds checks before the bytes are read. Names on
 * both sides are reduced to one form, lower-cased uncompressed labels ending in a zero byte, so a
 * plain string comparison decides whether a question or an answer belongs to the query.
 * parse_dns_answers yields offsets rather than copies, and read_srv_record needs the same whole
 * message again, because a target may point back into earlier bytes.
 */
#include "net/dns_message.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/unicode.hpp"

namespace talvenor::net {
namespace {

// A 253-character dotted name takes 254 bytes of labels plus the zero, 255 in all, the longest
// name allowed on the wire.
constexpr std::size_t kMaxNameBytes = 253;
// Bounds pointer loops: a pointer to itself is given up at step 128.
constexpr int kMaxNameSteps = 128;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The caller checks that at + 1 is inside the message. The casts stop a signed char such as 0xff
// from spreading its sign into the high byte.
std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[at]) << 8) |
                                    static_cast<std::uint8_t>(m[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

Result<std::string> encode_dns_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto fail = [](const char* text) { return std::unexpected(invalid_error(text)); };
  if (name.empty() || name.size() > kMaxNameBytes) return fail("invalid DNS name");
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return fail("invalid DNS name");
  std::string out;
  out.reserve(name.size() + 2);
  while (true) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    // Catches "a..b" and a leading dot. A length above 63 would set the top bits that mark a
    // compression pointer.
    if (label.empty() || label.size() > 63) return fail("invalid DNS label");
    // "a.bc" becomes 1 'a' 2 'b' 'c' 0.
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) out.push_back(ascii_lower(c));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

// The name is appended unchecked, so it must come from encode_dns_name with its zero byte. The
// fixed part is 12 header bytes, 4 for type and class, and 11 for the OPT record.
std::string build_dns_query(std::uint16_t id, std::string_view encoded_name, std::uint16_t type) {
  std::string q;
  q.reserve(27 + encoded_name.size());
  put16(q, id);
  // Recursion desired; the counts that follow are one question, no answers, no authority records
  // and one additional record, the OPT.
  put16(q, 0x0100);
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 1);
  q.append(encoded_name);
  put16(q, type);
  put16(q, 1);
  q.push_back('\0');  // OPT owner: the root
  put16(q, 41);
  // An OPT record reuses the class field for the payload size.
  put16(q, static_cast<std::uint16_t>(kDnsUdpPayload));
  q.append(4, '\0');  // extended code, version, flags
  put16(q, 0);
  return q;
}

std::optional<DnsName> read_dns_name(std::string_view m, std::size_t offset) {
  DnsName out{{}, 0};
  std::optional<std::size_t> after_pointer;
  int steps = 0;
  while (offset < m.size()) {
    auto b = static_cast<std::uint8_t>(m[offset]);
    if (b == 0) {
      out.encoded.push_back('\0');
      // After a jump, reading goes on behind the first pointer, not where the labels ended. With
      // "www" at offset 40 and a pointer at 44, next is 46.
      out.next = after_pointer.value_or(offset + 1);
      return out;
    }
    if (++steps >= kMaxNameSteps) return std::nullopt;
    if (b < 64) {
      // The length byte is not counted in the size check, which leaves room for it and the final
      // zero within 255 bytes.
      if (offset + 1 + b > m.size() || out.encoded.size() + b > kMaxNameBytes) return std::nullopt;
      out.encoded.push_back(static_cast<char>(b));
      for (std::size_t i = 0; i < b; ++i) out.encoded.push_back(ascii_lower(m[offset + 1 + i]));
      offset += 1 + b;
    } else if (b >= 192) {
      if (offset + 1 >= m.size()) return std::nullopt;
      if (!after_pointer) after_pointer = offset + 2;
      offset = (static_cast<std::size_t>(b & 0x3f) << 8) | static_cast<std::uint8_t>(m[offset + 1]);
    } else {
      // Lengths 64 to 191 are neither plain labels nor pointers.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<DnsHeader> read_dns_header(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  auto flags = be16(m, 2);
  return DnsHeader{be16(m, 0), (flags & 0x8000) != 0, (flags & 0x0200) != 0, flags & 0x000fu};
}

std::optional<std::vector<RdataRange>> parse_dns_answers(std::string_view m,
                                                         std::string_view encoded_name,
                                                         std::uint16_t type) {
  if (m.size() < 12 || be16(m, 4) != 1) return std::nullopt;
  auto question = read_dns_name(m, 12);
  if (!question || question->next + 4 > m.size()) return std::nullopt;
  // The reply must repeat the question. Letter case in the reply does not matter, since
  // read_dns_name lowers it, but encoded_name must already be lower case.
  if (question->encoded != encoded_name || be16(m, question->next) != type ||
      be16(m, question->next + 2) != 1)
    return std::nullopt;
  std::size_t at = question->next + 4;
  std::size_t count = std::min<std::size_t>(be16(m, 6), kDnsMaxAnswers);
  // The name whose records count now. It moves along each CNAME, so a record for the target is
  // taken only if it comes after the CNAME that leads there.
  std::string owner(encoded_name);
  std::vector<RdataRange> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto name = read_dns_name(m, at);
    // Ten bytes follow the owner name: type, class, a four-byte TTL and the RDATA length.
    if (!name || name->next + 10 > m.size()) return std::nullopt;
    std::size_t p = name->next;
    auto rtype = be16(m, p);
    auto rclass = be16(m, p + 2);
    std::size_t start = p + 10;
    std::size_t end = start + be16(m, p + 8);
    if (end > m.size()) return std::nullopt;
    // Advance before the filters below, so that a skipped record does not stall the walk.
    at = end;
    if (rclass != 1 || name->encoded != owner) continue;
    if (rtype == kDnsTypeCname) {
      auto target = read_dns_name(m, start);
      if (target) owner = std::move(target->encoded);
    } else if (rtype == type) {
      out.push_back({start, end});
    }
  }
  return out;
}

bool srv_record_order(const SrvRecord& a, const SrvRecord& b) {
  // (10, 5), (10, 60), (5, 0) as priority and weight sort to (5, 0), (10, 60), (10, 5).
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.weight > b.weight;
}

std::optional<SrvRecord> read_srv_record(std::string_view m, RdataRange rdata) {
  // Six bytes of numbers and at least one byte of name.
  if (rdata.end > m.size() || rdata.end < rdata.start || rdata.end - rdata.start < 7)
    return std::nullopt;
  auto name = read_dns_name(m, rdata.start + 6);
  if (!name) return std::nullopt;
  SrvRecord r;
  r.priority = be16(m, rdata.start);
  r.weight = be16(m, rdata.start + 2);
  r.port = be16(m, rdata.start + 4);
  std::string_view wire = name->encoded;
  std::size_t i = 0;
  // Stops inside the string because read_dns_name ends each result with a zero byte.
  while (static_cast<std::uint8_t>(wire[i]) != 0) {
    auto len = static_cast<std::uint8_t>(wire[i]);
    auto label = wire.substr(i + 1, len);
    if (!common::is_valid_utf8(label)) return std::nullopt;
    if (!r.target.empty()) r.target.push_back('.');
    r.target.append(label);
    i += 1 + len;
  }
  // A root target is how SRV says the service is not offered.
  if (r.target.empty()) return std::nullopt;
  return r;
}

std::vector<boost::asio::ip::udp::endpoint> resolv_conf_nameservers(std::string_view text) {
  std::vector<boost::asio::ip::udp::endpoint> out;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && out.size() < 3) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Two words decide a line; later ones are ignored.
    while (i < line.size() && words.size() < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() < 2 || words[0] != "nameserver") continue;
    // "fe80::1%eth0" is parsed as "fe80::1".
    auto addr = words[1].substr(0, words[1].find('%'));
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(std::string(addr), ec);
    // A bad address does not use up one of the three places.
    if (ec) continue;
    out.emplace_back(parsed, 53);
  }
  return out;
}

}  // namespace talvenor::net
