/*
 * Turns account records into JSON text and back through the codec, and gives out a record's
 * service URL.
 */
#include "state/account_record.hpp"

namespace talvenor::state {

std::string format_accounts_json(std::span<const AccountRecord> records) {
  std::string out;
  codec::JsonWriter w(out, 2);
  w.begin_array();
  for (const auto& r : records) codec::write_json_value(w, r);
  w.end_array();
  return out;
}

codec::Result<std::vector<AccountRecord>> parse_accounts_json(std::string_view text) {
  return codec::parse_json_record<std::vector<AccountRecord>>(text);
}

// The URL is optional in the environment, so it is tested before it is read; the caller gets its
// own copy.
Result<net::ServiceUrl> talvenor_service_url(const AccountRecord& record) {
  if (!record.environment.talvenor)
    return std::unexpected(CoreError::invalid("environment without talvenor"));
  return *record.environment.talvenor;
}

}  // namespace talvenor::state
