// The guest records and the small stored state of guest access, without a service: the readers of
// the service's guest answers, the identity key, the identity index and the pending sign-in in a
// secret store on disk, the request references and the administration paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "codec/json_value.hpp"
#include "features/guests/identity.hpp"
#include "features/guests/requests.hpp"
#include "model/rest/guests.hpp"
#include "support/fakes.hpp"

namespace talvenor::features::guests {
namespace {

using model::rest::GuestSession;
using state::CoreError;

// Defined before the session text below, which is built from it when the program starts; within
// one source file such values are set up in the order they are written.
const std::string kId = "01890f3e-7a5b-7c3d-8e9f-0123456789ab";
// The nested first part of a guest session, valid in itself, so the cases can vary the fields
// around it.
const std::string kCreated =
    R"({"session":"s","device_id":")" + kId + R"(","user_id":")" + kId +
    R"(","company":{"id":")" + kId + R"(","slug":"acme","name":"Acme"},"refresh_deadline":"2024-05-01T12:00:00Z"})";

// "ok" or the reader's failure, of one JSON text read as T.
template <class T>
std::string read_outcome(const std::string& json, T* out = nullptr) {
  // Text that is not JSON gets its own result, so a slip in a test case cannot pass for a refusal
  // by the reader. The caller's record is written only on success.
  auto value = codec::parse_json_value(json);
  if (!value) return "bad json";
  auto r = codec::record_from_json_value<T>(std::move(*value));
  if (!r) return "fail";
  if (out) *out = std::move(*r);
  return "ok";
}

// The extra text is put in before the closing brace and so has to begin with a comma. The identity
// is raw JSON that brings its own quotes, which lets a case pass a number instead.
std::string session_json(const std::string& extra, const std::string& identity = '"' + kId + '"') {
  return R"({"created":)" + kCreated + R"(,"refresh_token":"r","email":"e@x","display_name":"E",)" +
         R"("identity_id":)" + identity + R"(,"projects":[],"access_key":"k")" + extra + "}";
}

struct ReadCase {
  std::string name;
  std::string json;
  std::string outcome;
};

TEST(GuestRecords, SessionReaderTable) {
  // The end and the entry project may be absent or null, and an unknown key of the session is
  // skipped. Ids are read with hyphens, in braces, as a urn or as 32 bare digits in either case.
  // The array form is strict: exactly nine values. The grant case cuts the ordinary text off at
  // its empty project list and appends a list with one grant.
  const std::vector<ReadCase> cases = {
      {"no end, no entry project", session_json(""), "ok"},
      {"nulls", session_json(R"(,"access_until":null,"entry_project":null)"), "ok"},
      {"extra key ignored", session_json(R"(,"later":[1,2])"), "ok"},
      {"braced id", session_json("", "\"{" + kId + "}\""), "ok"},
      {"upper-case id", session_json("", "\"01890F3E7A5B7C3D8E9F0123456789AB\""), "ok"},
      {"urn id", session_json("", "\"urn:uuid:" + kId + "\""), "ok"},
      {"number id", session_json("", "5"), "fail"},
      {"array of 9", "[" + kCreated + R"(,"r","e","E",")" + kId + R"(",null,[],null,"k"])", "ok"},
      {"array of 8", "[" + kCreated + R"(,"r","e","E",")" + kId + R"(",null,[],null])", "fail"},
      {"array of 10", "[" + kCreated + R"(,"r","e","E",")" + kId + R"(",null,[],null,"k",1])",
       "fail"},
      {"grant with a fourth key",
       session_json("").substr(0, session_json("").find(R"("projects":[])")) +
           R"("projects":[{"channel_id":")" + kId + R"(","full_history":true,"x":1}],"access_key":"k"})",
       "fail"},
      {"company without slug",
       R"({"created":{"session":"s","device_id":")" + kId + R"(","user_id":")" + kId +
           R"(","company":{"id":")" + kId + R"(","name":"Acme"},"refresh_deadline":0},)" +
           R"("refresh_token":"r","email":"e","display_name":"E","identity_id":")" + kId +
           R"(","projects":[],"access_key":"k"})",
       "fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<GuestSession>(c.json), c.outcome) << c.name;
  // The text already holds an email, so the extra one repeats the key. This case goes through the
  // reader that takes the text directly.
  EXPECT_FALSE(codec::parse_json_record<GuestSession>(session_json(R"(,"email":"f@x")")));
  GuestSession s;
  ASSERT_EQ(read_outcome<GuestSession>(session_json(R"(,"access_until":null)"), &s), "ok");
  // Null was given for the end and nothing for the entry project; both leave the optional empty.
  EXPECT_FALSE(s.access_until);
  EXPECT_FALSE(s.entry_project);
  // Noon of 1 May 2024 in UTC is 1714564800 seconds after the epoch, kept in microseconds.
  EXPECT_EQ(s.created.refresh_deadline.micros, 1714564800000000);
  EXPECT_EQ(common::to_string(s.identity_id), kId);
}

