#pragma once
// The user's custom status and do-not-disturb at the service: the checks of what the user typed
// and the one request that tells the service. The commands that call these first check the input
// (before they even look the account up), then send, and only after a 2xx answer hand the value
// to the account's runtime; the work-hours schedule sends the same do-not-disturb requests.
//
//   auto status = normalize_status("  lunch ", "🍔", std::nullopt);   // {"lunch", "🍔"}
//   if (!status) return status.error();                              // "invalid: …"
//   auto sent = co_await send_status(api, *status);                  // PUT /me/status
//
// Everything here is free of shared state; the senders run on the caller's executor.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "common/time.hpp"
#include "engine/rest.hpp"
#include "model/user.hpp"
#include "net/http_client.hpp"
#include "state/core_error.hpp"

namespace talvenor::manager {

inline constexpr std::uint64_t kStatusTextMaxChars = 100;

// The status to send: none when neither a text nor an emoji is left (a given end is then
// dropped). The text is trimmed of White_Space and counted in scalar values; the emoji is taken as
// typed, an empty one counting as absent. A failed check is CoreError Invalid with the checker's
// text, the text checked before the emoji.
common::Expected<std::optional<model::UserStatus>, state::CoreError> normalize_status(
    std::optional<std::string_view> text, std::optional<std::string_view> emoji,
    std::optional<common::Timestamp> until);

// One request to the service under "/api/v1".
struct RestCall {
  net::http::verb method = net::http::verb::get;
  std::string path;
  std::optional<std::string> body;  // JSON, sent with "Content-Type: application/json"
  friend bool operator==(const RestCall&, const RestCall&) = default;
};

// PUT /me/status {"text","emoji","until"} without the absent keys, or DELETE /me/status.
RestCall status_call(const std::optional<model::UserStatus>& status);
// PUT /me/dnd {"until"}, or DELETE /me/dnd for none.
RestCall dnd_call(std::optional<common::Timestamp> until);

// Each is one send: a 2xx answer is success and its body is not read.
boost::asio::awaitable<state::Result<void>> send_call(const engine::ApiClient& api, RestCall call);
boost::asio::awaitable<state::Result<void>> send_status(
    const engine::ApiClient& api, const std::optional<model::UserStatus>& status);
boost::asio::awaitable<state::Result<void>> send_dnd(const engine::ApiClient& api,
                                                     std::optional<common::Timestamp> until);

}  // namespace talvenor::manager
