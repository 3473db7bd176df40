/*
 * Checks the DNS wire format without a network: encoding names, building a query, picking the
 * answers that belong to a question, and ordering SRV records. Small helpers assemble responses
 * byte by byte, so a test can plant a foreign owner, a wrong class or a cut record.
 * parse_dns_answers yields ranges into the message, so the same message must be passed on to
 * read_srv_record with them. The last test covers reading server addresses from resolv.conf text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/dns_message.hpp"
#include "support/hex.hpp"

namespace talvenor::net {
namespace {

using testing::from_hex;

// Dereferences the result unchecked, so it is meant for names that are known to encode.
std::string name(std::string_view text) { return *encode_dns_name(text); }

// High byte first, as DNS numbers travel: 0x1234 gives 12 34. The two characters are listed one by
// one, so a zero byte stays in the string instead of ending it.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A response to one question with the given answer records (owner wire name, type, rdata).
struct Rr {
  // Already in wire form and written out in full; these responses contain no compression pointers.
  std::string owner;
  unsigned type;
  std::string rdata;
  // Class 1 is IN, the Internet class.
  unsigned cls = 1;
};
std::string response(std::string_view qname, unsigned qtype, const std::vector<Rr>& answers) {
  // The twelve-byte header: ID, flags for a successful recursive response, then the counts of
  // questions, answers, authority and additional records. The answer count follows the vector, so
  // it matches the records appended below.
  std::string m = be16(0x1234) + be16(0x8180) + be16(1) + be16(answers.size()) + be16(0) + be16(0);
  m += qname;
  m += be16(qtype) + be16(1);
  // The four zero bytes between class and length are the TTL.
  for (const auto& rr : answers)
    m += rr.owner + be16(rr.type) + be16(rr.cls) + std::string(4, '\0') + be16(rr.rdata.size()) +
         rr.rdata;
  return m;
}
std::string srv_rdata(unsigned prio, unsigned weight, unsigned port, std::string_view target) {
  return be16(prio) + be16(weight) + be16(port) + std::string(target);
}

TEST(DnsMessage, QueryBytes) {
  // The name is lower-cased and loses its final dot. After type 33 (00 21) and class 1 comes an
  // EDNS record, type 00 29, which announces room for answers of 04 d0, or 1232, bytes.
  EXPECT_EQ(build_dns_query(0x1234, name("Example.COM."), 33),
            from_hex("12 34 01 00 00 01 00 00 00 00 00 01 07 65 78 61 6d 70 6c 65 03 63 6f 6d 00 "
                     "00 21 00 01 00 00 29 04 d0 00 00 00 00 00 00"));
  EXPECT_EQ(name("example.com"), name("example.com..."));
  EXPECT_EQ(name("_talvenor._tcp.A"),
            from_hex("09 5f 74 61 6c 76 65 6e 6f 72 04 5f 74 63 70 01 61 00"));
}

// A label may hold 1 to 63 bytes and a whole name up to 253, not counting trailing dots. The two
// long names sit on that edge: 63 + 63 + 63 + 61 with three dots is 253, one more letter makes
// 254. A name of dots alone has nothing left after trimming, so the name is refused and not a
// label.
TEST(DnsMessage, NameRules) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(63, 'a') + ".com", nullptr},
      {std::string(64, 'a') + ".com", "invalid DNS label"},
      {"a..b", "invalid DNS label"},
      {".a", "invalid DNS label"},
      {"", "invalid DNS name"},
      {"...", "invalid DNS name"},
      {"b\xc3\xa4r.com", "invalid DNS name"},
      {std::string(253, 'a'), "invalid DNS label"},  // long enough, but one label of 253
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       nullptr},  // 253 bytes
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       "invalid DNS name"},  // 254 bytes
  };
  for (const auto& c : cases) {
    auto got = encode_dns_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, AccountError::Kind::Invalid);
    EXPECT_EQ(fmt_account_error(got.error()), std::string("invalid: ") + c.error) << c.name;
  }
}

TEST(DnsMessage, ReadNameFollowsPointersAndStopsLoops) {
  // "www" then a pointer to "Example.com" at offset 0.
  std::string m = from_hex("07 45 78 61 6d 70 6c 65 03 63 6f 6d 00 03 77 77 77 c0 00");
  // Offset 13 is just past Example.com, which takes 8 + 4 + 1 bytes.
  auto n = read_dns_name(m, 13);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->encoded, name("www.example.com"));
  // Reading continues after the pointer, at 19, and not after the name it led to; otherwise the
  // fields behind a compressed name would be read from the wrong place.
  EXPECT_EQ(n->next, m.size());  // just after the first pointer

  EXPECT_FALSE(read_dns_name(from_hex("c0 00"), 0));           // points at itself
  EXPECT_FALSE(read_dns_name(from_hex("03 77 77"), 0));        // label past the end
  EXPECT_FALSE(read_dns_name(from_hex("03 77 77 77"), 0));     // no zero byte
  EXPECT_FALSE(read_dns_name(from_hex("40 00"), 0));           // 64..191: reserved
  EXPECT_FALSE(read_dns_name(from_hex("03 77 77 77 c0"), 0));  // pointer cut short
  // 127 labels are read; a 128th step is refused.
  std::string many;
  // Each round adds a one-letter label. 126 of them with a closing zero byte are accepted, while
  // two more reach the refused 128th step.
  for (int i = 0; i < 126; ++i) many += from_hex("01 61");
  EXPECT_TRUE(read_dns_name(many + from_hex("00"), 0));
  EXPECT_FALSE(read_dns_name(many + from_hex("01 61 01 61 00"), 0));
}

TEST(DnsMessage, AnswersOfTheAskedNameAndItsCnames) {
  auto asked = name("_talvenor._tcp.example.test");
  auto alias = name("target.example.test");
  auto other = name("other.test");
  // The records are judged in message order. a.test matches; the next three fail on owner, class
  // and owner again, as the alias is not known yet. The CNAME then makes the alias the wanted
  // owner, so d.test matches and e.test no longer does.
  auto m = response(asked, 33,
                    {{asked, 33, srv_rdata(1, 1, 443, name("a.test"))},
                     {other, 33, srv_rdata(1, 1, 443, name("b.test"))},
                     {asked, 33, srv_rdata(1, 1, 443, name("c.test")), 3},  // class CH
                     {alias, 33, srv_rdata(1, 1, 443, name("too-early.test"))},
                     {asked, 5, alias},
                     {alias, 33, srv_rdata(2, 1, 443, name("d.test"))},
                     {asked, 33, srv_rdata(1, 1, 443, name("e.test"))}});
  auto ranges = parse_dns_answers(m, asked, 33);
  ASSERT_TRUE(ranges);
  std::vector<std::string> targets;
  for (auto r : *ranges) targets.push_back(read_srv_record(m, r)->target);
  // After the CNAME only its target owns records: a later record of the first name is skipped.
  EXPECT_EQ(targets, (std::vector<std::string>{"a.test", "d.test"}));

  EXPECT_FALSE(parse_dns_answers(m, name("example.test"), 33));           // another question
  EXPECT_FALSE(parse_dns_answers(m, asked, 16));                          // another type
  // The cut hits the last record, which would have been skipped anyway, yet the whole message is
  // refused.
  EXPECT_FALSE(parse_dns_answers(m.substr(0, m.size() - 1), asked, 33));  // RDATA cut
  // Eleven bytes are one short of the fixed header.
  EXPECT_FALSE(parse_dns_answers(m.substr(0, 11), asked, 33));
}

TEST(DnsMessage, AtMostSixtyFourAnswers) {
  auto asked = name("many.test");
  std::vector<Rr> rrs(70, Rr{asked, 16, from_hex("01 78")});
  // All 70 records match, so the limit alone drops the last six, and it does so without failing
  // the parse.
  auto ranges = parse_dns_answers(response(asked, 16, rrs), asked, 16);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->size(), 64u);
}

TEST(DnsMessage, SrvRecordsAndTheirOrder) {
  auto asked = name("_x._tcp.test");
  auto m = response(asked, 33,
                    {{asked, 33, srv_rdata(10, 0, 1, name("ten.test"))},
                     {asked, 33, srv_rdata(5, 20, 2, name("five-light.test"))},
                     {asked, 33, srv_rdata(5, 60, 3, name("Five-Heavy.test"))},
                     {asked, 33, srv_rdata(5, 60, 4, std::string(1, '\0'))},  // root target
                     {asked, 33, srv_rdata(5, 60, 5, name("five-heavy-2.test"))},
                     {asked, 33, from_hex("00 01 00 02 00 03")}});  // too short
  std::vector<SrvRecord> got;
  auto ranges = parse_dns_answers(m, asked, 33);
  ASSERT_TRUE(ranges);
  // The root target and the six-byte record, which ends before any target, give no SRV record and
  // are passed over without spoiling the others.
  for (auto r : *ranges)
    if (auto srv = read_srv_record(m, r)) got.push_back(*srv);
  // Lower priority goes first, and within one priority the higher weight. The two records of
  // weight 60 must keep their answer order, which a stable sort guarantees where the comparison
  // ranks them equal.
  std::stable_sort(got.begin(), got.end(), srv_record_order);
  EXPECT_EQ(got, (std::vector<SrvRecord>{{"five-heavy.test", 5, 60, 3},
                                         {"five-heavy-2.test", 5, 60, 5},
                                         {"five-light.test", 5, 20, 2},
                                         {"ten.test", 10, 0, 1}}));
}

TEST(DnsMessage, ResolvConfNameservers) {
  auto got = resolv_conf_nameservers(
      "# comment\r\nnameserver 127.0.0.53\r\nnameserverx 1.1.1.1\n  nameserver\tfe80::1%eth0 x\n"
      "nameserver not-an-address\nsearch example\nnameserver ::1\nnameserver 10.0.0.9\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].address().to_string(), "127.0.0.53");
  // The zone after the percent sign does not show in the address.
  EXPECT_EQ(got[1].address().to_string(), "fe80::1");
  EXPECT_EQ(got[2].address().to_string(), "::1");
  EXPECT_EQ(got[2].port(), 53);
}

}  // namespace
}  // namespace talvenor::net