TEST(GuestRecords, TimestampsAndTheSmallRecords) {
  // The same grant is written once as an object with a text time and once as an array with
  // microseconds. Reading both to equal records shows that either form of time is accepted.
  model::rest::GuestGrantSpec text, number;
  ASSERT_EQ(read_outcome(R"({"channel_id":")" + kId +
                             R"(","expires_at":"2024-05-01T12:00:00Z","full_history":false})",
                         &text),
            "ok");
  ASSERT_EQ(read_outcome("[\"" + kId + "\",1714564800000000,false]", &number), "ok");
  EXPECT_EQ(text, number);
  EXPECT_EQ(read_outcome<model::rest::GuestGrantSpec>("[\"" + kId + "\",253402300800000000,false]"),
            "fail");  // the year 10000
  // The last value may not be left out of the array form, even though the end before it is null.
  EXPECT_EQ(read_outcome<model::rest::GuestGrantSpec>("[\"" + kId + "\",null]"), "fail");

  model::rest::GuestLinkedAccounts page;
  // The first list holds an id in braces. Four lists are enough and leave the next company empty,
  // while the three below are too few.
  ASSERT_EQ(read_outcome(R"([["{)" + kId + R"(}"],[],[],[]])", &page), "ok");
  EXPECT_FALSE(page.next_company);
  EXPECT_EQ(read_outcome<model::rest::GuestLinkedAccounts>("[[],[],[]]"), "fail");
  EXPECT_EQ(read_outcome<model::rest::GuestProfileLease>(
                "[\"" + kId + "\",\"" + kId + "\",null,[[\"" + kId + "\",null,true]]]"),
            "ok");
  EXPECT_EQ(read_outcome<model::CompanySummary>("[\"" + kId + "\",\"acme\",\"Acme\"]"), "ok");
}

// The expected keys are fixed because entries are looked up by them: with another result, what is
// already stored would no longer be found. The server's address goes in exactly as written, so a
// slash at its end gives a different key. The length is 20 characters of prefix and 64 hexadecimal
// digits.
TEST(GuestIdentity, KeyVectors) {
  const common::Uuid id = *common::parse_uuid(kId);
  EXPECT_EQ(guest_identity_key("https://chat.example.com", id),
            "vadaro:guest-access:ade20e94352ad758244367b59b315fda2bd1c63a50a8bea927695eb211563551");
  EXPECT_EQ(guest_identity_key("https://chat.example.com/", id),
            "vadaro:guest-access:d749ab59c4ffe5dcaa7f4b3971a061cc6c519f20c0fc12e4bb89b05f07ea1238");
  EXPECT_EQ(guest_identity_key("https://chat.example.com", id).size(), 84u);
}

