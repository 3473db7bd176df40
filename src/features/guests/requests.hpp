#pragma once
// The guest command: one IPC command carries every guest action as an account, an action name and
// a request written as JSON text. This is its dispatch and the family of administration requests,
// each of which is one REST request built from the action and the request's references and
// answered with the service's answer unchanged.
//
//   auto answer = co_await run_guest_operation(core, account, "audit", R"({"limit":20})");
//   // GET /guests/audit?limit=20 → the service's JSON, compact
//
// Thread rules: every operation runs inside its caller's task on the core's executor and holds no
// lock while it awaits.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "common/uuid.hpp"
#include "engine/rest.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {
class ClientCore;
}

namespace talvenor::features::guests {

template <class T>
using Task = boost::asio::awaitable<state::Result<T>>;

inline constexpr std::size_t kGuestRequestLimit = 65536;

// The id under `key` of a request object: Invalid "missing … reference" when it is absent or not a
// text, "invalid … reference" when the text is no UUID (any of its usual text forms).
state::Result<common::Uuid> read_guest_reference(const codec::JsonValue& request,
                                                 std::string_view key);
state::Result<common::Uuid> read_participant_reference(const codec::JsonValue& request,
                                                       std::string_view key);
state::Result<common::Uuid> read_conversation_reference(const codec::JsonValue& request,
                                                        std::string_view key);

// Decoding failures of the guest actions under their fixed texts (the reader's message dropped).
template <class T, class E>
state::Result<T> map_invalid_guest_response(std::expected<T, E> r) {
  if (!r) return std::unexpected(state::CoreError::protocol("invalid guest response"));
  return std::move(*r);
}

// The method and path of an administration action; none for a name outside that family.
struct AdminRequest {
  std::string_view method;
  std::string path;
};
std::optional<state::Result<AdminRequest>> admin_request(std::string_view action,
                                                         const codec::JsonValue& request);

// One administration action on the account's REST client: the request's `request` as the body
// (none when the key is absent, "null" when it is null), the answer as compact JSON text.
Task<std::string> run_admin_request(const engine::ApiClient& client, AdminRequest target,
                                    const codec::JsonValue& request);

// The whole dispatch: bounds and parses the request, then the sign-in actions, the account check,
// the account's REST client and the action's family; the answer is compact JSON text.
Task<std::string> run_guest_operation(std::shared_ptr<manager::ClientCore> core,
                                      std::optional<common::Uuid> account, std::string action,
                                      std::string request);

}  // namespace talvenor::features::guests
