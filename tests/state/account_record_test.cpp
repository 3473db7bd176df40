/*
 * Checks the JSON text in which account records are kept, in both directions. Two sample records,
 * one with its optional members unset and one with them set, are written and compared character by
 * character with a fixed text, which is then read back into equal records. A second group feeds
 * the reader small variations of one record object, and the same record as a plain array, and
 * compares a one-line summary or the error text. The fixed text and the two sample records
 * describe the same data, so a change to one needs the same change to the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "state/account_record.hpp"

namespace talvenor::state {
namespace {

// The result is dereferenced without a check, so this and the next helper must be given only valid
// text.
net::ServiceUrl url(std::string_view text) { return *net::validate_service_url(text); }

common::Uuid uuid(std::string_view text) { return *codec::parse_uuid_text(text); }

// The guest flag, logo, position, last use and every address except the issuer are left alone
// here, so the first object of the expected text also pins their defaults.
AccountRecord plain_record() {
  AccountRecord r;
  r.id = uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a1");
  r.email = "ana@acme.example";
  r.display_name = "Ana";
  r.company_name = "Acme";
  r.company_id = uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000c1");
  r.company_color = "#1a2b3c";
  r.environment.issuer = url("https://id.acme.example");
  r.user_id = uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000b1");
  r.device_id = uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000d1");
  r.sub = "sub-1";
  return r;
}

// Builds on the plain record and sets what that one leaves out. The name mixes quotes with letters
// outside ASCII: the quotes must be escaped and the letters written as they are. The position is
// the largest 32-bit unsigned value.
AccountRecord full_record() {
  AccountRecord r = plain_record();
  r.managed_guest = true;
  r.id = uuid("0190f0e0-7a1b-7c2d-8e3f-0000000000a2");
  r.display_name = "Zoë \"Z\" Ørsted";
  r.company_logo = "https://cdn.acme.example/logo.png";
  r.environment.talvenor = url("https://chat.acme.example:8443");
  r.environment.drive = url("https://drive.acme.example");
  r.environment.meet = url("https://meet.acme.example");
  r.environment.webmail = url("https://mail.acme.example");
  r.position = 4294967295u;
  // Microseconds since 1970: 1767323045 seconds is 2026-01-02T03:04:05Z, and the remaining 123456
  // become the fraction in the expected text.
  r.last_used = common::Timestamp{1767323045123456};
  return r;
}

// Member order, the two-space indent and the missing final line break are all part of the
// comparison. An unset logo, talvenor address or last use is written as null, while unset drive,
// meet and webmail are left out altogether.
constexpr std::string_view kTwoRecords = R"([
  {
    "managed_guest": false,
    "id": "0190f0e0-7a1b-7c2d-8e3f-0000000000a1",
    "email": "ana@acme.example",
    "display_name": "Ana",
    "company_name": "Acme",
    "company_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000c1",
    "company_color": "#1a2b3c",
    "company_logo": null,
    "environment": {
      "issuer": "https://id.acme.example",
      "talvenor": null
    },
    "user_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000b1",
    "device_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000d1",
    "sub": "sub-1",
    "position": 0,
    "last_used": null
  },
  {
    "managed_guest": true,
    "id": "0190f0e0-7a1b-7c2d-8e3f-0000000000a2",
    "email": "ana@acme.example",
    "display_name": "Zoë \"Z\" Ørsted",
    "company_name": "Acme",
    "company_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000c1",
    "company_color": "#1a2b3c",
    "company_logo": "https://cdn.acme.example/logo.png",
    "environment": {
      "issuer": "https://id.acme.example",
      "talvenor": "https://chat.acme.example:8443",
      "drive": "https://drive.acme.example",
      "meet": "https://meet.acme.example",
      "webmail": "https://mail.acme.example"
    },
    "user_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000b1",
    "device_id": "0190f0e0-7a1b-7c2d-8e3f-0000000000d1",
    "sub": "sub-1",
    "position": 4294967295,
    "last_used": "2026-01-02T03:04:05.123456Z"
  }
])";

TEST(AccountsJson, ExactFileTextAndReadBack) {
  EXPECT_EQ(format_accounts_json({}), "[]");
  const std::vector<AccountRecord> records = {plain_record(), full_record()};
  EXPECT_EQ(format_accounts_json(records), kTwoRecords);
  auto back = parse_accounts_json(kTwoRecords);
  ASSERT_TRUE(back) << codec::fmt_decode_error(back.error());
  EXPECT_EQ(*back, records);
  // Writing the parsed records again must give the same text, so loading and saving an unchanged
  // file does not alter it.
  EXPECT_EQ(format_accounts_json(*back), kTwoRecords);
  // White space around the array is allowed, unlike the "[] x" case further down.
  auto empty = parse_accounts_json(" \n[]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One record object with a member replaced, removed (empty value) or added ("+key": added even
// when the key is there).
std::string record_with(std::vector<std::pair<std::string, std::string>> changes) {
  // A list of pairs and not a map, since it must keep the order and be able to hold one key twice.
  // The guest flag, logo and last use are absent, so the unchanged record shows that the reader
  // does not need them.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", R"("0190f0e0-7a1b-7c2d-8e3f-0000000000a1")"},
      {"email", R"("a@b.example")"},
      {"display_name", R"("A")"},
      {"company_name", R"("B")"},
      {"company_id", R"("0190f0e0-7a1b-7c2d-8e3f-0000000000c1")"},
      {"company_color", R"("#000000")"},
      {"environment", R"({"issuer":"https://id.example"})"},
      {"user_id", R"("0190f0e0-7a1b-7c2d-8e3f-0000000000b1")"},
      {"device_id", R"("0190f0e0-7a1b-7c2d-8e3f-0000000000d1")"},
      {"sub", R"("s")"},
      {"position", "3"},
  };
  // Values are raw JSON, so a string has to bring its own quotes. Changes apply in order, and an
  // empty value removes only a key that is in the list already.
  for (auto& [key, value] : changes) {
    if (key.starts_with('+')) {
      members.emplace_back(key.substr(1), value);
      continue;
    }
    auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == key; });
    if (it == members.end()) {
      members.emplace_back(key, value);
    } else if (value.empty()) {
      members.erase(it);
    } else {
      it->second = value;
    }
  }
  std::string out = "[{";
  for (const auto& [key, value] : members) {
    // The text starts as "[{", two characters long, so the comma is left out before the first
    // member only.
    if (out.size() > 2) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}]";
}

// "ok guest=<managed_guest> pos=<position> logo=<set> last=<set>" or the reader's error.
std::string read_one(const std::string& text) {
  // Success and failure both become one line of text, so a single table can hold both. The size is
  // checked before front(), which must not be called on an empty list.
  auto r = parse_accounts_json(text);
  if (!r) return codec::fmt_decode_error(r.error());
  if (r->size() != 1) return "count " + std::to_string(r->size());
  const auto& a = r->front();
  return "ok guest=" + std::to_string(a.managed_guest) + " pos=" + std::to_string(a.position) +
         " logo=" + std::to_string(a.company_logo.has_value()) +
         " last=" + std::to_string(a.last_used.has_value());
}

TEST(AccountsJson, ReadingRules) {
  const std::string array14 =
      R"([[true,"0190f0e0-7a1b-7c2d-8e3f-0000000000a1","a@b","A","B","0190f0e0-7a1b-7c2d-8e3f-0000000000c1","#000000",null,{"issuer":"https://id.example"},"0190f0e0-7a1b-7c2d-8e3f-0000000000b1","0190f0e0-7a1b-7c2d-8e3f-0000000000d1","s",7,"2026-01-02T03:04:05Z"]])";
  // Cutting at the last comma drops the last element with the closing brackets, which are then put
  // back: 14 elements become 13 without the last use, and 13 become 12 without the position. The
  // reader fills in a missing last use but refuses an array that lacks the position too.
  const std::string array13 = array14.substr(0, array14.rfind(',')) + "]]";
  const std::string array12 = array13.substr(0, array13.rfind(',')) + "]]";
  struct Case {
    std::string in, want;
  };
  // 4294967295 is the last position that fits 32 bits and 4294967296 the first that does not. An
  // unknown member is skipped with everything nested in it, but a known one given twice is an
  // error. Null counts as unset for the logo and the last use.
  const Case cases[] = {
      {record_with({}), "ok guest=0 pos=3 logo=0 last=0"},
      {record_with({{"managed_guest", "true"}, {"company_logo", R"("x")"},
                    {"last_used", R"("2026-01-02T03:04:05Z")"}}),
       "ok guest=1 pos=3 logo=1 last=1"},
      {record_with({{"company_logo", "null"}, {"last_used", "null"}}),
       "ok guest=0 pos=3 logo=0 last=0"},
      {record_with({{"position", "4294967295"}}), "ok guest=0 pos=4294967295 logo=0 last=0"},
      {record_with({{"position", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {record_with({{"position", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {record_with({{"extra", R"({"deep":[1,2,{"x":null}]})"}}), "ok guest=0 pos=3 logo=0 last=0"},
      {record_with({{"+email", R"("c@d")"}}), "duplicate field `email`"},
      {record_with({{"company_color", ""}}), "missing field `company_color`"},
      {record_with({{"id", R"("nope")"}}), "UUID parsing failed"},
      {record_with({{"id", "7"}}), "invalid type: integer `7`, expected a formatted UUID string"},
      {record_with({{"managed_guest", "1"}}), "invalid type: integer `1`, expected a boolean"},
      {array14, "ok guest=1 pos=7 logo=0 last=1"},
      {array13, "ok guest=1 pos=7 logo=0 last=0"},
      {array12, "invalid length 12, expected struct AccountRecord with 14 elements"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected struct AccountRecord"},
      {"[] x", "trailing characters"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so an error may go on after the words given here.
    EXPECT_TRUE(read_one(c.in).starts_with(c.want)) << c.in << "\n -> " << read_one(c.in);
  }
}

}  // namespace
}  // namespace talvenor::state