class GuestSecrets : public ::testing::Test {
 protected:
  // Declared before the store, which is constructed from it. SetUp empties the directory after
  // that, so the store has to manage without it until something is written.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("talvenor-guest-secrets-" + std::to_string(::getpid()));
  net::FileSecretStore secrets{dir};
  void SetUp() override { std::filesystem::remove_all(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Ids that differ only in their last byte: nth(7) ends in 07. Values from 0 to 255 stay
  // distinct.
  static common::Uuid nth(int n) {
    common::Uuid u = *common::parse_uuid(kId);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
  }
  // Writes the list straight into the store and so passes by the limit that adding one identity
  // keeps. That is how a list of 101 can be set up.
  void store_index(int n) {
    std::vector<GuestHint> hints;
    for (int i = 0; i < n; ++i) hints.push_back({"https://s", nth(i), fmt::format("p{}@x", i)});
    std::string text;
    codec::write_json_record(hints, text);
    ASSERT_TRUE(secrets.set(kGuestIndexKey, text));
  }
  // The raw text of an entry. A failed read and an absent entry both give "(none)".
  std::string stored(std::string_view key) {
    auto v = secrets.get(key);
    return v && *v ? **v : "(none)";
  }
};

TEST_F(GuestSecrets, IdentityIndex) {
  // With nothing stored yet the index is an empty list, not an error.
  auto empty = read_guest_identity_index(secrets);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(secrets.set(kGuestIndexKey, " [] "));
  EXPECT_TRUE(read_guest_identity_index(secrets)->empty());

  store_index(100);
  // The list is full at 100, yet this works: server and identity match an entry, which is replaced
  // where it stands. Only an identity not yet listed is refused, and then the stored text stays as
  // it was.
  ASSERT_TRUE(remember_guest_identity(secrets, {"https://s", nth(7), "NEW@x"}));
  auto hints = read_guest_identity_index(secrets);
  ASSERT_TRUE(hints);
  ASSERT_EQ(hints->size(), 100u);
  EXPECT_EQ((*hints)[7].email, "NEW@x");  // in its place
  const std::string before = stored(kGuestIndexKey);
  EXPECT_EQ(remember_guest_identity(secrets, {"https://s", nth(200), "q@x"}).error(),
            CoreError::invalid("guest identity index full"));
  EXPECT_EQ(stored(kGuestIndexKey), before);
  // Addresses are matched without regard to case, so "new@X" finds "NEW@x". The list is moved from
  // here and not used again.
  EXPECT_EQ(matching_hint_identities(std::move(*hints), "https://s", "new@X"),
            std::vector<common::Uuid>{nth(7)});

  // One entry over the limit is refused on reading too, with an error of its own that differs from
  // the one for malformed text.
  store_index(101);
  EXPECT_EQ(read_guest_identity_index(secrets).error(),
            CoreError::invalid("guest identity index too large"));
  // In turn: no array, an entry that is no record, a bad id, an entry with too few values, and
  // text after the end.
  for (const char* bad : {"{}", "[1]", R"([{"server":"s","identity":"x","email":"e"}])",
                          R"([["s",")" "01890f3e-7a5b-7c3d-8e9f-0123456789ab" R"("]])", "[] x"}) {
    ASSERT_TRUE(secrets.set(kGuestIndexKey, bad));
    EXPECT_EQ(read_guest_identity_index(secrets).error(),
              CoreError::invalid("invalid guest identity index"))
        << bad;
    // An index that cannot be read is not replaced by a fresh one: adding fails and the stored
    // text is kept.
    EXPECT_FALSE(remember_guest_identity(secrets, {"https://s", nth(1), "e"}));
    EXPECT_EQ(stored(kGuestIndexKey), bad);
  }
}

TEST_F(GuestSecrets, PendingLogin) {
  talvenor::testing::FakeClock clock(1714564800000000);
  // No stored login is a success with an empty value, so the outer result is opened first and the
  // inner one tested.
  EXPECT_FALSE(*read_pending_guest_login(secrets, clock));

  // The login ends one microsecond after the clock's present time, so it is still valid and a
  // single small step ends it.
  PendingGuestLogin login{"https://s", "e@x", nth(1), {1714564800000000 + 1}, {}, nth(2)};
  login.device.name = "laptop";
  login.device.client_version = "1.0";
  auto text = pending_guest_login_to_json(login);
  ASSERT_TRUE(text);
  // The end is written as text with six decimals, which keeps that one microsecond. The platform
  // was not set above and comes from the record's defaults.
  EXPECT_EQ(*text, fmt::format(R"({{"server":"https://s","email":"e@x","challenge_id":"{}",)"
                               R"("until":"2024-05-01T12:00:00.000001Z","device":{{"name":"laptop",)"
                               R"("platform":"linux","client_version":"1.0"}},"installation_id":"{}"}})",
                               common::to_string(nth(1)), common::to_string(nth(2))));

  // An integer `until`, an extra key and the array form are read; writing gives the text form.
  const std::string device = R"({"name":"laptop","platform":"linux","client_version":"1.0"})";
  ASSERT_TRUE(secrets.set(kPendingLoginKey,
                          R"({"x":1,"server":"https://s","email":"e@x","challenge_id":")" +
                              common::to_string(nth(1)) + R"(","until":1714564800000001,"device":)" +
                              device + R"(,"installation_id":")" + common::to_string(nth(2)) + "\"}"));
  auto read = read_pending_guest_login(secrets, clock);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, login);
  EXPECT_EQ(*pending_guest_login_to_json(**read), *text);

  ASSERT_TRUE(secrets.set(kPendingLoginKey, R"(["https://s","e@x",")" + common::to_string(nth(1)) +
                                                R"(",1714564800000001,)" + device + "]"));
  // The array stops after the device and lacks the installation id, five values instead of six.
  // Unlike an expired login, one that cannot be read stays in the store.
  EXPECT_EQ(read_pending_guest_login(secrets, clock).error(),
            CoreError::invalid("invalid pending guest login"));
  EXPECT_NE(stored(kPendingLoginKey), "(none)");

  ASSERT_TRUE(secrets.set(kPendingLoginKey, *text));
  clock.advance(std::chrono::microseconds(1));  // `until` is now: passed
  EXPECT_FALSE(*read_pending_guest_login(secrets, clock));
  // Reading has a side effect here: a login found to be past its end is removed from the store.
  EXPECT_EQ(stored(kPendingLoginKey), "(none)");
}

