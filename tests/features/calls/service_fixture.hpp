/*
 * Starts one seeded reference service on the first get() and keeps it for the rest of the program,
 * together with the ids the tests need. A test checks ok() first, takes a mark, acts, and then
 * asks for the requests or frames logged since that mark. The service, its log and the
 * SSL_CERT_FILE variable set during construction are shared by every test in the process, so what
 * one test scripts or changes there can be seen by the next.
 */
#pragma once
// The one reference service of this test program (the small seeded workspace), with Alice's and
// Bob's identity tokens registered for the meeting server, and helpers to read its log.

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/json_value.hpp"
#include "support/reference_service.hpp"

namespace talvenor::features::calls::testing {

class Service {
 public:
  static constexpr std::string_view kAliceIdentity = "idp-calls-alice";
  static constexpr std::string_view kBobIdentity = "idp-calls-bob";

  // A function-local static: the constructor runs once, on the first call, even if several threads
  // call at the same time.
  static Service& get() {
    static Service s;
    return s;
  }
  // The user id is checked too, since a service that started but has no Alice is of no use to the
  // tests.
  bool ok() const { return svc_.ok() && !alice.empty(); }
  const talvenor::testing::ReferenceService& svc() const { return svc_; }

  std::uint64_t mark() const { return svc_.mark(); }
  std::vector<codec::JsonValue> requests_since(std::uint64_t mark, std::string_view method,
                                               std::string_view path) const {
    return svc_.requests_since(mark, method, path);
  }
  // The client's frames of one type since the mark, their payloads.
  std::vector<codec::JsonValue> frames_since(std::uint64_t mark, std::string_view type) const {
    return svc_.frames_since(mark, type);
  }
  void script(const std::string& json) const { svc_.admin("POST", "/script", json); }

  std::string alice, bob, carol, general, alice_bob_dm;

 private:
  Service() : svc_({"--seed", "small"}) {
    // When the service did not start, all ids stay empty and ok() is false.
    if (!svc_.ok()) return;
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    svc_.admin("POST", "/idp-tokens",
               fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", kAliceIdentity));
    svc_.admin("POST", "/idp-tokens",
               fmt::format(R"({{"token":"{}","email":"bob@acme.test"}})", kBobIdentity));
    alice = svc_.user_id("alice@acme.test");
    bob = svc_.user_id("bob@acme.test");
    carol = svc_.user_id("carol@acme.test");
    general = svc_.channel_id("general");
    auto ws = svc_.admin("GET", "/workspace");
    for (const auto& c : ws.find("channels")->as_array()) {
      // The kind may be absent or not a string, so both are checked before it is read as one.
      const codec::JsonValue* kind = c.find("kind");
      if (kind && kind->kind() == codec::JsonValue::Kind::String && kind->as_string() == "dm" &&
          c.find("members")->as_array().size() == 2) {
        // With exactly two members and each being Alice or Bob, the channel is the conversation
        // between them. If there is none, the id stays empty.
        bool both = true;
        for (const auto& m : c.find("members")->as_array())
          both = both && (m.as_string() == alice || m.as_string() == bob);
        if (both) alice_bob_dm = c.find("id")->as_string();
      }
    }
  }
  talvenor::testing::ReferenceService svc_;
};

}  // namespace talvenor::features::calls::testing
