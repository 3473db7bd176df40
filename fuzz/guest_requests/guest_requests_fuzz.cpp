// Guest request texts and answer values on arbitrary bytes: the request parse with every
// administration action's path, the references, the six readers of the service's guest answers
// and the two stored texts never crash, and every path they build starts with "/" and holds no
// byte outside the URL's safe set.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/guests/identity.hpp"
#include "features/guests/requests.hpp"
#include "model/rest/guests.hpp"

namespace {

using namespace talvenor;

template <class T>
void read_as(const codec::JsonValue& v) {
  codec::JsonValue copy = v;
  (void)codec::record_from_json_value<T>(std::move(copy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)codec::parse_json_record<std::vector<features::guests::GuestHint>>(bytes);
  (void)codec::parse_json_record<features::guests::PendingGuestLogin>(bytes);
  auto value = codec::parse_json_value(bytes);
  if (!value) return 0;
  for (std::string_view action :
       {"overview", "settings", "policy", "audit", "invite", "resend", "revokeInvitation",
        "requestAccess", "approve", "reject", "updateAccess", "revokeAccess", "endExternalAccess"}) {
    auto target = features::guests::admin_request(action, *value);
    if (!target) std::abort();
    if (!*target) continue;
    const std::string& path = (*target)->path;
    if (path.empty() || path[0] != '/') std::abort();
    for (char c : path) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '-' || c == '?' || c == '&' || c == '=';
      if (!safe) std::abort();
    }
  }
  for (std::string_view key : {"channel_id", "user_id", "id", "project_id"}) {
    (void)features::guests::read_guest_reference(*value, key);
    (void)features::guests::read_participant_reference(*value, key);
    (void)features::guests::read_conversation_reference(*value, key);
  }
  read_as<model::rest::GuestGrantSpec>(*value);
  read_as<model::rest::SessionCreated>(*value);
  read_as<model::CompanySummary>(*value);
  read_as<model::rest::GuestProfileLease>(*value);
  (void)model::rest::guest_session_from_value(*value);
  (void)model::rest::linked_accounts_from_value(std::move(*value));
  return 0;
}
