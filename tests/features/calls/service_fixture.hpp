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

  static Service& get() {
    static Service s;
    return s;
  }
  bool ok() const { return svc_.ok() && !alice.empty(); }
  const talvenor::testing::ReferenceService& svc() const { return svc_; }

  std::uint64_t mark() const { return svc_.admin("GET", "/log?kind=none").find("seq")->as_u64(); }
  std::vector<codec::JsonValue> requests_since(std::uint64_t mark, std::string_view method,
                                               std::string_view path) const {
    std::vector<codec::JsonValue> out;
    auto log = svc_.admin("GET", fmt::format("/log?kind=http&since={}", mark));
    for (const codec::JsonValue& e : log.find("entries")->as_array())
      if (e.find("method")->as_string() == method && e.find("path")->as_string() == path)
        out.push_back(e);
    return out;
  }
  // The client's frames of one type since the mark, their payloads.
  std::vector<codec::JsonValue> frames_since(std::uint64_t mark, std::string_view type) const {
    std::vector<codec::JsonValue> out;
    auto log = svc_.admin("GET", fmt::format("/log?kind=ws&since={}&t={}", mark, type));
    for (const codec::JsonValue& e : log.find("entries")->as_array())
      if (e.find("dir")->as_string() == "in" && e.find("d")) out.push_back(*e.find("d"));
    return out;
  }
  void script(const std::string& json) const { svc_.admin("POST", "/script", json); }

  std::string alice, bob, carol, general, alice_bob_dm;

 private:
  Service() : svc_({"--seed", "small"}) {
    if (!svc_.ok()) return;
    ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    svc_.admin("POST", "/idp-tokens",
               fmt::format(R"({{"token":"{}","email":"alice@acme.test"}})", kAliceIdentity));
    svc_.admin("POST", "/idp-tokens",
               fmt::format(R"({{"token":"{}","email":"bob@acme.test"}})", kBobIdentity));
    auto ws = svc_.admin("GET", "/workspace");
    for (const auto& u : ws.find("users")->as_array()) {
      if (u.find("email")->as_string() == "alice@acme.test") alice = u.find("id")->as_string();
      if (u.find("email")->as_string() == "bob@acme.test") bob = u.find("id")->as_string();
      if (u.find("email")->as_string() == "carol@acme.test") carol = u.find("id")->as_string();
    }
    for (const auto& c : ws.find("channels")->as_array()) {
      const codec::JsonValue* name = c.find("name");
      if (name && name->kind() == codec::JsonValue::Kind::String && name->as_string() == "general")
        general = c.find("id")->as_string();
      const codec::JsonValue* kind = c.find("kind");
      if (kind && kind->kind() == codec::JsonValue::Kind::String && kind->as_string() == "dm" &&
          c.find("members")->as_array().size() == 2) {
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