TEST(GuestRequests, References) {
  struct Case {
    std::string request;
    std::string outcome;
  };
  // A number, null, an absent key and a request that is no object are all reported as missing;
  // only a string that is not an id is invalid. An id in braces comes back in its plain form.
  const std::vector<Case> cases = {
      {R"({"user_id":")" + kId + "\"}", kId},
      {R"({"user_id":"{)" + kId + "}\"}", kId},
      {R"({"user_id":7})", "missing participant reference"},
      {R"({"user_id":null})", "missing participant reference"},
      {R"({})", "missing participant reference"},
      {R"(["user_id"])", "missing participant reference"},
      {R"({"user_id":"nope"})", "invalid participant reference"},
  };
  for (const auto& c : cases) {
    auto r = read_participant_reference(*codec::parse_json_value(c.request), "user_id");
    EXPECT_EQ(r ? common::to_string(*r) : r.error().text, c.outcome) << c.request;
  }
  // The guest and conversation readers draw the same line between missing and invalid and differ
  // in the noun of their message.
  auto g = read_guest_reference(*codec::parse_json_value("{}"), "id");
  EXPECT_EQ(g.error(), CoreError::invalid("missing guest reference"));
  auto v = read_conversation_reference(*codec::parse_json_value(R"({"project_id":"x"})"), "project_id");
  EXPECT_EQ(v.error(), CoreError::invalid("invalid conversation reference"));
}

TEST(GuestRequests, AdministrationPaths) {
  const std::string c = "01890f3e-7a5b-7c3d-8e9f-0123456789ac";
  struct Case {
    std::string action;
    std::string request;
    std::string target;  // "METHOD path", or the error text
  };
  // For the audit a limit counts only as a non-negative integer: -1, 2.5 and "3" are left out
  // without an error, while 0 and the largest 64-bit value are passed on. The before field is
  // stricter, as only null or absence is skipped. With two bad references the channel is reported
  // first: "x" is invalid before the number 7 is looked at.
  const std::vector<Case> cases = {
      {"overview", "[]", "GET /guests"},
      {"settings", "{}", "PUT /guests/settings"},
      {"policy", R"({"channel_id":")" + c + "\"}", "PUT /channels/" + c + "/guest-policy"},
      {"policy", "{}", "missing guest reference"},
      {"audit", R"({"limit":20,"before":")" + kId + "\"}",
       "GET /guests/audit?limit=20&before=" + kId},
      {"audit", R"({"before":")" + kId + "\"}", "GET /guests/audit?before=" + kId},
      {"audit", R"({"limit":-1})", "GET /guests/audit"},
      {"audit", R"({"limit":2.5,"before":null})", "GET /guests/audit"},
      {"audit", R"({"limit":"3"})", "GET /guests/audit"},
      {"audit", R"({"limit":0})", "GET /guests/audit?limit=0"},
      {"audit", R"({"limit":18446744073709551615})", "GET /guests/audit?limit=18446744073709551615"},
      {"audit", R"({"before":"x"})", "invalid guest reference"},
      {"audit", R"({"before":1})", "missing guest reference"},
      {"invite", "{}", "POST /guests/invitations"},
      {"resend", R"({"id":")" + kId + "\"}", "POST /guests/invitations/" + kId + "/resend"},
      {"revokeInvitation", R"({"id":")" + kId + "\"}", "DELETE /guests/invitations/" + kId},
      {"requestAccess", "{}", "POST /guests/requests"},
      {"approve", R"({"id":")" + kId + "\"}", "POST /guests/requests/" + kId + "/approve"},
      {"reject", R"({"id":")" + kId + "\"}", "POST /guests/requests/" + kId + "/reject"},
      {"updateAccess", R"({"channel_id":")" + c + R"(","user_id":")" + kId + "\"}",
       "PUT /channels/" + c + "/guests/" + kId},
      {"updateAccess", R"({"channel_id":")" + c + "\"}", "missing guest reference"},
      {"updateAccess", R"({"channel_id":"x","user_id":7})", "invalid guest reference"},
      {"revokeAccess", R"({"channel_id":")" + c + R"(","user_id":")" + kId + "\"}",
       "DELETE /channels/" + c + "/guests/" + kId},
      {"endExternalAccess", R"({"channel_id":")" + c + "\"}", "DELETE /channels/" + c + "/guests"},
  };
  for (const auto& k : cases) {
    auto r = admin_request(k.action, *codec::parse_json_value(k.request));
    ASSERT_TRUE(r) << k.action;
    // There are two layers: the outer value says whether the action is an administration action at
    // all, the inner one holds the request or the error.
    EXPECT_EQ(*r ? fmt::format("{} {}", (*r)->method, (*r)->path) : r->error().text, k.target)
        << k.action << " " << k.request;
  }
  // Action names are matched with their case, so "Overview" is unknown. Signing in is a guest
  // action but not one of administration and gives the same empty result.
  EXPECT_FALSE(admin_request("Overview", codec::JsonValue()));
  EXPECT_FALSE(admin_request("startLogin", codec::JsonValue()));
}

}  // namespace
}  // namespace talvenor::features::guests
