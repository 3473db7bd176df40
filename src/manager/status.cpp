/*
 * Turns a user's status and do-not-disturb settings into REST calls and sends them. Raw input goes
 * through normalize_status first; its result, where an empty optional means "no status", is what
 * status_call expects. Building a call is kept apart from sending it, and both senders end in
 * send_call.
 */
#include "manager/status.hpp"

#include "codec/codec.hpp"
#include "common/unicode.hpp"
#include "common/validation.hpp"
#include "model/rest/people.hpp"

namespace talvenor::manager {

// Blank text and an empty emoji count as absent. With both absent the result is an empty optional,
// not an error, and `until` is dropped with them.
common::Expected<std::optional<model::UserStatus>, state::CoreError> normalize_status(
    std::optional<std::string_view> text, std::optional<std::string_view> emoji,
    std::optional<common::Timestamp> until) {
  std::optional<std::string_view> kept_text;
  if (text) {
    // Trimmed before the length check, so surrounding spaces don't count towards the limit.
    std::string_view trimmed = common::trim_white_space(*text);
    if (!trimmed.empty()) kept_text = trimmed;
  }
  std::optional<std::string_view> kept_emoji;
  if (emoji && !emoji->empty()) kept_emoji = *emoji;

  if (kept_text) {
    auto checked = common::validate_display_text(*kept_text, 0, kStatusTextMaxChars);
    if (!checked) {
      return std::unexpected(
          state::CoreError::invalid(common::fmt_validation_error(checked.error())));
    }
  }
  if (kept_emoji) {
    auto checked = common::validate_emoji(*kept_emoji);
    if (!checked) {
      return std::unexpected(
          state::CoreError::invalid(common::fmt_validation_error(checked.error())));
    }
  }
  if (!kept_text && !kept_emoji) return std::optional<model::UserStatus>();
  model::UserStatus status;
  if (kept_text) status.text = std::string(*kept_text);
  if (kept_emoji) status.emoji = std::string(*kept_emoji);
  status.until = until;
  return std::optional<model::UserStatus>(std::move(status));
}

// No status becomes a DELETE without a body, so clearing and setting share one path.
RestCall status_call(const std::optional<model::UserStatus>& status) {
  if (!status) return {net::http::verb::delete_, "/me/status", std::nullopt};
  std::string body;
  codec::write_json_record(*status, body);
  return {net::http::verb::put, "/me/status", std::move(body)};
}

// Without an end time do-not-disturb is switched off, not left on indefinitely.
RestCall dnd_call(std::optional<common::Timestamp> until) {
  if (!until) return {net::http::verb::delete_, "/me/dnd", std::nullopt};
  return {net::http::verb::put, "/me/dnd", model::rest::encode_until_body(*until)};
}

boost::asio::awaitable<state::Result<void>> send_call(const engine::ApiClient& api, RestCall call) {
  co_return co_await engine::send_json_request(api, call.method, std::move(call.path),
                                               std::move(call.body));
}

boost::asio::awaitable<state::Result<void>> send_status(
    const engine::ApiClient& api, const std::optional<model::UserStatus>& status) {
  co_return co_await send_call(api, status_call(status));
}

boost::asio::awaitable<state::Result<void>> send_dnd(const engine::ApiClient& api,
                                                     std::optional<common::Timestamp> until) {
  co_return co_await send_call(api, dnd_call(until));
}

}  // namespace talvenor::manager
