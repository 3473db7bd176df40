#pragma once
// A complete account record numbered n: its identifier, texts and position follow from n.

#include <cstdint>
#include <optional>
#include <string>

#include "state/account_record.hpp"

namespace talvenor::manager::testing {

inline state::AccountRecord record(int n, std::optional<std::int64_t> last_used = std::nullopt) {
  state::AccountRecord r;
  r.id.bytes[15] = static_cast<std::uint8_t>(n);
  r.email = "user" + std::to_string(n) + "@example.com";
  r.display_name = "User " + std::to_string(n);
  r.company_name = "Acme";
  r.company_color = "#123456";
  r.environment.issuer = *net::validate_service_url("https://id.example");
  r.sub = "sub-" + std::to_string(n);
  r.position = static_cast<std::uint32_t>(n);
  if (last_used) r.last_used = common::Timestamp{*last_used};
  return r;
}

}  // namespace talvenor::manager::testing
