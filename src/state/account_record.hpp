#pragma once
// What the client remembers about one account between runs (no secrets: tokens live in the
// secret store), and the file form of the account list, "accounts.json": a two-space pretty JSON
// array, every member always written ("company_logo" and "last_used" as null when absent).
//
//   std::string text = format_accounts_json(records);   // "[]" for none
//   auto back = parse_accounts_json(text);              // the same records, in order

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "codec/codec.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "state/core_error.hpp"
#include "state/environment.hpp"

namespace talvenor::state {

struct AccountRecord {
  bool managed_guest = false;  // exists only while its guest lease lasts; its store is in memory
  common::Uuid id;
  std::string email;
  std::string display_name;
  std::string company_name;
  common::Uuid company_id;
  std::string company_color;  // "#" and six hexadecimal digits
  std::optional<std::string> company_logo;
  Environment environment;
  common::Uuid user_id;
  common::Uuid device_id;
  std::string sub;  // the OpenID subject at the issuer
  std::uint32_t position = 0;
  std::optional<common::Timestamp> last_used;
  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(AccountRecord, (),
                      (managed_guest, id, email, display_name, company_name, company_id,
                       company_color, company_logo, environment, user_id, device_id, sub, position,
                       last_used))

// The file's text: "[]" for an empty list, no line break after the final "]".
std::string format_accounts_json(std::span<const AccountRecord> records);
// The whole text must be one array of records (white space around it allowed).
codec::Result<std::vector<AccountRecord>> parse_accounts_json(std::string_view text);

// A copy of the record's chat-service URL; Invalid "environment without talvenor" when it has none.
Result<net::ServiceUrl> talvenor_service_url(const AccountRecord& record);

}  // namespace talvenor::state

template <>
struct talvenor::codec::RecordTraits<talvenor::state::AccountRecord> {
  using R = talvenor::state::AccountRecord;
  static constexpr auto spec =
      record_spec("AccountRecord", defaulted(&R::managed_guest),
                  field(&R::company_logo).always_written(), field(&R::last_used).always_written());
};
