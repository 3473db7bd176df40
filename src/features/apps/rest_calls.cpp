/*
 * Sends one request with a JSON body and hands back the text of a 2xx answer, with no retry at any
 * step. The client is held by reference across the waits, so it must outlive the call.
 */
#include "features/apps/rest_calls.hpp"

#include "engine/rest_error.hpp"
#include "net/account_error.hpp"

namespace talvenor::features::apps {

Task<std::string> send_body_once(const engine::ApiClient& api, http::verb method, std::string path,
                                 std::string body, bool idempotency_key,
                                 const engine::RestSeams& seams) {
  net::HttpRequest req{method, engine::api_url(api, path)};
  req.set_header("Content-Type", "application/json");
  req.set_header("Accept", "application/json");
  // The id is drawn once per call, so a caller that calls again sends a new one.
  if (idempotency_key) req.set_header("Idempotency-Key", common::to_string(seams.new_id()));
  req.body = std::move(body);
  engine::apply_auth_headers(api, req);
  auto resp = co_await api.http_client->send(req);
  if (!resp) co_return std::unexpected(state::CoreError::network(resp.error().message));
  const unsigned status = resp->status();
  // The body is read before the status is judged because the service's error is built from it; the
  // size limit therefore covers error answers too.
  auto text = co_await net::read_body_limited(*resp, kAnswerLimit);
  if (!text)
    co_return std::unexpected(state::CoreError::network(net::fmt_account_error(text.error())));
  if (status < 200 || status > 299)
    co_return std::unexpected(
        engine::error_from_response(static_cast<std::uint16_t>(status), *text));
  co_return std::move(*text);
}

}  // namespace talvenor::features::apps
