/*
 * Converts parsed value trees into guest records; each tree is moved onward, so a caller that
 * moves it in avoids a copy.
 */
#include "model/rest/guests.hpp"

namespace talvenor::model::rest {

codec::Result<GuestSession> guest_session_from_value(codec::JsonValue value) {
  return codec::record_from_json_value<GuestSession>(std::move(value));
}

codec::Result<GuestLinkedAccounts> linked_accounts_from_value(codec::JsonValue value) {
  return codec::record_from_json_value<GuestLinkedAccounts>(std::move(value));
}

}  // namespace talvenor::model::rest
